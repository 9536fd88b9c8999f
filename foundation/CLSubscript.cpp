#include "foundation/CLSubscript.h"

#include <stdexcept>

void CLCheckSubscript(int nIndex, std::size_t nCount) {
    // The same message in every build: callers and logs do not depend on the library's wording.
    if (static_cast<std::size_t>(static_cast<unsigned int>(nIndex)) >= nCount)
        throw std::out_of_range("invalid vector<T> subscript");
}

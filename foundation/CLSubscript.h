// The one index check of the foundation arrays.
#pragma once

#include <cstddef>

// Throws std::out_of_range("invalid vector<T> subscript") unless nIndex < nCount. The index is
// compared unsigned, so a negative one fails too.
void CLCheckSubscript(int nIndex, std::size_t nCount);

/*
 * Instantiates the string-array template once and defines its destructor here.
 */
#include "foundation/CLStringArray.h"

template class C_CLCustomStringArray<I_CLStringArray>;

C_CLStringArray::~C_CLStringArray() = default;

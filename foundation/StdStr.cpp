#include "foundation/StdStr.h"

#include <cstdio>
#include <cstring>

namespace {

// Limits of the successive tries: 2048, 6144, 12288, 20480, 30720, 43008 characters.
constexpr std::size_t kTries = 6;

constexpr std::size_t TryLimit(std::size_t nTry) {
    std::size_t nSize = 1;
    for (std::size_t k = 0; k <= nTry; ++k) nSize += (k + 1) * 2048;
    return nSize - 1;
}
static_assert(TryLimit(0) == 2048 && TryLimit(1) == 6144 && TryLimit(5) == 43008, "try limits");
static_assert(TryLimit(kTries - 1) == CStdStr<char>::FORMAT_MAX, "cut length");

// One try into a buffer of nLimit + 1 bytes; the output counts as fitting only when the formatter
// reports a length that is not above nLimit. Works whether the formatter reports the needed
// length or a failure on overflow.
bool TryFormat(char* pszBuf, std::size_t nLimit, const char* pszFormat, va_list args,
               std::size_t* pnLen) {
    va_list argsTry;
    va_copy(argsTry, args);
    const int nRet = std::vsnprintf(pszBuf, nLimit + 1, pszFormat, argsTry);
    va_end(argsTry);
    if (nRet < 0 || static_cast<std::size_t>(nRet) > nLimit) return false;
    *pnLen = static_cast<std::size_t>(nRet);
    return true;
}

// The rare long outputs: kept out of line so that the common short line only takes the small
// buffer from the stack.
[[gnu::noinline]] void FormatLong(std::string& strOut, const char* pszFormat, va_list args) {
    char szBuf[CStdStr<char>::FORMAT_MAX + 1];
    std::size_t nLen = 0;
    for (std::size_t k = 1; k < kTries; ++k) {
        szBuf[0] = '\0';
        if (TryFormat(szBuf, TryLimit(k), pszFormat, args, &nLen)) {
            strOut.assign(szBuf, nLen);
            return;
        }
    }
    // Still too long: keep the first FORMAT_MAX characters. The buffer is terminated here
    // because a formatter that fails on overflow need not terminate it.
    szBuf[CStdStr<char>::FORMAT_MAX] = '\0';
    const void* pEnd = std::memchr(szBuf, '\0', CStdStr<char>::FORMAT_MAX + 1);
    strOut.assign(szBuf, static_cast<const char*>(pEnd) - szBuf);
}

}  // namespace

template <>
void CStdStr<char>::FormatV(const char* pszFormat, va_list args) {
    if (pszFormat == nullptr) {
        this->clear();
        return;
    }
    // Formatting goes to the stack first, so the arguments may point into this very text and
    // only the result is allocated.
    char szBuf[TryLimit(0) + 1];
    szBuf[0] = '\0';
    std::size_t nLen = 0;
    if (TryFormat(szBuf, TryLimit(0), pszFormat, args, &nLen)) {
        this->assign(szBuf, nLen);
        return;
    }
    FormatLong(*this, pszFormat, args);
}

template <>
[[gnu::format(gnu_printf, 2, 3)]] void CStdStr<char>::Format(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    FormatV(pszFormat, args);
    va_end(args);
}

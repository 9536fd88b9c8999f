// The library's debug assertion: in debug builds a failed check names the expression on the
// debugger output and stops the process; release builds compile it away.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/win32.h"

#if !defined(NDEBUG)
inline void QXAssertFailed(const char* pszExpr, const char* pszFile, int nLine) {
    char szLine[512];
    std::snprintf(szLine, sizeof(szLine), "Assertion failed: %s, file %s, line %d\n", pszExpr,
                  pszFile, nLine);
    OutputDebugStringA(szLine);
    std::fputs(szLine, stderr);
    std::abort();
}
#define QX_ASSERT(expr) ((expr) ? (void)0 : QXAssertFailed(#expr, __FILE__, __LINE__))
#else
#define QX_ASSERT(expr) ((void)0)
#endif

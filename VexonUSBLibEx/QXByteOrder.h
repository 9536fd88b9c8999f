// Little-endian fields of on-disk records (boot sectors, FATs, stored descriptors), read the
// same on every host.
#pragma once

#include "platform/win32.h"

inline WORD QXReadLe16(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

inline DWORD QXReadLe32(const BYTE* p) {
    return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}

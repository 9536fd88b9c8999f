// GUID for the POSIX stand-in: the 16-byte layout Windows uses (one 32-bit, two 16-bit fields and
// eight bytes), compared field by field.
#pragma once

#include <cstring>

#include "types.h"

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;
typedef GUID IID;
typedef GUID CLSID;

static_assert(sizeof(GUID) == 16, "GUID is 16 bytes on every Windows");

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b);
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !IsEqualGUID(a, b);
}

// The HID device-interface class for the POSIX stand-in (Windows hands it out through
// HidD_GetHidGuid as well).
#pragma once

#include "guiddef.h"

inline constexpr GUID GUID_DEVINTERFACE_HID = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

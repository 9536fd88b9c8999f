// The HID class driver's face for the POSIX stand-in: the device-interface class (Windows hands
// it out through HidD_GetHidGuid as well), and the control requests and record with which
// "Hid.dll" talks to a HID collection's handle.
#pragma once

#include "guiddef.h"
#include "types.h"
#include "winioctl.h"

inline constexpr GUID GUID_DEVINTERFACE_HID = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

#define FILE_DEVICE_KEYBOARD 0x0000000b
#define HID_CTL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_NEITHER, FILE_ANY_ACCESS)
#define HID_BUFFER_CTL_CODE(id) \
    CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define HID_IN_CTL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_IN_DIRECT, FILE_ANY_ACCESS)
#define HID_OUT_CTL_CODE(id) \
    CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_OUT_DIRECT, FILE_ANY_ACCESS)

// Output: the collection's HID_COLLECTION_INFORMATION.
#define IOCTL_HID_GET_COLLECTION_INFORMATION HID_BUFFER_CTL_CODE(106)
// Output: the collection's preparsed data, DescriptorSize bytes.
#define IOCTL_HID_GET_COLLECTION_DESCRIPTOR HID_CTL_CODE(100)
// Input: the report, its ID first (set); output: a buffer whose first byte names the report (get).
#define IOCTL_HID_GET_FEATURE HID_OUT_CTL_CODE(100)
#define IOCTL_HID_SET_FEATURE HID_IN_CTL_CODE(100)
#define IOCTL_HID_SET_OUTPUT_REPORT HID_IN_CTL_CODE(101)
#define IOCTL_HID_GET_INPUT_REPORT HID_OUT_CTL_CODE(104)

typedef struct _HID_COLLECTION_INFORMATION {
    ULONG DescriptorSize;  // bytes of preparsed data
    BYTE Polled;
    UCHAR Reserved1[1];
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
} HID_COLLECTION_INFORMATION, *PHID_COLLECTION_INFORMATION;

static_assert(sizeof(HID_COLLECTION_INFORMATION) == 12, "Windows' record is 12 bytes");

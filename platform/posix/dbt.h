// Device-broadcast records for the POSIX stand-in: what RegisterDeviceNotificationA takes as its
// filter and what WM_DEVICECHANGE carries. Layouts are Windows'.
#pragma once

#include "guiddef.h"
#include "types.h"

#define DBT_DEVTYP_OEM 0x00000000
#define DBT_DEVTYP_VOLUME 0x00000002
#define DBT_DEVTYP_PORT 0x00000003
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005
#define DBT_DEVTYP_HANDLE 0x00000006

typedef struct _DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

typedef struct _DEV_BROADCAST_DEVICEINTERFACE_A {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[1];  // the device path runs on past the record's end
} DEV_BROADCAST_DEVICEINTERFACE_A, *PDEV_BROADCAST_DEVICEINTERFACE_A;

// Notices about one open device: the filter names a handle of it; the notices carry the handle
// and the registration they are for.
typedef struct _DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    HANDLE dbch_handle;
    PVOID dbch_hdevnotify;  // HDEVNOTIFY
    GUID dbch_eventguid;
    LONG dbch_nameoffset;
    BYTE dbch_data[1];
} DEV_BROADCAST_HANDLE, *PDEV_BROADCAST_HANDLE;

static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32,
              "Windows' DEV_BROADCAST_DEVICEINTERFACE_A is 32 bytes");

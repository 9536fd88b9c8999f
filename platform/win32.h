// The one header through which Vellumark meets the operating system.
//
// On Windows it includes the toolchain's own headers and nothing else. Elsewhere it declares,
// in our own words, the Win32 subset the code uses (platform/posix/*.h, one header per Windows
// library), served by the POSIX stand-in and the simulated machine (platform/sim).
// Library and program code include this header only; they never ask which build they are in.
//
// The stand-in's parts, what each entry must do, and whether code may do without it. Every
// part keeps Windows' names, sizes, values and error codes: failures set GetLastError (or return
// the LONG / CONFIGRET code where Windows does). An answer a caller can see that differs from
// Windows is a bug in the stand-in; where Wine shows the real answer, a test in tests/platform
// pins it in both builds. "Machine": answered by the simulated machine, whose device endpoints
// follow the contract in platform/sim/endpoint.h.
//
//   header            entries                              must                        needed
//   types.h           DWORD, WORD, LONG, HANDLE, *_PTR     DWORD/LONG 32-bit on every   yes
//                                                          host; pointers follow it
//   kernel32.h        GetLocalTime, FileTimeToSystemTime,  manual clock when a test     yes
//                     Sleep, GetCurrentThreadId            sets one, else real time
//                     critical sections                    re-entrant per thread        yes
//                     OutputDebugStringA                   into a capture tests read    yes
//                     GetModuleFileNameA                   terminated, cut to the size  yes
//                     GetPrivateProfileIntA/StringA        Windows' defaults, number    yes
//                                                          parsing and truncation
//                     _mbs* (ANSI code page = UTF-8)       never split a character      yes
//   kernel32_devices  CreateFileA, DeviceIoControl,        machine; paths without case; yes
//                     ReadFile, WriteFile, CloseHandle,    buffered requests copy back
//                     SetFilePointer, CancelIo             only the bytes returned;
//                                                          share modes and data access
//                                                          per handle (volumes)
//                     GetLogicalDrives, GetDriveTypeA      machine's volumes (C: fixed) std-disk
//                     WideCharToMultiByte                  size query with length -1    yes
//                     GetVersionExA                        machine's major version      yes
//                     overlapped ReadFile, CancelIo,       pending/cancelled/completed  HID only
//                     GetOverlappedResult                  as Windows reports them
//   kernel32_sync.h   CreateThread, GetExitCodeThread,     time-outs on the machine's   HID only
//                     events, mutexes, WaitForSingleObject clock; abandoned mutexes
//                     waitable timers                      due time on the machine's    clock
//                                                          clock (clock_nanosleep on    engine
//                                                          real time)
//   kernel32.h        GetSystemTimePreciseAsFileTime,      machine's clock, 100 ns      clock
//                     FileTimeToLocalFileTime,                                          engine
//                     GetModuleHandleA("kernel32")
//   winmm.h           timeBeginPeriod, timeEndPeriod       argument check only          clock
//                                                                                       engine
//   kernel32_modules  LoadLibraryA, GetProcAddress,        machine; only "Hid.dll"      HID only
//                     FreeLibrary
//   advapi32.h        RegOpenKeyExA, RegQueryValueExA,     machine; names without case, yes
//                     RegEnumKeyExA, RegCloseKey           ERROR_MORE_DATA with the
//                                                          size, text may lack its NUL
//   setupapi.h        SetupDiGetClassDevsA, ...Enum...,    machine; cbSize exactly the  yes
//                     ...InterfaceDetailA, ...PropertyA,   record's size, sets are
//                     SetupDiDestroyDeviceInfoList         snapshots, NO_MORE_ITEMS
//   cfgmgr32.h        CM_Locate_DevNodeA, CM_Get_Child,    machine; CR_BUFFER_SMALL     yes
//                     _Sibling, _Parent, _Device_IDA,      with the size needed
//                     CM_Get_DevNode_Registry_PropertyA
//   usbioctl.h,       control codes, request records,      Windows' packing; the sizes  yes
//   winioctl.h,       interface-class GUIDs                are pinned below for both
//   ntddscsi.h                                             pointer sizes
//   hid.h, hidclass.h HID records, entry-point types       reached only through         HID only
//                                                          GetProcAddress
//   user32*.h, dbt.h  message boxes, notifications,        machine (headless windows)   program
//                     windows, timers, resources
//
// A new Win32 call goes into the header of its Windows library, with a platform test in both
// builds wherever Wine can show the real answer.
#pragma once

// Order matters: windows.h first, initguid.h before the headers whose GUIDs it defines.
// clang-format off

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mbstring.h>
#include <initguid.h>  // interface-class GUIDs below are defined here, not only declared
#include <winioctl.h>
#include <ntddscsi.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <usbiodef.h>
#include <usbioctl.h>
#include <hidclass.h>
#include <dbt.h>
#include <hidsdi.h>
#include <hidpi.h>
#include <winsvc.h>  // the service control manager (the tool's service; Windows builds only)
#include <mmsystem.h>  // timeBeginPeriod, timeEndPeriod

// Windows 10 1803 and later make a waitable timer as fine as the hardware allows with this
// flag; older ones refuse it (ERROR_INVALID_PARAMETER). The value is Windows' documented one.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

#else

#include "posix/types.h"
#include "posix/kernel32.h"
#include "posix/winerror.h"
#include "posix/ntddscsi.h"
#include "posix/kernel32_devices.h"
#include "posix/kernel32_sync.h"
#include "posix/advapi32.h"
#include "posix/winioctl.h"
#include "posix/setupapi.h"
#include "posix/cfgmgr32.h"
#include "posix/usbioctl.h"
#include "posix/hidclass.h"
#include "posix/kernel32_modules.h"
#include "posix/dbt.h"
#include "posix/user32.h"
#include "posix/hid.h"
#include "posix/winmm.h"

#endif
// clang-format on

// The records the code hands to the system, as the 32-bit product and the 64-bit builds lay
// them out. The headers of both builds must agree with these figures; a mismatch is a request
// the driver would refuse or misread.
#define VX_BY_POINTER_SIZE(n32, n64) (sizeof(void*) == 4 ? (n32) : (n64))
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME");
static_assert(sizeof(FILETIME) == 8, "FILETIME");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "USB_DEVICE_DESCRIPTOR");
static_assert(sizeof(USB_NODE_INFORMATION) == 76, "USB_NODE_INFORMATION");
static_assert(sizeof(USB_PIPE_INFO) == 11, "USB_PIPE_INFO");
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION_EX) == 35, "connection record, fixed part");
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) == 35, "older connection record");
static_assert(sizeof(USB_HCD_DRIVERKEY_NAME) == 6, "USB_HCD_DRIVERKEY_NAME");
static_assert(sizeof(USB_ROOT_HUB_NAME) == 6, "USB_ROOT_HUB_NAME");
static_assert(sizeof(USB_NODE_CONNECTION_NAME) == 10, "USB_NODE_CONNECTION_NAME");
static_assert(sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME) == 10, "connection driver key record");
static_assert(sizeof(SCSI_PASS_THROUGH) == VX_BY_POINTER_SIZE(44, 56), "SCSI_PASS_THROUGH");
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == VX_BY_POINTER_SIZE(44, 56),
              "SCSI_PASS_THROUGH_DIRECT");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == VX_BY_POINTER_SIZE(28, 32),
              "SP_DEVICE_INTERFACE_DATA");
static_assert(sizeof(SP_DEVINFO_DATA) == VX_BY_POINTER_SIZE(28, 32), "SP_DEVINFO_DATA");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == VX_BY_POINTER_SIZE(5, 8),
              "the cbSize of SP_DEVICE_INTERFACE_DETAIL_DATA_A");
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32, "DEV_BROADCAST_DEVICEINTERFACE_A");
static_assert(sizeof(DEV_BROADCAST_HANDLE) == VX_BY_POINTER_SIZE(44, 56), "DEV_BROADCAST_HANDLE");
static_assert(sizeof(HIDD_ATTRIBUTES) == 12, "HIDD_ATTRIBUTES");
static_assert(sizeof(HIDP_CAPS) == 64, "HIDP_CAPS");
#undef VX_BY_POINTER_SIZE

// The one header through which Vellumark meets the operating system.
//
// On Windows it includes the toolchain's own headers and nothing else. Elsewhere it declares,
// in our own words, the Win32 subset the code uses (platform/posix/*.h, one header per Windows
// library), served by the POSIX stand-in and the simulated machine (platform/sim).
// Library and program code include this header only; they never ask which build they are in.
#pragma once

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

#else

#include "posix/types.h"
#include "posix/kernel32.h"
#include "posix/winerror.h"
#include "posix/ntddscsi.h"
#include "posix/kernel32_devices.h"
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

#endif

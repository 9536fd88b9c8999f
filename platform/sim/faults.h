// Systematic fault injection and the open-handle count of the simulated machine (linux builds).
//
// Every call of the stand-in that can fail on a real PC for reasons the caller does not control
// (a device gone, a key deleted meanwhile, memory short, a file locked by someone else) passes
// one fault point at its top, naming the call and the error Windows gives there:
//
//     if (LONG e = vxsim::faults::Point("RegOpenKeyExA", ERROR_ACCESS_DENIED)) return e;
//     if (DWORD e = vxsim::faults::Point("ReadFile", ERROR_IO_DEVICE)) return Fail(e);
//
// Point returns 0 unless the switch below picks this call; then it returns the error (the call
// fails with it exactly as Windows would report it, and does nothing else). To make a new call
// fallible: add that one line at the top of the stand-in function (before any lock is taken and
// before anything is changed) and a row to the table below.
//
//   call                                error when picked                 why this one
//   RegOpenKeyExA                       ERROR_ACCESS_DENIED (5)           a key the user may not read
//   RegQueryValueExA, RegEnumKeyExA,    ERROR_KEY_DELETED (1018)          the key went (a device was
//   RegEnumValueA                                                         removed) after it was opened
//   SetupDiGetClassDevsA                INVALID_HANDLE_VALUE,             no memory for the set
//                                       ERROR_NOT_ENOUGH_MEMORY (8)
//   SetupDiEnumDeviceInterfaces         ERROR_NOT_ENOUGH_MEMORY (8)       as above
//   SetupDiGetDeviceInterfaceDetailA,   ERROR_NO_SUCH_DEVINST             the device left between
//   SetupDiGetDeviceRegistryPropertyA   (0xE000020B)                      enumeration and the query
//   CM_Locate_DevNodeA, CM_Get_Child,   CR_NO_SUCH_DEVNODE (0x0D)         the tree changed meanwhile
//   CM_Get_Sibling, CM_Get_Parent,
//   CM_Get_Device_IDA
//   CM_Get_DevNode_Registry_PropertyA   CR_REGISTRY_ERROR (0x1D)          the node's key is unreadable
//   CreateFileA (device paths)          ERROR_ACCESS_DENIED (5)           held exclusively elsewhere
//   DeviceIoControl                     ERROR_GEN_FAILURE (31)            what USB stacks report for
//                                                                         a failed request
//   ReadFile, WriteFile (devices)       ERROR_IO_DEVICE (1117)            the transfer failed
//   SetFilePointer (devices)            ERROR_NOT_READY (21)              volume dismounted or no
//                                                                         medium
//   GetLogicalDrives                    0, ERROR_NOT_ENOUGH_MEMORY (8)    the mount manager could not
//                                                                         be asked
//   GetDriveTypeA                       DRIVE_UNKNOWN (it reports no      the volume could not be
//                                       error)                            asked (a drive going away)
//   LoadLibraryA                        ERROR_MOD_NOT_FOUND (126)         library missing
//   GetProcAddress                      ERROR_PROC_NOT_FOUND (127)        entry point missing
//   RegisterDeviceNotificationA         ERROR_NOT_ENOUGH_MEMORY (8)
//   GetPrivateProfileStringA/IntA       ERROR_SHARING_VIOLATION (32):     the file is locked by an
//                                       the file is not read, so the      editor
//                                       defaults are returned
//   fopen for writing (C runtime)       null, errno EACCES                Windows' CRT maps
//                                                                         ERROR_ACCESS_DENIED so
//   fwrite (C runtime)                  a short count, errno ENOSPC       disk full
//   ReadFile (overlapped handles)       ERROR_IO_DEVICE (1117), after     as Windows: the event is
//                                       the record's event was reset      reset before the driver
//                                       and Internal set to pending       fails the request
//   CreateThread, CreateEventA,         NULL, ERROR_NOT_ENOUGH_MEMORY (8) no memory for the object
//   CreateMutexA
//   WaitForSingleObject                 WAIT_FAILED, ERROR_INVALID_HANDLE the handle was closed by
//                                       (6)                               another thread meanwhile
//   (HidD_ calls are control requests: DeviceIoControl's row)
//
// Calls that cannot fail on a valid argument (CloseHandle, RegCloseKey, FreeLibrary, fclose,
// SetupDiDestroyDeviceInfoList, ...) are no fault points.
//
// The switch is off in the start state (every Point returns 0 at once). A run starts it:
//   CountFallibleCalls()      count from 0, fail nothing (to learn how many calls K a scenario
//                             makes);
//   FailNthFallibleCall(n)    count from 0; the n-th call (1-based) fails, the others do not;
//   AtNthFallibleCall(n, f)   count from 0; `f` runs just before the n-th call goes on (e.g. the
//                             gadget being worked on is unplugged there); calls made inside `f`
//                             are neither counted nor failed.
//   FailFallibleCallsNamed(c, k)  count from 0; the next k calls named c fail, the others do
//                             not (a call that keeps failing, as on a set that can no longer be
//                             read).
// StopFallibleCalls() ends the run; FallibleCalls() and FallibleCallNames() tell what the run
// saw. Counting is process-wide (calls from every thread count).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {

void CountFallibleCalls();
void FailNthFallibleCall(int n);
void AtNthFallibleCall(int n, std::function<void()> action);
void FailFallibleCallsNamed(const std::string& call, int count);
void StopFallibleCalls();

// Fallible calls since the run started, and their names in order.
int FallibleCalls();
std::vector<std::string> FallibleCallNames();
// The call the run failed (or acted before); empty when the run never reached n.
std::string PickedCall();

// What the process holds open in the stand-in. A scenario ends with the counts it started with.
struct OpenHandleCount {
    int kernel = 0;         // CloseHandle handles: device files, events, mutexes, threads
    int registry = 0;       // RegOpenKeyExA / RegCreateKeyExA keys
    int deviceSets = 0;     // SetupDiGetClassDevsA sets
    int files = 0;          // C runtime streams (command logs, profile reads)
    int notifications = 0;  // RegisterDeviceNotificationA registrations
    int modules = 0;        // LoadLibraryA references
    int Total() const {
        return kernel + registry + deviceSets + files + notifications + modules;
    }
    bool operator==(const OpenHandleCount& o) const {
        return kernel == o.kernel && registry == o.registry && deviceSets == o.deviceSets &&
               files == o.files && notifications == o.notifications && modules == o.modules;
    }
    bool operator!=(const OpenHandleCount& o) const { return !(*this == o); }
    std::string Describe() const;
};
OpenHandleCount OpenHandles();

namespace faults {

// The fault point (see the top of this file): 0, or `error` when the switch picks this call.
DWORD Point(const char* call, DWORD error);

// Switch off, nothing counted. Called by vxsim::Reset().
void ResetFaults();

// Counters the tables keep for OpenHandles().
int OpenDeviceInfoSets();  // setupapi.cpp
int OpenCrtFiles();        // crt_files.cpp

}  // namespace faults
}  // namespace vxsim

// user32 subset of the POSIX stand-in: message boxes and device-notification registration.
// Message boxes are answered by the simulated machine (a test's scripted answers, the user on a
// terminal when the program allows it, else the first button); registrations are recorded so
// the machine knows whom to notify (platform/sim/ui.h).
#pragma once

#include "dbt.h"
#include "types.h"

typedef struct HWND__* HWND;
typedef PVOID HDEVNOTIFY;

#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif

// ---- message boxes ------------------------------------------------------------------------
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
#define MB_CANCELTRYCONTINUE 0x00000006L
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONHAND 0x00000010L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0L
#define MB_DEFBUTTON1 0x00000000L
#define MB_DEFBUTTON2 0x00000100L
#define MB_DEFBUTTON3 0x00000200L
#define MB_APPLMODAL 0x00000000L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TASKMODAL 0x00002000L
#define MB_TOPMOST 0x00040000L

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

// Text null shows an empty box; caption null shows "Error", as Windows does.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

// ---- device notifications ---------------------------------------------------------------
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004

// The filter is a DEV_BROADCAST_* record; for DBT_DEVTYP_DEVICEINTERFACE the recipient is sent
// the arrival and removal of interfaces of dbcc_classguid; for DBT_DEVTYP_HANDLE the notices
// about the device dbch_handle is open on (query-remove, removal), also after that handle is
// closed. NULL with ERROR_INVALID_PARAMETER for a missing or too short filter,
// ERROR_INVALID_HANDLE for a handle that is no open device, ERROR_INVALID_WINDOW_HANDLE for a
// null recipient.
HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                              DWORD Flags);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not an active registration.
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);

// Windows, messages, timers, painting and resources.
#include "user32_window.h"

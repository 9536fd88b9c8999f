// The simulated machine's user-interface side (linux builds): message boxes, answered by the
// test's script or by the box's first button, and device-notification registrations.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {

// ---- message boxes ------------------------------------------------------------------------
struct MessageBoxRecord {
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    UINT type = 0;
    int answer = 0;  // what MessageBoxA returned
};

// Every box shown since the last Reset, in order.
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();

// The next box shown returns `answer` (IDOK, IDYES, IDNO, ...); queued answers are used in
// order. Without a queued answer a box returns its first button (IDOK, IDABORT, IDYES, IDRETRY
// or IDCANCEL by its type).
void QueueMessageBoxAnswer(int answer);

// ---- device notifications -----------------------------------------------------------------
struct DeviceNotificationRecord {
    HDEVNOTIFY handle = nullptr;
    HANDLE recipient = nullptr;
    DWORD flags = 0;
    DWORD filterSize = 0;  // dbch_size of the filter as given
    DWORD deviceType = 0;  // dbch_devicetype
    GUID classGuid = {};   // for DBT_DEVTYP_DEVICEINTERFACE filters
    bool active = true;    // false once unregistered
};

// Every registration since the last Reset, in order, and the ones still active.
std::vector<DeviceNotificationRecord> DeviceNotifications();
std::vector<DeviceNotificationRecord> ActiveDeviceNotifications();

// Makes the next `count` registrations (every one when count < 0) fail with `error`.
void FailDeviceNotificationRegistration(DWORD error, int count = -1);

namespace ui {

// What MessageBoxA shows: recorded, answered by the script or the first button.
int ShowMessageBox(HWND owner, const char* text, const char* caption, UINT type);

// Registration bookkeeping behind RegisterDeviceNotificationA / UnregisterDeviceNotification.
// Register returns null (and sets *pError) when a fault is armed.
HDEVNOTIFY Register(HANDLE recipient, DWORD flags, const DEV_BROADCAST_HDR& header,
                    const GUID& classGuid, DWORD* pError);
bool Unregister(HDEVNOTIFY handle);

// Back to the start state: no boxes, no answers, no registrations, no faults.
void ResetUi();

}  // namespace ui
}  // namespace vxsim

// The simulated machine's user-interface side (linux builds): message boxes, answered by the
// test's script, by the user on a terminal, or by the box's first button; and device-notification
// registrations.
#pragma once

#include <functional>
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
    int answer = 0;     // what MessageBoxA returned
    bool open = false;  // still waiting for its answer (a box kept open, or asked on a terminal)
};

// Every box shown since the last Reset, in order.
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();

// The next box shown returns `answer` (IDOK, IDYES, IDNO, ...); queued answers are used in
// order. With `afterTicks` > 0 the box first stays open while that many timer messages of its
// thread are delivered, everything else its thread receives meanwhile being dispatched too, as a
// real box's modal loop does (a user who reads the box for a while); a quit message ends that
// wait early (it is posted again for the caller's own loop). Without a queued answer a box is
// asked on the terminal when that is allowed (below) and stdin is a terminal; otherwise it
// returns its first button (IDOK, IDABORT, IDYES, IDRETRY or IDCANCEL by its type).
void QueueMessageBoxAnswer(int answer, int afterTicks = 0);

// Lets MessageBoxA ask the user on the terminal: caption and text on stderr, then a y/n answer
// for Yes/No boxes or Enter for OK boxes read from stdin, while the thread's timers and posted
// messages keep being dispatched, as in a real box's modal loop. Other box types, and the end of
// input, give the first button. With stdin not a terminal the box is not asked: it takes its
// first button. Every answer not typed by the user is told on stderr under the box, with the
// reason, in the language of the program's strings. Off in the start state (tests never wait
// for a person); the linux program turns it on.
void AnswerMessageBoxesOnTerminal(bool enable);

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

// What MessageBoxA shows, recorded in order. The script's next answer when one is queued (after
// `keepOpen` has run with its tick count, when it has one and `keepOpen` is given); otherwise,
// when the terminal may be asked and `terminal` is given, what it returns; otherwise the box's
// first button. `terminal` and `keepOpen` run without the machine's lock held (a box can open
// while another one waits).
int ShowMessageBox(
    HWND owner, const char* text, const char* caption, UINT type,
    const std::function<int(const char* text, const char* caption, UINT type)>& terminal = nullptr,
    const std::function<void(int ticks)>& keepOpen = nullptr);
// The answer a box gets when nobody gives one: its first button.
int FirstButton(UINT type);

// Registration bookkeeping behind RegisterDeviceNotificationA / UnregisterDeviceNotification.
// Register returns null (and sets *pError) when a fault is armed.
HDEVNOTIFY Register(HANDLE recipient, DWORD flags, const DEV_BROADCAST_HDR& header,
                    const GUID& classGuid, DWORD* pError);
bool Unregister(HDEVNOTIFY handle);

// Back to the start state: no boxes, no answers, no terminal, no registrations, no faults.
void ResetUi();

}  // namespace ui
}  // namespace vxsim

// The simulated machine's user-interface side (linux builds): message boxes, answered by the
// test's script, by the user on a terminal, or by the box's first button; device-notification
// registrations, and the notices about one open device (handle notices) sent to them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {

class Endpoint;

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
    // For DBT_DEVTYP_HANDLE filters: the handle named, and the device it was opened on (the
    // registration outlives the handle; the device is let go once it is unregistered).
    HANDLE deviceHandle = nullptr;
    std::shared_ptr<Endpoint> device;
};

// Every registration since the last Reset, in order, and the ones still active.
std::vector<DeviceNotificationRecord> DeviceNotifications();
std::vector<DeviceNotificationRecord> ActiveDeviceNotifications();

// Makes the next `count` registrations (every one when count < 0) fail with `error`.
void FailDeviceNotificationRegistration(DWORD error, int count = -1);

// ---- handle notices -----------------------------------------------------------------------
// What Windows tells the windows registered for a handle of a device (DBT_DEVTYP_HANDLE), with a
// DEV_BROADCAST_HANDLE naming the registration and its handle. The system sends them from a
// thread of its own, so a window gets them when its thread waits for messages, never inside a
// call its program is making.
//
// The device gone, delivered when the registered window's thread next waits for messages.
// Pulled out without warning (`surprise`): DBT_DEVICEREMOVEPENDING to every registration for it
// (a surprise removal is not asked first), and DBT_DEVICEREMOVECOMPLETE to the registrations
// still active only once no handle is left open on the device (`openHandles()`, counted after
// the pending notices were handled): Windows completes the removal when the last handle goes,
// so a program that does not let go on the pending notice hears nothing more. (Here the
// completion is looked at once, right after the pending notices; a handle closed later gets
// none.) Removed after the user's granted request (not `surprise`): DBT_DEVICEREMOVECOMPLETE.
void PostDeviceRemoved(const std::shared_ptr<Endpoint>& device, bool surprise = true,
                       const std::function<int()>& openHandles = nullptr);
// The user asking to remove the device safely: DBT_DEVICEQUERYREMOVE to every registration for
// it, in order of registration. A window grants it by answering TRUE, as documented; any other
// answer (BROADCAST_QUERY_DENY, or 0 from a window that did not say) refuses it, and so does a
// handle still open on the device (`openHandles()`) once all were asked; then each window asked
// gets DBT_DEVICEQUERYREMOVEFAILED. True when the device may be removed. Call it where the
// program waits for messages (a scheduled event): the request reaches the program there.
bool QueryDeviceRemoval(const std::shared_ptr<Endpoint>& device,
                        const std::function<int()>& openHandles);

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
// Register returns null (and sets *pError) when a fault is armed. For a handle filter,
// `deviceHandle` and `device` say which device.
HDEVNOTIFY Register(HANDLE recipient, DWORD flags, const DEV_BROADCAST_HDR& header,
                    const GUID& classGuid, DWORD* pError, HANDLE deviceHandle = nullptr,
                    std::shared_ptr<Endpoint> device = nullptr);
bool Unregister(HDEVNOTIFY handle);

// Back to the start state: no boxes, no answers, no terminal, no registrations, no faults.
void ResetUi();

}  // namespace ui
}  // namespace vxsim

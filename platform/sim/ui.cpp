/*
 * Holds the simulated machine's user-interface state in one process-wide UiState behind a single
 * mutex: the recorded message boxes and their scripted answers, plus the device-notification
 * registrations and their armed fault. ShowMessageBox takes an answer under the lock, waits
 * outside it, then writes the result back into the record it added. The handle-notice senders copy
 * the matching registrations under the lock and check each one again right before sending, because
 * a window may unregister while it handles an earlier notice. ResetUi empties everything except
 * the handle counter.
 */
#include "platform/sim/ui.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "platform/sim/desktop.h"

namespace vxsim {
namespace {

struct UiState {
    std::mutex lock;
    std::vector<MessageBoxRecord> boxes;
    struct Answer {
        int answer = 0;
        int afterTicks = 0;
    };
    // Scripted answers, taken front first, one for each box shown.
    std::deque<Answer> answers;
    bool terminal = false;  // boxes may be asked on the terminal
    std::vector<DeviceNotificationRecord> registrations;
    // The next handle value to hand out. Each registration advances it by 0x10, so handles run
    // 0x4000, 0x4010, 0x4020 and so on.
    ULONG_PTR nextHandle = 0x4000;
    // The error Register reports while failCount is non-zero.
    DWORD failError = 0;
    int failCount = 0;  // < 0: every registration
};

UiState& State() {
    static UiState* state = new UiState;  // never destroyed: usable from static destructors
    return *state;
}

}  // namespace

std::vector<MessageBoxRecord> MessageBoxes() {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Returns a copy, so callers read it without holding the lock.
    return s.boxes;
}

void ClearMessageBoxes() {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.boxes.clear();
}

void QueueMessageBoxAnswer(int answer, int afterTicks) {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.answers.push_back({answer, afterTicks});
}

void AnswerMessageBoxesOnTerminal(bool enable) {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.terminal = enable;
}

std::vector<DeviceNotificationRecord> DeviceNotifications() {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.registrations;
}

std::vector<DeviceNotificationRecord> ActiveDeviceNotifications() {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<DeviceNotificationRecord> active;
    for (const DeviceNotificationRecord& r : s.registrations) {
        if (r.active) active.push_back(r);
    }
    return active;
}

void FailDeviceNotificationRegistration(DWORD error, int count) {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failError = error;
    s.failCount = count;
}

namespace {

// The active registrations for the device's handles, in order of registration.
std::vector<DeviceNotificationRecord> HandleRegistrations(const std::shared_ptr<Endpoint>& device) {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<DeviceNotificationRecord> found;
    // A null device matches nothing, so a registration without a device never gets handle notices.
    for (const DeviceNotificationRecord& r : s.registrations)
        if (r.active && device != nullptr && r.device == device) found.push_back(r);
    return found;
}

bool StillActive(HDEVNOTIFY handle) {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Matches by handle value. A handle no longer in the list, such as one from before ResetUi,
    // counts as inactive.
    for (const DeviceNotificationRecord& r : s.registrations)
        if (r.handle == handle) return r.active;
    return false;
}

// One handle notice to one registration's window, sent (the answer returned).
LRESULT SendHandleNotice(const DeviceNotificationRecord& r, WPARAM event) {
    DEV_BROADCAST_HANDLE notice = {};
    notice.dbch_size = sizeof(notice);
    notice.dbch_devicetype = DBT_DEVTYP_HANDLE;
    notice.dbch_handle = r.deviceHandle;
    notice.dbch_hdevnotify = r.handle;
    notice.dbch_nameoffset = -1;
    return SendDeviceChange(static_cast<HWND>(r.recipient), event,
                            reinterpret_cast<const DEV_BROADCAST_HDR*>(&notice));
}

}  // namespace

void PostDeviceRemoved(const std::shared_ptr<Endpoint>& device, bool surprise,
                       const std::function<int()>& openHandles) {
    // Copied now, under the lock. Registrations added after this call get no notice, and ones
    // unregistered in the meantime are skipped by StillActive when the notice is sent.
    const std::vector<DeviceNotificationRecord> registrations = HandleRegistrations(device);
    if (registrations.empty()) return;
    // The lambda captures the list, the flag and the counter by value, so it outlives this call's
    // arguments.
    ScheduleEvent(0, [registrations, surprise, openHandles] {
        if (surprise) {
            for (const DeviceNotificationRecord& r : registrations)
                if (StillActive(r.handle)) SendHandleNotice(r, DBT_DEVICEREMOVEPENDING);
            // An empty openHandles counts as no handles left open.
            if (openHandles && openHandles() != 0) return;
        }
        for (const DeviceNotificationRecord& r : registrations)
            if (StillActive(r.handle)) SendHandleNotice(r, DBT_DEVICEREMOVECOMPLETE);
    });
}

bool QueryDeviceRemoval(const std::shared_ptr<Endpoint>& device,
                        const std::function<int()>& openHandles) {
    const std::vector<DeviceNotificationRecord> registrations = HandleRegistrations(device);
    std::vector<DeviceNotificationRecord> asked;
    bool denied = false;
    for (const DeviceNotificationRecord& r : registrations) {
        if (!StillActive(r.handle)) continue;
        asked.push_back(r);
        // Asking stops at the first window that does not answer exactly TRUE. Windows after it are
        // never asked and are not in asked.
        if (SendHandleNotice(r, DBT_DEVICEQUERYREMOVE) != TRUE) {
            denied = true;
            break;
        }
    }
    // Example: with three registrations where the second answers 0, the first two are in asked and
    // both get the failed notice if still active; the third hears nothing.
    if (!denied && (!openHandles || openHandles() == 0)) return true;
    for (const DeviceNotificationRecord& r : asked)
        if (StillActive(r.handle)) SendHandleNotice(r, DBT_DEVICEQUERYREMOVEFAILED);
    return false;
}

namespace ui {

int FirstButton(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        case MB_YESNOCANCEL:
        case MB_YESNO:
            return IDYES;
        case MB_RETRYCANCEL:
            return IDRETRY;
        case MB_CANCELTRYCONTINUE:
            return IDCANCEL;
        default:  // MB_OK, MB_OKCANCEL
            return IDOK;
    }
}

int ShowMessageBox(HWND owner, const char* text, const char* caption, UINT type,
                   const std::function<int(const char*, const char*, UINT)>& terminal,
                   const std::function<void(int)>& keepOpen) {
    UiState& s = State();
    MessageBoxRecord box;
    box.owner = owner;
    box.text = text != nullptr ? text : "";
    // A null caption is recorded as Error, and a null text as empty.
    box.caption = caption != nullptr ? caption : "Error";
    box.type = type;
    bool ask = false;
    int ticks = 0;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.answers.empty()) {
            box.answer = s.answers.front().answer;
            // The queued delay counts only when keepOpen is given. Otherwise ticks stay 0, and the
            // box closes at once with the queued answer.
            ticks = keepOpen ? s.answers.front().afterTicks : 0;
            s.answers.pop_front();
        } else {
            // With no queued answer, the box is asked only when terminal mode is on and a terminal
            // callback exists. Otherwise the first button stays the answer.
            ask = s.terminal && terminal;
            box.answer = FirstButton(type);
        }
        box.open = ask || ticks > 0;
        // Recorded in the order shown, also when a box opens while this one waits.
        index = s.boxes.size();
        s.boxes.push_back(box);
    }
    if (!box.open) return box.answer;
    int answer = box.answer;
    // Both waits run without the lock, so a box shown from inside them is recorded after this one
    // and may finish first.
    if (ask) {
        answer = terminal(box.text.c_str(), box.caption.c_str(), type);
    } else {
        keepOpen(ticks);
    }
    std::lock_guard<std::mutex> guard(s.lock);
    // The index check covers ClearMessageBoxes or ResetUi having shortened the list while the box
    // waited.
    if (index < s.boxes.size()) {
        s.boxes[index].answer = answer;
        s.boxes[index].open = false;
    }
    return answer;
}

HDEVNOTIFY Register(HANDLE recipient, DWORD flags, const DEV_BROADCAST_HDR& header,
                    const GUID& classGuid, DWORD* pError, HANDLE deviceHandle,
                    std::shared_ptr<Endpoint> device) {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // A positive failCount fails that many calls and then stops. A negative one never reaches 0,
    // so every call fails until ResetUi or a new arming. Example: a count of 2 fails the next two
    // registrations, and the third succeeds.
    if (s.failCount != 0) {
        if (s.failCount > 0) --s.failCount;
        if (pError != nullptr) *pError = s.failError;
        return nullptr;
    }
    DeviceNotificationRecord r;
    r.handle = reinterpret_cast<HDEVNOTIFY>(s.nextHandle);
    s.nextHandle += 0x10;
    r.recipient = recipient;
    r.flags = flags;
    r.filterSize = header.dbch_size;
    r.deviceType = header.dbch_devicetype;
    r.classGuid = classGuid;
    r.deviceHandle = deviceHandle;
    r.device = std::move(device);
    s.registrations.push_back(r);
    return r.handle;
}

bool Unregister(HDEVNOTIFY handle) {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (DeviceNotificationRecord& r : s.registrations) {
        // Only the first active record with that handle is ended. Unregistering the same handle
        // twice returns false the second time.
        if (r.handle == handle && r.active) {
            r.active = false;
            // The record stays for the tests to read; the device it named is let go (a long run
            // registers for every gadget it opens, and each one keeps its medium).
            r.device.reset();
            return true;
        }
    }
    return false;
}

void ResetUi() {
    UiState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.boxes.clear();
    s.answers.clear();
    s.terminal = false;
    s.registrations.clear();
    s.failError = 0;
    s.failCount = 0;
    // Handles keep counting up, so one from before a reset is never mistaken for a new one.
}

}  // namespace ui
}  // namespace vxsim

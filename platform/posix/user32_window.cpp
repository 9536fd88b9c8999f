// user32 stand-in, windows side, with the simulated desktop behind it (platform/sim/desktop.h):
// one process-wide table of classes, windows, timers, per-thread queues and machine events.
// Window procedures are always called without the table's lock held, since they re-enter.
#include "platform/posix/user32_window.h"

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim/desktop.h"
#include "platform/sim/sim.h"
#include "platform/sim/ui.h"

namespace vxsim {
namespace {

// The fallback that LoadStringA ranks second only to the user's own language. It is also the
// language ResetDesktop restores, and EnvironmentLanguage returns either this or
// kChineseSimplified.
constexpr LANGID kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr LANGID kChineseSimplified = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);

// Frame of an overlapped window: sizing border on each side and the caption bar.
constexpr LONG kFrame = 8;
constexpr LONG kCaption = 23;

// Base used by HandleOf and Find. A value below it, or at an odd distance from it, is never a
// window.
constexpr ULONG_PTR kFirstWindow = 0x20010;
// Handed out by LoadIconA and LoadCursorA for the system's own icon and arrow cursor, which are
// never looked up among the registered resources.
constexpr ULONG_PTR kSystemIcon = 0x10003;
constexpr ULONG_PTR kSystemCursor = 0x10005;
// A program icon's handle is this base plus its resource id. An accelerator table's handle is
// kAccelBase plus its table id, and TranslateAcceleratorA subtracts kAccelBase to get the table
// back.
constexpr ULONG_PTR kProgramIconBase = 0x30000;
constexpr ULONG_PTR kAccelBase = 0x40000;

// A registered class owns its name here, so the stored WNDCLASSEXA keeps no pointers into the
// caller's memory. The atom identifies the class for integer-resource lookups.
struct ClassRec {
    std::string name;
    ATOM atom = 0;
    WNDCLASSEXA wc = {};
};

struct WindowRec {
    WindowInfo info;
    WNDPROC proc = nullptr;
    // The thread that created the window. Posted messages and window timers go to this thread's
    // queue, and only this thread is handed the window's WM_PAINT.
    DWORD thread = 0;
    // A paint is pending. NextMessage reports WM_PAINT while this holds and the window is visible,
    // until BeginPaint clears it.
    bool invalid = false;
    // Reported as fErase by the next BeginPaint. InvalidateRect, ShowWindow and SetWindowPos only
    // ever set it, and BeginPaint clears it.
    bool erase = false;
    // Set on entering DestroyWindow, so a nested call made from WM_DESTROY or WM_NCDESTROY returns
    // at once instead of sending those messages twice.
    bool destroying = false;
    // False until the first DrawTextA, so that first draw counts as a change for the listener even
    // if the text equals info.text.
    bool drewText = false;
    HFONT font = nullptr;  // selected into its context
};

// A timer is keyed by hwnd and id together; a null hwnd marks a thread timer.
struct TimerRec {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    DWORD period = 0;
    // The tick at which the next WM_TIMER is due, always compared through Due so the 32-bit tick
    // count may wrap.
    DWORD due = 0;
    // Carried in the WM_TIMER lParam. When it is set, DispatchMessageA calls it instead of the
    // window procedure.
    TIMERPROC proc = nullptr;
    DWORD thread = 0;
};

// One thread's queue, created on first use by d.queues[thread].
struct QueueRec {
    std::deque<MSG> posted;
    // The quit request is a flag rather than a posted message, so NextMessage returns it only
    // after every matching posted message. A second PostQuitMessage only replaces quitCode.
    bool quit = false;
    int quitCode = 0;
};

// The action runs on whichever thread's NextMessage first finds it due, and it runs with the lock
// released.
struct EventRec {
    DWORD due = 0;
    std::function<void()> action;
};

// All state sits behind one mutex. wake is notified whenever a post, a quit, a timer or an event
// could end another thread's wait in NextMessage.
struct Desktop {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<ClassRec> classes;
    // Atoms of registered classes count up from here, and ResetDesktop restores this start.
    ATOM nextAtom = 0xC000;
    std::vector<WindowRec> windows;  // creation order; HWND = kFirstWindow + 2 * index
    std::vector<TimerRec> timers;
    std::map<DWORD, QueueRec> queues;
    std::deque<EventRec> events;  // ordered by due, then by scheduling
    // Ids for timers set without a window; for those, SetTimer ignores the caller's id.
    UINT_PTR nextThreadTimer = 1;
    // Every DrawTextA call, in order, whether or not its text changed. It is cleared only by
    // ClearDrawnTexts and ResetDesktop.
    std::vector<DrawnText> drawn;
    // Called outside the lock with a window and its new text, and only when that text changed.
    std::function<void(HWND, const std::string&)> listener;
    bool listenHidden = false;  // hidden windows are painted for the listener too
    // The values GetSystemMetrics returns; SetScreen changes them.
    int cxScreen = 1024, cyScreen = 768, cxFull = 1024, cyFull = 705;
    int dpi = 96;
    // Fonts made by CreateFontIndirectA, keyed by handle. SelectObject accepts only a handle found
    // here.
    std::map<HFONT, LOGFONTA> fonts;
    ULONG_PTR nextFont = 0x7000;
    // Starts from the environment; ResetDesktop sets English (US) instead.
    LANGID language = EnvironmentLanguage();
    // Resources of the program (registered once, before main; kept across Reset).
    std::vector<VxStringResource> strings;
    std::vector<VxAcceleratorResource> accels;
    std::vector<UINT> icons;
    // GetModuleFileNameA(NULL): kReal, or the given path, or a failure.
    enum { kReal, kGiven, kFail } programPath = kReal;
    std::string givenPath;
    DWORD programError = 0;
};

Desktop& D() {
    static Desktop* desktop = new Desktop;  // never destroyed: usable from static destructors
    return *desktop;
}

// True once now has reached due, even across the wrap of the 32-bit tick. Example: with due
// 0xFFFFFFF0 and now 5, now - due is 21, so the timer or event is due.
bool Due(DWORD now, DWORD due) {
    return static_cast<int32_t>(now - due) >= 0;
}

// Returns null for a handle that is not kFirstWindow plus an even offset, lies past the table, or
// names a destroyed window. Example: kFirstWindow + 6 gives index 3. A window in the middle of
// DestroyWindow is still found until it is marked destroyed.
WindowRec* Find(Desktop& d, HWND hwnd) {
    ULONG_PTR v = reinterpret_cast<ULONG_PTR>(hwnd);
    if (v < kFirstWindow || (v - kFirstWindow) % 2 != 0) return nullptr;
    size_t index = (v - kFirstWindow) / 2;
    if (index >= d.windows.size() || d.windows[index].info.destroyed) return nullptr;
    return &d.windows[index];
}

HWND HandleOf(size_t index) {
    return reinterpret_cast<HWND>(kFirstWindow + 2 * index);
}

// An integer-resource name is compared with the atom; any other name is compared
// case-insensitively with the stored name.
ClassRec* FindClass(Desktop& d, LPCSTR name) {
    for (ClassRec& c : d.classes) {
        if (IS_INTRESOURCE(name) ? c.atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name))
                                 : strcasecmp(c.name.c_str(), name) == 0)
            return &c;
    }
    return nullptr;
}

// The client rectangle always starts at 0,0. Example: a 640 by 480 window with WS_THICKFRAME and
// the whole of WS_CAPTION gives 624 by 441 (640 - 16 and 480 - 16 - 23). Sizes that would go
// negative become 0.
RECT ClientOf(const WindowRec& w) {
    LONG cx = w.info.rect.right - w.info.rect.left;
    LONG cy = w.info.rect.bottom - w.info.rect.top;
    if (w.info.style & WS_THICKFRAME) {
        cx -= 2 * kFrame;
        cy -= 2 * kFrame;
    }
    if ((w.info.style & WS_CAPTION) == WS_CAPTION) cy -= kCaption;
    RECT r = {0, 0, cx < 0 ? 0 : cx, cy < 0 ? 0 : cy};
    return r;
}

// Looks the procedure up under the lock and calls it after the lock is released. It returns 0 for
// an unknown or destroyed handle, or for a window without a procedure, so a message to a window
// destroyed meanwhile is dropped.
LRESULT Call(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        Desktop& d = D();
        std::lock_guard<std::mutex> guard(d.lock);
        WindowRec* w = Find(d, hwnd);
        if (w == nullptr) return 0;
        proc = w->proc;
    }
    return proc != nullptr ? proc(hwnd, msg, wParam, lParam) : 0;
}

// A null hwnd filter takes messages for any window, thread messages included. A range of 0 to 0
// takes every message; any other range is inclusive at both ends.
bool Matches(const MSG& m, HWND hwnd, UINT lo, UINT hi) {
    if (hwnd != nullptr && m.hwnd != hwnd) return false;
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

// Stamps the message with the current tick; every other field stays zero.
MSG MakeMsg(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG m = {};
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = GetTickCount();
    return m;
}

// kQuit covers a WM_QUIT that was either posted or taken from the quit flag. kNothing is returned
// only when the caller did not ask to wait.
enum class Got { kMessage, kQuit, kNothing };

// One look at the thread's queue, in Windows' order. Runs due machine events (without the
// lock) and looks again. With `wait`, blocks (or advances the manual clock) until something
// arrives.
Got NextMessage(LPMSG out, HWND hwnd, UINT lo, UINT hi, bool remove, bool wait) {
    // Each pass looks, in order, at: the first matching posted message; the quit flag, whatever
    // the filters; one due machine event; a WM_PAINT for an invalid visible window of this thread;
    // and the earliest due timer of this thread.
    Desktop& d = D();
    const DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> guard(d.lock);
    for (;;) {
        QueueRec& q = d.queues[self];
        for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
            if (!Matches(*it, hwnd, lo, hi)) continue;
            *out = *it;
            // Peeking without PM_REMOVE leaves the message in place, so the next call returns the
            // same one.
            if (remove) q.posted.erase(it);
            return out->message == WM_QUIT ? Got::kQuit : Got::kMessage;
        }
        if (q.quit) {
            *out = MakeMsg(nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0);
            // The flag stays set when the caller only peeks, so a later GetMessageA still ends the
            // loop.
            if (remove) q.quit = false;
            return Got::kQuit;
        }
        const DWORD now = GetTickCount();
        // One event per pass. After it runs everything is looked at again, since the action may
        // have posted messages, invalidated windows or scheduled more events.
        if (!d.events.empty() && Due(now, d.events.front().due)) {
            // Taken out of the queue before unlocking, so no other thread can run the same action.
            std::function<void()> action = std::move(d.events.front().action);
            d.events.pop_front();
            guard.unlock();
            if (action) action();
            guard.lock();
            continue;
        }
        // WM_PAINT is never removed from a queue. The same message returns on every pass until
        // BeginPaint validates the window, which DefWindowProcA does for procedures that do not
        // paint.
        for (size_t i = 0; i < d.windows.size(); ++i) {
            WindowRec& w = d.windows[i];
            if (w.info.destroyed || w.thread != self || !w.invalid || !w.info.visible) continue;
            MSG m = MakeMsg(HandleOf(i), WM_PAINT, 0, 0);
            if (!Matches(m, hwnd, lo, hi)) continue;
            *out = m;  // stays pending until BeginPaint validates the window
            return Got::kMessage;
        }
        TimerRec* first = nullptr;
        for (TimerRec& t : d.timers) {
            // Among this thread's due timers the one due longest ago wins; with equal dues, the
            // first in the table wins.
            if (t.thread != self || !Due(now, t.due)) continue;
            if (first == nullptr || static_cast<int32_t>(t.due - first->due) < 0) first = &t;
        }
        if (first != nullptr) {
            MSG m =
                MakeMsg(first->hwnd, WM_TIMER, first->id, reinterpret_cast<LPARAM>(first->proc));
            if (Matches(m, hwnd, lo, hi)) {
                // Only a removed tick moves the timer on. Example: period 100, due 1000, now 1350.
                // due becomes 1100, which has still been reached, so it is set to 1450 and the
                // missed ticks are not delivered in a burst.
                if (remove) {
                    first->due += first->period;
                    if (Due(now, first->due)) first->due = now + first->period;
                }
                *out = m;
                return Got::kMessage;
            }
        }
        if (!wait) return Got::kNothing;

        // Nothing ready: when does the next thing happen?
        bool haveNext = false;
        DWORD next = 0;
        auto consider = [&](DWORD due) {
            if (!haveNext || static_cast<int32_t>(due - next) < 0) next = due;
            haveNext = true;
        };
        // Only the front event needs to be considered, since events are kept ordered by due.
        if (!d.events.empty()) consider(d.events.front().due);
        for (const TimerRec& t : d.timers)
            if (t.thread == self) consider(t.due);
        // With a manual clock the loop moves time itself to the next due instead of sleeping. With
        // nothing scheduled it would wait forever, so it answers with a WM_QUIT carrying
        // kStarvedExitCode.
        if (IsManualClock()) {
            if (!haveNext) {
                std::fprintf(stderr,
                             "simulated machine: the program waits for a message that can never "
                             "come (manual clock, no timer, no event); ending its loop\n");
                *out = MakeMsg(nullptr, WM_QUIT, static_cast<WPARAM>(kStarvedExitCode), 0);
                return Got::kQuit;
            }
            guard.unlock();
            // Advanced without the lock; the next pass then finds that event or timer due.
            AdvanceClock(next - now);
            guard.lock();
            continue;
        }
        // The wait is cut short by notify_all from PostMessageA, PostQuitMessage, SetTimer or
        // ScheduleEvent. Any wake, early or spurious, just starts another pass.
        if (haveNext) {
            d.wake.wait_for(guard, std::chrono::milliseconds(next - now));
        } else {
            d.wake.wait(guard);
        }
    }
}

// Gives the length of a UTF-8 sequence from its first byte. Example: 0xE4 gives 3, 0xC3 gives 2,
// and a continuation byte such as 0x80 gives 1.
int Utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;  // a stray byte counts as one character
}

}  // namespace

// ---- control face (platform/sim/desktop.h) --------------------------------------------------
std::vector<WindowInfo> Windows() {
    // Copies every window ever created, destroyed ones included, in creation order.
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    std::vector<WindowInfo> all;
    for (const WindowRec& w : d.windows) all.push_back(w.info);
    return all;
}

// Searches from the newest window and compares the class name without case. Destroyed windows are
// not skipped.
std::optional<WindowInfo> FindWindowInfo(const std::string& className) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    for (auto it = d.windows.rbegin(); it != d.windows.rend(); ++it) {
        if (strcasecmp(it->info.className.c_str(), className.c_str()) == 0) return it->info;
    }
    return std::nullopt;
}

std::vector<DrawnText> DrawnTexts() {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.drawn;
}

void ClearDrawnTexts() {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.drawn.clear();
}

void SetDrawnTextListener(std::function<void(HWND, const std::string&)> listener, bool bHiddenToo) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.listener = std::move(listener);
    // Stays false without a listener, so UpdateWindow does not paint hidden windows when nobody is
    // listening.
    d.listenHidden = bHiddenToo && d.listener != nullptr;
}

void SetScreen(int cx, int cy, int cxFullScreen, int cyFullScreen) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.cxScreen = cx;
    d.cyScreen = cy;
    d.cxFull = cxFullScreen;
    d.cyFull = cyFullScreen;
}

void SetScreenDpi(int dpi) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.dpi = dpi;
}

void SetUserLanguage(LANGID language) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.language = language;
}

LANGID UserLanguage() {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.language;
}

// Example: LANG=zh_CN.UTF-8 with LC_ALL and LC_MESSAGES unset gives Chinese (Simplified), but
// LC_ALL=C overrides it with English (US). Any value that starts with "zh", in any case, counts as
// simplified Chinese.
LANGID EnvironmentLanguage() {
    // The first of these that is set and not empty decides, as for a POSIX program's messages.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        return strncasecmp(value, "zh", 2) == 0 ? kChineseSimplified : kEnglishUs;
    }
    return kEnglishUs;
}

// The new event is inserted after every event due at or before it, so events with the same due run
// in the order they were scheduled. Waiters are woken after the lock is released so that a thread
// sleeping toward a later due recomputes its wait.
void ScheduleEvent(DWORD afterMilliseconds, std::function<void()> action) {
    Desktop& d = D();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        EventRec e;
        e.due = GetTickCount() + afterMilliseconds;
        e.action = std::move(action);
        auto it = d.events.begin();
        while (it != d.events.end() && static_cast<int32_t>(e.due - it->due) >= 0) ++it;
        d.events.insert(it, std::move(e));
    }
    d.wake.notify_all();
}

size_t PendingEvents() {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.events.size();
}

namespace {
// The windows a device broadcast reaches: every top-level window there is now.
std::vector<HWND> TopLevelWindows() {
    // Collected under the lock and returned as a copy, so callers send messages with the lock
    // released. Hidden windows are included.
    std::vector<HWND> targets;
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    for (size_t i = 0; i < d.windows.size(); ++i) {
        const WindowRec& w = d.windows[i];
        if (!w.info.destroyed && !(w.info.style & WS_CHILD)) targets.push_back(HandleOf(i));
    }
    return targets;
}
}  // namespace

// Sent synchronously on the calling thread. The count is of the windows targeted, including any
// destroyed in between, for which Call returns 0.
int BroadcastDeviceChange(WPARAM event, const DEV_BROADCAST_HDR* pRecord) {
    const std::vector<HWND> targets = TopLevelWindows();
    for (HWND hwnd : targets) Call(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(pRecord));
    return static_cast<int>(targets.size());
}

namespace {
DEV_BROADCAST_VOLUME VolumeRecord(DWORD unitMask) {
    DEV_BROADCAST_VOLUME volume = {};
    volume.dbcv_size = sizeof(volume);
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    volume.dbcv_unitmask = unitMask;
    return volume;
}
}  // namespace

int BroadcastVolumeChange(WPARAM event, DWORD unitMask) {
    const DEV_BROADCAST_VOLUME volume = VolumeRecord(unitMask);
    return BroadcastDeviceChange(event, reinterpret_cast<const DEV_BROADCAST_HDR*>(&volume));
}

// Reaches only window recipients of interface registrations whose class matches or that asked for
// all classes; a window registered several times gets one message. The record lives only while the
// calls run, so a procedure must copy the path.
int SendInterfaceChange(WPARAM event, const GUID& interfaceClass, const std::string& path) {
    // The record runs on past its fixed part with the terminated path.
    std::vector<BYTE> record(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1,
                             0);
    auto* pInterface = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(record.data());
    // dbcc_size counts the whole record: the fixed part, the path and its terminator. For a
    // 10-byte path that is offsetof(dbcc_name) + 11.
    pInterface->dbcc_size = static_cast<DWORD>(record.size());
    pInterface->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    pInterface->dbcc_classguid = interfaceClass;
    std::memcpy(record.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name), path.data(),
                path.size());
    std::vector<HWND> targets;
    for (const DeviceNotificationRecord& r : ActiveDeviceNotifications()) {
        if (r.deviceType != DBT_DEVTYP_DEVICEINTERFACE || (r.flags & DEVICE_NOTIFY_SERVICE_HANDLE))
            continue;
        if (!(r.flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) && r.classGuid != interfaceClass)
            continue;
        HWND hwnd = static_cast<HWND>(r.recipient);
        if (std::find(targets.begin(), targets.end(), hwnd) == targets.end())
            targets.push_back(hwnd);
    }
    int reached = 0;
    for (HWND hwnd : targets) {
        // A recorded recipient that is no longer a window is skipped and not counted.
        if (!IsWindow(hwnd)) continue;
        Call(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record.data()));
        ++reached;
    }
    return reached;
}

// The targets are fixed now, but the messages go out only when some thread's NextMessage runs the
// event. The record is built inside the action so it lives through the calls. With no top-level
// window, nothing is scheduled.
void PostVolumeChange(WPARAM event, DWORD unitMask) {
    const std::vector<HWND> targets = TopLevelWindows();
    if (targets.empty()) return;
    ScheduleEvent(0, [targets, event, unitMask] {
        const DEV_BROADCAST_VOLUME volume = VolumeRecord(unitMask);
        for (HWND hwnd : targets)
            Call(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&volume));
    });
}

LRESULT SendDeviceChange(HWND hwnd, WPARAM event, const DEV_BROADCAST_HDR* pRecord) {
    return Call(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(pRecord));
}

void SetProgramPath(const std::string& path) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.programPath = Desktop::kGiven;
    d.givenPath = path;
}

void FailProgramPath(DWORD error) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.programPath = Desktop::kFail;
    // A zero error becomes ERROR_FILE_NOT_FOUND, so a failure always reports a nonzero error.
    d.programError = error != 0 ? error : ERROR_FILE_NOT_FOUND;
}

// givenPath is kept; only ResetDesktop clears it.
void UseRealProgramPath() {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.programPath = Desktop::kReal;
}

namespace desktop {
// False means the program's real path applies. True with error 0 gives the given path. True with
// an error means the lookup fails, and pPath then receives whatever path was last given.
bool GivenProgramPath(std::string* pPath, DWORD* pError) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.programPath == Desktop::kReal) return false;
    if (pPath != nullptr) *pPath = d.givenPath;
    if (pError != nullptr) *pError = d.programPath == Desktop::kFail ? d.programError : 0;
    return true;
}

// The registered strings, accelerator tables and icons stay in place. The language goes back to
// English (US), not to the language read from the environment at start-up.
void ResetDesktop() {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.classes.clear();
    d.nextAtom = 0xC000;
    d.windows.clear();
    d.timers.clear();
    d.queues.clear();
    d.events.clear();
    d.nextThreadTimer = 1;
    d.drawn.clear();
    d.listener = nullptr;
    d.listenHidden = false;
    d.cxScreen = 1024;
    d.cyScreen = 768;
    d.cxFull = 1024;
    d.cyFull = 705;
    d.dpi = 96;
    d.fonts.clear();
    d.language = kEnglishUs;
    d.programPath = Desktop::kReal;
    d.givenPath.clear();
}
}  // namespace desktop

}  // namespace vxsim

using vxsim::D;
using vxsim::Desktop;
using vxsim::WindowRec;

// ---- resources ----------------------------------------------------------------------------
bool VxRegisterResources(const VxStringResource* pStrings, size_t nStrings,
                         const VxAcceleratorResource* pAccels, size_t nAccels, const UINT* pIcons,
                         size_t nIcons) {
    // A null array leaves that kind of resource as it was. A non-null one replaces it whole, so a
    // count of 0 empties it.
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    if (pStrings != nullptr) d.strings.assign(pStrings, pStrings + nStrings);
    if (pAccels != nullptr) d.accels.assign(pAccels, pAccels + nAccels);
    if (pIcons != nullptr) d.icons.assign(pIcons, pIcons + nIcons);
    return true;
}

// Among the strings with this id, takes the best rank: exact user language 4, same primary
// language 3, English (US) 2, anything else 1. On a tie the string registered first stays.
// Example: for a Chinese (Simplified) user with English (US) and Chinese (Simplified) copies, the
// Chinese copy wins.
int WINAPI LoadStringA(HINSTANCE, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    if (lpBuffer == nullptr || cchBufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Cleared before the lookup, so a failed call leaves an empty string.
    lpBuffer[0] = '\0';
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    const VxStringResource* best = nullptr;
    int bestRank = 0;
    for (const VxStringResource& s : d.strings) {
        if (s.uId != uID) continue;
        int rank = s.wLanguage == d.language                                 ? 4
                   : PRIMARYLANGID(s.wLanguage) == PRIMARYLANGID(d.language) ? 3
                   : s.wLanguage == vxsim::kEnglishUs                        ? 2
                                                                             : 1;
        if (rank > bestRank) {
            best = &s;
            bestRank = rank;
        }
    }
    if (best == nullptr || best->pszText == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // Whole characters only: a cut multibyte character would be garbage on screen.
    const char* text = best->pszText;
    // The return counts bytes copied, not characters. Example: cchBufferMax 4 and the text "a"
    // followed by a 3-byte character: the limit is 3, "a" fits (used 1), the next character would
    // need 4, so 1 is returned.
    size_t limit = static_cast<size_t>(cchBufferMax) - 1, used = 0;
    while (text[used] != '\0') {
        size_t n = static_cast<size_t>(vxsim::Utf8Length(static_cast<unsigned char>(text[used])));
        size_t avail = std::strlen(text + used);
        // A sequence cut short by the terminator counts only the bytes it has left.
        if (n > avail) n = avail;
        if (used + n > limit) break;
        used += n;
    }
    std::memcpy(lpBuffer, text, used);
    lpBuffer[used] = '\0';
    return static_cast<int>(used);
}

// With a null instance only IDI_APPLICATION loads. With any other instance, the id must be among
// the registered icons, and the handle is kProgramIconBase plus the id.
HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
    if (!IS_INTRESOURCE(lpIconName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpIconName));
    if (hInstance == nullptr) {
        if (lpIconName == IDI_APPLICATION) return reinterpret_cast<HICON>(vxsim::kSystemIcon);
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    for (UINT icon : d.icons) {
        if (icon == id) return reinterpret_cast<HICON>(vxsim::kProgramIconBase + id);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName) {
    if (hInstance == nullptr && lpCursorName == IDC_ARROW)
        return reinterpret_cast<HCURSOR>(vxsim::kSystemCursor);
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

// Any table id given to VxRegisterResources loads, whatever the instance.
HACCEL WINAPI LoadAcceleratorsA(HINSTANCE, LPCSTR lpTableName) {
    if (!IS_INTRESOURCE(lpTableName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpTableName));
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    for (const VxAcceleratorResource& a : d.accels) {
        if (a.uTable == id) return reinterpret_cast<HACCEL>(vxsim::kAccelBase + id);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

// ---- classes and windows ------------------------------------------------------------------
ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* lpwcx) {
    // cbSize must equal sizeof(WNDCLASSEXA). Integer-atom class names are refused with
    // ERROR_INVALID_PARAMETER, and a name already registered, compared without case, is refused
    // with ERROR_CLASS_ALREADY_EXISTS.
    if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXA) ||
        lpwcx->lpszClassName == nullptr || lpwcx->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    if (IS_INTRESOURCE(lpwcx->lpszClassName) || vxsim::FindClass(d, lpwcx->lpszClassName)) {
        SetLastError(IS_INTRESOURCE(lpwcx->lpszClassName) ? ERROR_INVALID_PARAMETER
                                                          : ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    vxsim::ClassRec c;
    // At most 256 bytes of the name are kept.
    c.name.assign(lpwcx->lpszClassName, strnlen(lpwcx->lpszClassName, 256));
    c.atom = d.nextAtom++;
    c.wc = *lpwcx;
    c.wc.lpszClassName = nullptr;  // the caller's text need not outlive the call
    c.wc.lpszMenuName = nullptr;
    d.classes.push_back(c);
    return c.atom;
}

// The class is found by name or by atom, as CreateWindowExA finds it. Windows already made from it
// keep their own copy of the procedure.
BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    for (auto it = d.classes.begin(); it != d.classes.end(); ++it) {
        if (&*it == vxsim::FindClass(d, lpClassName)) {
            d.classes.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return FALSE;
}

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle,
                            int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU,
                            HINSTANCE, LPVOID) {
    HWND hwnd = nullptr;
    {
        Desktop& d = D();
        std::lock_guard<std::mutex> guard(d.lock);
        // A null class name fails with ERROR_CANNOT_FIND_WND_CLASS, just as an unknown one does.
        vxsim::ClassRec* c = lpClassName != nullptr ? vxsim::FindClass(d, lpClassName) : nullptr;
        if (c == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // A child needs a live parent. The parent is checked here, and children are left out of
        // FindWindowA and of the broadcasts.
        if ((dwStyle & WS_CHILD) && vxsim::Find(d, hWndParent) == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // CW_USEDEFAULT in X places the window at 0,0 whatever Y says. In nWidth it gives 640 by
        // 480 whatever nHeight says.
        if (X == CW_USEDEFAULT) X = Y = 0;
        if (nWidth == CW_USEDEFAULT) {
            nWidth = 640;
            nHeight = 480;
        }
        WindowRec w;
        w.info.className = c->name;
        if (lpWindowName != nullptr) w.info.title.assign(lpWindowName, strnlen(lpWindowName, 4096));
        w.info.style = dwStyle;
        w.info.exStyle = dwExStyle;
        w.info.rect = {X, Y, X + nWidth, Y + nHeight};
        w.proc = c->wc.lpfnWndProc;
        w.thread = GetCurrentThreadId();
        // Born invalid, with erase pending, so the first WM_PAINT comes as soon as the window is
        // visible.
        w.invalid = true;
        w.erase = true;
        // The handle follows from the index the window is about to take. Slots are never reused,
        // so a destroyed window's handle stays invalid.
        hwnd = vxsim::HandleOf(d.windows.size());
        w.info.hwnd = hwnd;
        d.windows.push_back(w);
    }
    // Both messages are sent with the lock released and lParam 0. WM_NCCREATE returning 0, or
    // WM_CREATE returning -1, destroys the window (sending WM_DESTROY and WM_NCDESTROY), and
    // creation returns null.
    if (!vxsim::Call(hwnd, WM_NCCREATE, 0, 0) || vxsim::Call(hwnd, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    // WS_VISIBLE takes effect only after WM_CREATE, so the window is hidden while it is being
    // created.
    if (dwStyle & WS_VISIBLE) {
        Desktop& d = D();
        std::lock_guard<std::mutex> guard(d.lock);
        if (WindowRec* w = vxsim::Find(d, hwnd)) w->info.visible = true;
    }
    return hwnd;
}

// The window stays findable while WM_DESTROY and WM_NCDESTROY are sent, so its procedure can still
// use it. Only afterwards is it marked destroyed, and its timers and its messages in every
// thread's queue are dropped.
BOOL WINAPI DestroyWindow(HWND hWnd) {
    {
        Desktop& d = D();
        std::lock_guard<std::mutex> guard(d.lock);
        WindowRec* w = vxsim::Find(d, hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // A re-entrant call, such as DestroyWindow from within WM_DESTROY, returns TRUE without
        // sending anything again.
        if (w->destroying) return TRUE;
        w->destroying = true;
        w->info.visible = false;
    }
    vxsim::Call(hWnd, WM_DESTROY, 0, 0);
    vxsim::Call(hWnd, WM_NCDESTROY, 0, 0);
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    if (WindowRec* w = vxsim::Find(d, hWnd)) w->info.destroyed = true;
    for (auto it = d.timers.begin(); it != d.timers.end();)
        it = it->hwnd == hWnd ? d.timers.erase(it) : it + 1;
    for (auto& q : d.queues) {
        auto& posted = q.second.posted;
        for (auto it = posted.begin(); it != posted.end();)
            it = it->hwnd == hWnd ? posted.erase(it) : it + 1;
    }
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    return vxsim::Find(d, hWnd) != nullptr;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    WindowRec* w = vxsim::Find(d, hWnd);
    return w != nullptr && w->info.visible;
}

// Every command except SW_HIDE shows the window. Returns the previous visibility; a window that
// becomes visible is invalidated with erase so that it gets painted.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    WindowRec* w = vxsim::Find(d, hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    BOOL was = w->info.visible;
    w->info.visible = nCmdShow != SW_HIDE;
    if (w->info.visible && !was) w->invalid = w->erase = true;
    return was;
}

// Sizes first, then moves while keeping the size. Example: a rect of 10,10,110,60 with cx 200, cy
// 100, X 0 and Y 0 becomes 0,0,200,100. Either way, the window is invalidated with erase.
BOOL WINAPI SetWindowPos(HWND hWnd, HWND, int X, int Y, int cx, int cy, UINT uFlags) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    WindowRec* w = vxsim::Find(d, hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    RECT& r = w->info.rect;
    if ((uFlags & SWP_NOSIZE) == 0) {
        r.right = r.left + cx;
        r.bottom = r.top + cy;
    }
    if ((uFlags & SWP_NOMOVE) == 0) {
        const LONG width = r.right - r.left, height = r.bottom - r.top;
        r.left = X;
        r.top = Y;
        r.right = X + width;
        r.bottom = Y + height;
    }
    w->invalid = w->erase = true;
    return TRUE;
}

// Sends WM_PAINT at once on the caller's thread instead of leaving it for the queue. Hidden
// windows are painted too while a listener has asked for them.
BOOL WINAPI UpdateWindow(HWND hWnd) {
    bool paint = false;
    {
        Desktop& d = D();
        std::lock_guard<std::mutex> guard(d.lock);
        WindowRec* w = vxsim::Find(d, hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        paint = w->invalid && (w->info.visible || d.listenHidden);
    }
    if (paint) vxsim::Call(hWnd, WM_PAINT, 0, 0);
    return TRUE;
}

// Invalidation covers the whole client area, as BeginPaint reports it. A null window invalidates
// every window in the table. bErase only adds to a pending erase and never cancels one.
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT*, BOOL bErase) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    if (hWnd == nullptr) {
        for (WindowRec& w : d.windows) {
            w.invalid = true;
            w.erase = w.erase || bErase;
        }
        return TRUE;
    }
    WindowRec* w = vxsim::Find(d, hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->invalid = true;
    w->erase = w->erase || bErase;
    return TRUE;
}

namespace {
// GetClientRect and GetWindowRect: one window's rectangle, the client area or the whole window.
BOOL ReadWindowRect(HWND hWnd, LPRECT lpRect, bool bClient) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    WindowRec* w = vxsim::Find(d, hWnd);
    if (w == nullptr || lpRect == nullptr) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpRect = bClient ? vxsim::ClientOf(*w) : w->info.rect;
    return TRUE;
}
}  // namespace

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    return ReadWindowRect(hWnd, lpRect, true);
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    return ReadWindowRect(hWnd, lpRect, false);
}

// A null buffer or a size of 0 or less returns 0 without setting an error. Otherwise at most
// nMaxCount - 1 bytes are copied, and the count copied is returned.
int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
    if (lpString == nullptr || nMaxCount <= 0) return 0;
    lpString[0] = '\0';
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    WindowRec* w = vxsim::Find(d, hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    size_t n = w->info.title.size();
    if (n > static_cast<size_t>(nMaxCount) - 1) n = static_cast<size_t>(nMaxCount) - 1;
    std::memcpy(lpString, w->info.title.data(), n);
    lpString[n] = '\0';
    return static_cast<int>(n);
}

// Returns the oldest match among live top-level windows. A null argument matches anything; the
// class is compared without case and the title exactly.
HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    for (size_t i = 0; i < d.windows.size(); ++i) {
        const WindowRec& w = d.windows[i];
        if (w.info.destroyed || (w.info.style & WS_CHILD)) continue;
        if (lpClassName != nullptr && strcasecmp(w.info.className.c_str(), lpClassName) != 0)
            continue;
        if (lpWindowName != nullptr && w.info.title != lpWindowName) continue;
        return vxsim::HandleOf(i);
    }
    return nullptr;
}

// Any index other than the four screen sizes returns 0.
int WINAPI GetSystemMetrics(int nIndex) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    switch (nIndex) {
        case SM_CXSCREEN:
            return d.cxScreen;
        case SM_CYSCREEN:
            return d.cyScreen;
        case SM_CXFULLSCREEN:
            return d.cxFull;
        case SM_CYFULLSCREEN:
            return d.cyFull;
        default:
            return 0;
    }
}

// ---- fonts and the screen's DPI ---------------------------------------------------------------
namespace {
// The screen's context: a value no window's handle takes.
const HDC kScreenDc = reinterpret_cast<HDC>(static_cast<ULONG_PTR>(0x5C5C));
}  // namespace

// A window's context is its own handle, which SelectObject and DrawTextA turn back into the
// window. Null gives the screen context, which matches no window.
HDC WINAPI GetDC(HWND hWnd) {
    return hWnd == nullptr ? kScreenDc : reinterpret_cast<HDC>(hWnd);
}

int WINAPI ReleaseDC(HWND, HDC) {
    return 1;
}

// Gives the same DPI for any context, as set by SetScreenDpi.
int WINAPI GetDeviceCaps(HDC, int index) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    return index == LOGPIXELSX || index == LOGPIXELSY ? d.dpi : 0;
}

// Serves only SPI_GETNONCLIENTMETRICS with an exactly sized record. The rest of the record is
// zeroed, and all five fonts are the same 9-point face.
BOOL WINAPI SystemParametersInfoA(UINT uiAction, UINT, PVOID pvParam, UINT) {
    if (uiAction != SPI_GETNONCLIENTMETRICS || pvParam == nullptr ||
        static_cast<NONCLIENTMETRICSA*>(pvParam)->cbSize != sizeof(NONCLIENTMETRICSA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int dpi = 96;
    {
        Desktop& d = D();
        std::lock_guard<std::mutex> guard(d.lock);
        dpi = d.dpi;
    }
    NONCLIENTMETRICSA* m = static_cast<NONCLIENTMETRICSA*>(pvParam);
    const UINT size = m->cbSize;
    std::memset(m, 0, sizeof(*m));
    m->cbSize = size;
    LOGFONTA font = {};
    // Converts points to pixels, rounded to the nearest: at 96 DPI, 900 / 72 gives 12; at 100 DPI,
    // 936 / 72 gives 13. The value is negative because LOGFONT takes a negative height as the
    // character height.
    font.lfHeight = -(9 * dpi + 36) / 72;  // 9 points
    font.lfWeight = 400;
    std::snprintf(font.lfFaceName, sizeof(font.lfFaceName), "%s", "Segoe UI");
    m->lfCaptionFont = m->lfSmCaptionFont = m->lfMenuFont = m->lfStatusFont = m->lfMessageFont =
        font;
    return TRUE;
}

// Each call gets a new handle, 0x10 above the last, holding its own copy of the description.
HFONT WINAPI CreateFontIndirectA(const LOGFONTA* lplf) {
    if (lplf == nullptr) return nullptr;
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    HFONT font = reinterpret_cast<HFONT>(d.nextFont);
    d.nextFont += 0x10;
    d.fonts[font] = *lplf;
    return font;
}

// Accepts only a font made by CreateFontIndirectA, selected into a window's context. The screen
// context or any other object gives null. Returns the window's previous font, which is null the
// first time.
HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    WindowRec* w = vxsim::Find(d, reinterpret_cast<HWND>(hdc));
    HFONT font = static_cast<HFONT>(h);
    if (w == nullptr || d.fonts.count(font) == 0) return nullptr;
    HFONT old = w->font;
    w->font = font;
    return old;
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    // A window that still has the deleted font selected keeps the handle, and DrawTextA then
    // records a font height of 0.
    return d.fonts.erase(static_cast<HFONT>(ho)) != 0 ? TRUE : FALSE;
}

// ---- painting -----------------------------------------------------------------------------
// A window's device context is its handle in another type: one window, one context.
HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
    // Validates the window at once, which stops its repeated WM_PAINT. The paint rectangle is the
    // whole client area, and fErase reports the pending erase and then clears it. No WM_ERASEBKGND
    // is sent.
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    WindowRec* w = vxsim::Find(d, hWnd);
    if (w == nullptr || lpPaint == nullptr) return nullptr;
    std::memset(lpPaint, 0, sizeof(*lpPaint));
    lpPaint->hdc = reinterpret_cast<HDC>(hWnd);
    lpPaint->fErase = w->erase;
    lpPaint->rcPaint = vxsim::ClientOf(*w);
    w->invalid = false;
    w->erase = false;
    return lpPaint->hdc;
}

BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT*) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    WindowRec* w = vxsim::Find(d, hWnd);
    if (w == nullptr) return FALSE;
    // Counts completed paints, readable through the window's info.
    ++w->info.paints;
    return TRUE;
}

// Records the text as the window's text and appends it to the drawn log on every call. The
// listener hears it only when the text differs from the last one drawn and the window is visible,
// or hidden windows are listened to.
int WINAPI DrawTextA(HDC hdc, LPCSTR lpchText, int cchText, LPRECT lprc, UINT format) {
    if (lpchText == nullptr || lprc == nullptr) return 0;
    HWND hwnd = reinterpret_cast<HWND>(hdc);
    // A negative count reads to the terminator, at most 65536 bytes. A count of 0 or more also
    // stops early at a terminator.
    std::string text = cchText < 0 ? std::string(lpchText, strnlen(lpchText, 65536))
                                   : std::string(lpchText, strnlen(lpchText, cchText));
    std::function<void(HWND, const std::string&)> listener;
    {
        Desktop& d = D();
        std::lock_guard<std::mutex> guard(d.lock);
        WindowRec* w = vxsim::Find(d, hwnd);
        if (w == nullptr) return 0;
        bool changed = !w->drewText || w->info.text != text;
        w->drewText = true;
        w->info.text = text;
        w->info.textFormat = format;
        auto font = d.fonts.find(w->font);
        w->info.fontHeight = font != d.fonts.end() ? font->second.lfHeight : 0;
        d.drawn.push_back({hwnd, text});
        if (changed && (w->info.visible || d.listenHidden)) listener = d.listener;
    }
    // Called after the lock is released, since a listener may call back into the desktop.
    if (listener) listener(hwnd, text);
    return 16;  // one line of the system font
}

// ---- messages -----------------------------------------------------------------------------
BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    // Returns -1 for a null record, FALSE for WM_QUIT and TRUE for anything else; it returns only
    // once it has a message.
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return vxsim::NextMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true) ==
                   vxsim::Got::kQuit
               ? FALSE
               : TRUE;
}

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                         UINT wRemoveMsg) {
    if (lpMsg == nullptr) return FALSE;
    // Returns TRUE for a quit as well. Without PM_REMOVE the quit flag stays set. It never waits.
    return vxsim::NextMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax,
                              (wRemoveMsg & PM_REMOVE) != 0, false) != vxsim::Got::kNothing;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
    // No keyboard here: key-down messages are acknowledged, no characters are made from them.
    return lpMsg != nullptr && (lpMsg->message == WM_KEYDOWN || lpMsg->message == WM_SYSKEYDOWN);
}

// Virtual-key entries match key-down messages and the other entries match character messages. Bit
// 29 of lParam, set when Alt is down, must agree with the entry's FALT. The first matching entry
// wins, and its command is sent, not posted, with high word 1.
int WINAPI TranslateAcceleratorA(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg) {
    if (hWnd == nullptr || hAccTable == nullptr || lpMsg == nullptr) return 0;
    const bool isChar = lpMsg->message == WM_CHAR || lpMsg->message == WM_SYSCHAR;
    const bool isKey = lpMsg->message == WM_KEYDOWN || lpMsg->message == WM_SYSKEYDOWN;
    if (!isChar && !isKey) return 0;
    const bool alt = (lpMsg->lParam & (1L << 29)) != 0;
    // The handle from LoadAcceleratorsA minus kAccelBase gives back the table id.
    ULONG_PTR table = reinterpret_cast<ULONG_PTR>(hAccTable) - vxsim::kAccelBase;
    WORD command = 0;
    bool found = false;
    {
        Desktop& d = D();
        std::lock_guard<std::mutex> guard(d.lock);
        for (const VxAcceleratorResource& a : d.accels) {
            if (a.uTable != table || a.key != lpMsg->wParam) continue;
            if (((a.fVirt & FVIRTKEY) != 0) != isKey) continue;
            if (((a.fVirt & FALT) != 0) != alt) continue;
            command = a.cmd;
            found = true;
            break;
        }
    }
    if (!found) return 0;
    SendMessageA(hWnd, WM_COMMAND, MAKEWPARAM(command, 1), 0);
    return 1;
}

// A WM_TIMER with a callback in lParam goes to that callback, with the tick count as its last
// argument, instead of to the window procedure. A message without a window, such as a thread
// message, is dropped.
LRESULT WINAPI DispatchMessageA(const MSG* lpMsg) {
    if (lpMsg == nullptr) return 0;
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        TIMERPROC proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
        return 0;
    }
    if (lpMsg->hwnd == nullptr) return 0;
    return vxsim::Call(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// Runs synchronously on the calling thread, whatever thread owns the window.
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return vxsim::Call(hWnd, Msg, wParam, lParam);
}

// Queued for the thread that created the window. A null window queues a thread message for the
// caller's own thread.
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Desktop& d = D();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        DWORD thread = GetCurrentThreadId();
        if (hWnd != nullptr) {
            WindowRec* w = vxsim::Find(d, hWnd);
            if (w == nullptr) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return FALSE;
            }
            thread = w->thread;
        }
        d.queues[thread].posted.push_back(vxsim::MakeMsg(hWnd, Msg, wParam, lParam));
    }
    d.wake.notify_all();
    return TRUE;
}

// Sets the flag on the caller's queue only; messages already posted there are still returned
// before the quit.
void WINAPI PostQuitMessage(int nExitCode) {
    Desktop& d = D();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        vxsim::QueueRec& q = d.queues[GetCurrentThreadId()];
        q.quit = true;
        q.quitCode = nExitCode;
    }
    d.wake.notify_all();
}

// WM_PAINT validates the window through BeginPaint and EndPaint, so a window that does not paint
// is not sent WM_PAINT forever. WM_CLOSE destroys the window, and every unlisted message returns
// 0.
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
    switch (Msg) {
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            BeginPaint(hWnd, &ps);
            EndPaint(hWnd, &ps);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_DEVICECHANGE:
            return TRUE;
        default:
            return 0;
    }
}

// ---- timers -------------------------------------------------------------------------------
UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    // The period is clamped between USER_TIMER_MINIMUM and USER_TIMER_MAXIMUM. A window timer runs
    // on the window's thread and is restarted with a fresh due when the same window and id are set
    // again. A thread timer takes the next nextThreadTimer number instead of the given id.
    if (uElapse < USER_TIMER_MINIMUM) uElapse = USER_TIMER_MINIMUM;
    if (uElapse > USER_TIMER_MAXIMUM) uElapse = USER_TIMER_MAXIMUM;
    Desktop& d = D();
    UINT_PTR id = nIDEvent;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        DWORD thread = GetCurrentThreadId();
        if (hWnd != nullptr) {
            WindowRec* w = vxsim::Find(d, hWnd);
            if (w == nullptr) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return 0;
            }
            thread = w->thread;
        } else {
            id = d.nextThreadTimer++;
        }
        vxsim::TimerRec* t = nullptr;
        for (vxsim::TimerRec& existing : d.timers)
            if (existing.hwnd == hWnd && existing.id == id) t = &existing;
        if (t == nullptr) {
            d.timers.push_back(vxsim::TimerRec());
            t = &d.timers.back();
        }
        t->hwnd = hWnd;
        t->id = id;
        t->period = uElapse;
        t->due = GetTickCount() + uElapse;
        t->proc = lpTimerFunc;
        t->thread = thread;
    }
    d.wake.notify_all();
    // A window timer with id 0 is stored under 0 but reported as 1.
    return hWnd != nullptr && id == 0 ? 1 : id;
}

// Window and id must both match; for a thread timer, that id is the one SetTimer returned.
BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    Desktop& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    for (auto it = d.timers.begin(); it != d.timers.end(); ++it) {
        if (it->hwnd == hWnd && it->id == uIDEvent) {
            d.timers.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

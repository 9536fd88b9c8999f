// The simulated machine's desktop (linux builds): the windows programs create, what they paint,
// the user's language, the screen, the events a test or scenario schedules on the machine's
// clock, and the device-change notices sent to top-level windows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {

// ---- windows ------------------------------------------------------------------------------
struct WindowInfo {
    HWND hwnd = nullptr;
    std::string className;
    std::string title;
    DWORD style = 0;
    DWORD exStyle = 0;
    RECT rect = {};  // screen position and size as created
    bool visible = false;
    bool destroyed = false;
    std::string text;     // what its last paint drew (DrawTextA), empty before
    UINT textFormat = 0;  // the DT_* flags of that draw
    int paints = 0;       // completed BeginPaint/EndPaint pairs
    LONG fontHeight = 0;  // lfHeight of the font its last text was drawn with (0: the default)
};

// Every window created since the last Reset, in creation order, destroyed ones included.
std::vector<WindowInfo> Windows();
// The latest window of the class (compared without regard to case), if any.
std::optional<WindowInfo> FindWindowInfo(const std::string& className);

// Every text drawn since the last Reset, in order, with the window that drew it.
struct DrawnText {
    HWND hwnd = nullptr;
    std::string text;
};
std::vector<DrawnText> DrawnTexts();
// Forgets the texts drawn so far (a long run keeps only what it has not checked yet).
void ClearDrawnTexts();

// Called (on the painting thread) whenever a visible window draws a text different from the
// one it showed before: how the linux program shows its status line on a terminal. With
// `bHiddenToo` a hidden window is painted for the listener as well when it is updated (the
// terminal shows what a window kept hidden would show).
void SetDrawnTextListener(std::function<void(HWND, const std::string&)> listener,
                          bool bHiddenToo = false);

// GetSystemMetrics: SM_CXSCREEN/SM_CYSCREEN and the client area of a full-screen window
// (SM_CXFULLSCREEN/SM_CYFULLSCREEN). Start state: 1024 x 768, full-screen client 1024 x 705.
void SetScreen(int cx, int cy, int cxFullScreen, int cyFullScreen);
// The screen's DPI (GetDeviceCaps LOGPIXELSY): 96 in the start state, 192 for a 200 % display.
void SetScreenDpi(int dpi);

// ---- language -----------------------------------------------------------------------------
// The user's language, which LoadStringA follows. Start state (and after Reset): English
// (United States); EnvironmentLanguage() reads LC_ALL, LC_MESSAGES, LANG as a program would
// ("zh..." gives Chinese (Simplified)).
void SetUserLanguage(LANGID language);
LANGID UserLanguage();
LANGID EnvironmentLanguage();

// ---- machine events -----------------------------------------------------------------------
// Runs `action` on the thread that waits in GetMessageA once the machine's clock has advanced
// `afterMilliseconds` from now. Events due at the same moment run in the order scheduled,
// before the timers due then. On the manual clock a waiting GetMessageA advances the clock to
// the next event or timer, so a test's whole run takes no real time.
void ScheduleEvent(DWORD afterMilliseconds, std::function<void()> action);
// Events still waiting.
size_t PendingEvents();

// Sends WM_DEVICECHANGE (event, record) to every top-level window, as the system broadcasts
// volume arrival and removal; returns the number of windows it reached.
int BroadcastDeviceChange(WPARAM event, const DEV_BROADCAST_HDR* pRecord);
// The volume form: DBT_DEVTYP_VOLUME with the drive-letter bits.
int BroadcastVolumeChange(WPARAM event, DWORD unitMask);
// The interface form: DBT_DEVTYP_DEVICEINTERFACE with the class and the device path, sent to the
// windows registered for that class (RegisterDeviceNotificationA, or for every class with
// DEVICE_NOTIFY_ALL_INTERFACE_CLASSES), as the system does; returns how many it reached.
int SendInterfaceChange(WPARAM event, const GUID& interfaceClass, const std::string& path);
// The volume form again, as the system sends it from a thread of its own: to the top-level
// windows that exist now, delivered when their thread next waits for messages (to those still
// there then). Nothing when there is no window.
void PostVolumeChange(WPARAM event, DWORD unitMask);
// Sends WM_DEVICECHANGE (event, record) to one window; its answer (0 for no such window).
LRESULT SendDeviceChange(HWND hwnd, WPARAM event, const DEV_BROADCAST_HDR* pRecord);

// What a GetMessageA that could never return (manual clock, nothing posted, no timer, no
// event) does instead: it ends the loop with WM_QUIT carrying this code and says so on stderr.
constexpr int kStarvedExitCode = -1;

// ---- the program ------------------------------------------------------------------------
// What GetModuleFileNameA(NULL, ...) reports: the real executable (start state), a given path
// (a test's program "installed" in a folder of its own), or a failure with `error`.
void SetProgramPath(const std::string& path);
void FailProgramPath(DWORD error = ERROR_FILE_NOT_FOUND);
void UseRealProgramPath();

namespace desktop {
// True when the program path is given (then *pPath) or made to fail (then *pError non-zero).
bool GivenProgramPath(std::string* pPath, DWORD* pError);
// Back to the start state: no classes, windows, timers, queued messages or events; English;
// the real program path.
void ResetDesktop();
}  // namespace desktop

}  // namespace vxsim

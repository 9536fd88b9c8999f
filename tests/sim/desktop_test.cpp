// The user32 stand-in's windows side on the simulated desktop: message order, timers on the
// manual clock, headless painting, resources by language, accelerators, machine events and
// the program's path.
#include "platform/sim/desktop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "platform/win32.h"

namespace {

// Points at the running fixture's log while a test runs and is null otherwise, so RecordingProc
// records nothing outside a test; SetUp sets it and TearDown clears it.
std::vector<std::string>* g_log = nullptr;
// Text the window paints; SetUp puts it back to "hello" because one test changes it to check a
// repaint with new text.
const char* g_paintText = "hello";

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Creation and final-destruction messages are left out, so each log starts with what arrives
    // after CreateWindowExA, as "msg:wParam" entries such as "15:0" for a paint.
    if (g_log != nullptr && msg != WM_NCCREATE && msg != WM_CREATE && msg != WM_NCDESTROY)
        g_log->push_back(std::to_string(msg) + ":" + std::to_string(wParam));
    // Paints the current text centred in the client area; returning 0 keeps DefWindowProcA out of
    // the paint.
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        RECT rc;
        GetClientRect(hwnd, &rc);
        DrawTextA(hdc, g_paintText, -1, &rc, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Exit code 7 is what tests that destroy a window expect back from Pump.
    if (msg == WM_DESTROY) PostQuitMessage(7);
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log = &m_log;
        g_paintText = "hello";
        // Every test runs on the manual clock, so time moves only as the simulated desktop
        // advances it and timer counts come out exact.
        vxsim::UseManualClock(SYSTEMTIME{2011, 5, 5, 6, 14, 3, 8, 0});
        WNDCLASSEXA wc = {};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = "TestClass";
        ASSERT_NE(0, RegisterClassExA(&wc));
    }
    void TearDown() override { g_log = nullptr; }

    HWND Create(bool show = true) {
        // The class was registered as "TestClass"; the lowercase name still finds it because class
        // names compare without case.
        HWND hwnd = CreateWindowExA(0, "testclass", "Title", WS_OVERLAPPEDWINDOW, 10, 20, 350, 120,
                                    nullptr, nullptr, nullptr, nullptr);
        // Showing the window makes it due a paint, which is why shown windows log a WM_PAINT
        // before anything else.
        if (hwnd != nullptr && show) ShowWindow(hwnd, SW_SHOWNORMAL);
        return hwnd;
    }

    // Pumps until WM_QUIT; its exit code.
    static int Pump() {
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        // GetMessageA returns 0 on WM_QUIT and leaves that message in msg, so its wParam is the
        // exit code.
        return static_cast<int>(msg.wParam);
    }

    std::vector<std::string> m_log;
};

TEST_F(DesktopTest, RegisteringTwiceOrBadClassFails) {
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "TESTCLASS";  // names compare without case
    EXPECT_EQ(0, RegisterClassExA(&wc));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS), GetLastError());
    wc.cbSize = 0;
    EXPECT_EQ(0, RegisterClassExA(&wc));
    EXPECT_EQ(nullptr, CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 1, 1, nullptr, nullptr,
                                       nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS), GetLastError());
}

TEST_F(DesktopTest, PostedMessagesComeBeforeQuitThenPaintThenTimers) {
    HWND hwnd = Create();
    // Timer 5 and the scheduled event are both due at 100 ms.
    SetTimer(hwnd, 5, 100, nullptr);
    vxsim::ScheduleEvent(100, [hwnd] {
        // Due together with the timer: the event runs first.
        PostMessageA(hwnd, WM_USER, 1, 0);
        PostQuitMessage(3);
        PostMessageA(hwnd, WM_USER, 2, 0);
    });
    EXPECT_EQ(3, Pump());
    // WM_USER:2 is logged though it was posted after the quit, because posted messages are taken
    // before WM_QUIT; no WM_TIMER appears because the loop ends on the quit before the timer's
    // turn comes.
    const std::vector<std::string> expected = {
        std::to_string(WM_PAINT) + ":0",  // shown, so painted first
        std::to_string(WM_USER) + ":1", std::to_string(WM_USER) + ":2"};
    EXPECT_EQ(expected, m_log);
}

TEST_F(DesktopTest, ManualClockTimersTickDeterministicallyAndStopWhenKilled) {
    HWND hwnd = Create(false);
    // The 1000 ms timer fires at 1000, 2000 and 3000 before the kill at 3500, so three ticks are
    // counted.
    ASSERT_NE(0u, SetTimer(hwnd, 4096, 1000, nullptr));
    std::vector<DWORD> ticks;
    vxsim::ScheduleEvent(3500, [hwnd] { KillTimer(hwnd, 4096); });
    // Destroying the window posts the quit with code 7, which ends Pump at exactly 10000 ms on the
    // manual clock.
    vxsim::ScheduleEvent(10000, [hwnd] { DestroyWindow(hwnd); });
    const DWORD start = GetTickCount();
    EXPECT_EQ(7, Pump());
    int timers = 0;
    for (const std::string& e : m_log)
        if (e == std::to_string(WM_TIMER) + ":4096") ++timers;
    EXPECT_EQ(3, timers);
    EXPECT_EQ(10000u, GetTickCount() - start);
    // The timer is already killed and its window is gone, so a second kill fails.
    EXPECT_FALSE(KillTimer(hwnd, 4096));
}

TEST_F(DesktopTest, SleepingHandlerDoesNotMakeUpMissedTicks) {
    HWND hwnd = Create(false);
    SetTimer(hwnd, 1, 100, nullptr);
    int ticks = 0;
    vxsim::ScheduleEvent(1050, [hwnd] { DestroyWindow(hwnd); });
    MSG msg;
    // A hand-written loop so the first WM_TIMER can be held up by Sleep before it is dispatched;
    // on the manual clock the Sleep moves time on by 450 ms.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && ++ticks == 1) Sleep(450);  // busy through 4 periods
        DispatchMessageA(&msg);
    }
    // Ticks at 100, then one at 550 for the missed ones, then every 100: 650 ... 1050 (due
    // with the event, which runs first and ends the loop).
    EXPECT_EQ(6, ticks);
}

TEST_F(DesktopTest, NothingLeftToWaitForEndsTheLoopOnTheManualClock) {
    Create(false);
    // No messages, timers or scheduled events are left, so GetMessageA ends the loop with
    // vxsim::kStarvedExitCode as the exit code instead of waiting.
    EXPECT_EQ(vxsim::kStarvedExitCode, Pump());
}

TEST_F(DesktopTest, HiddenWindowsAreNotPaintedAndShownOnesRecordTheirText) {
    std::vector<std::string> heard;
    vxsim::SetDrawnTextListener([&](HWND, const std::string& text) { heard.push_back(text); });
    HWND hidden = Create(false);
    // A hidden window is not painted, so no text is recorded.
    UpdateWindow(hidden);
    EXPECT_TRUE(vxsim::DrawnTexts().empty());

    HWND shown = Create(true);
    // The shown window's first paint records "hello", and the listener hears it.
    UpdateWindow(shown);
    InvalidateRect(shown, nullptr, TRUE);
    UpdateWindow(shown);  // same text again: drawn, but the listener hears changes only
    g_paintText = "world";
    InvalidateRect(shown, nullptr, TRUE);
    UpdateWindow(shown);
    UpdateWindow(shown);  // valid now: no paint
    // The class name is given in another case; the record found counts three paints (the first,
    // the repeated "hello" and "world"), which fits the shown window.
    auto info = vxsim::FindWindowInfo("TESTCLASS");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(3, info->paints);
    EXPECT_EQ("world", info->text);
    EXPECT_EQ((std::vector<std::string>{"hello", "world"}), heard);
    RECT rc;
    ASSERT_TRUE(GetClientRect(shown, &rc));
    EXPECT_EQ(334, rc.right);  // 350 less two 8-pixel borders
    EXPECT_EQ(81, rc.bottom);  // 120 less the borders and the 23-pixel caption
}

TEST_F(DesktopTest, DestroyedWindowsTakeNoMoreMessagesOrTimers) {
    HWND hwnd = Create();
    SetTimer(hwnd, 1, 100, nullptr);
    PostMessageA(hwnd, WM_USER, 0, 0);
    // DestroyWindow sends WM_DESTROY at once, so it is logged before any pumping; the posted
    // WM_USER, the timer and the pending paint go with the window.
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(PostMessageA(hwnd, WM_USER, 0, 0));
    EXPECT_FALSE(DestroyWindow(hwnd));
    EXPECT_EQ(7, Pump());  // only the quit posted by WM_DESTROY is left
    EXPECT_EQ(std::vector<std::string>{std::to_string(WM_DESTROY) + ":0"}, m_log);
}

TEST_F(DesktopTest, VolumeNoticesReachTopLevelWindows) {
    // The window procedure is a lambda without captures so it converts to a function pointer, and
    // it reports through these statics instead.
    static DWORD s_mask = 0;
    static WPARAM s_event = 0;
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_DEVICECHANGE) {
            s_event = w;
            // lParam points at a broadcast header; only volume notices are read further as
            // DEV_BROADCAST_VOLUME.
            const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(l);
            if (hdr->dbch_devicetype == DBT_DEVTYP_VOLUME)
                s_mask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(l)->dbcv_unitmask;
        }
        return DefWindowProcA(h, m, w, l);
    };
    wc.lpszClassName = "Listener";
    ASSERT_NE(0, RegisterClassExA(&wc));
    CreateWindowExA(0, "Listener", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    // Bit 4 of the unit mask is drive E: (bit 0 is A:); the count of 1 matches the single Listener
    // window this test creates.
    EXPECT_EQ(1, vxsim::BroadcastVolumeChange(DBT_DEVICEARRIVAL, 1u << 4));
    EXPECT_EQ(static_cast<WPARAM>(DBT_DEVICEARRIVAL), s_event);
    EXPECT_EQ(1u << 4, s_mask);
}

TEST_F(DesktopTest, StringsFollowTheUserLanguageAndAreCutAtWholeCharacters) {
    static const VxStringResource strings[] = {
        {0x0409, 1, "Send Data: "}, {0x0804, 1, "发送数据: "}, {0x0409, 2, "only English"}};
    VxRegisterResources(strings, 3, nullptr, 0, nullptr, 0);
    char buf[12];
    // "Send Data: " is 11 bytes and fits with its terminator in the 12-byte buffer; the count
    // leaves out the terminator.
    EXPECT_EQ(11, LoadStringA(nullptr, 1, buf, sizeof(buf)));
    EXPECT_STREQ("Send Data: ", buf);
    vxsim::SetUserLanguage(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));
    // 14 bytes in UTF-8 do not fit in 12: whole characters only, never half of one.
    EXPECT_EQ(9, LoadStringA(nullptr, 1, buf, sizeof(buf)));
    // The 9 bytes are three 3-byte characters; a fourth would take bytes 9 to 11 and leave no room
    // for the terminator.
    EXPECT_STREQ("发送数", buf);
    char wide[13];
    EXPECT_EQ(12, LoadStringA(nullptr, 2, wide, sizeof(wide)));  // falls back to English
    EXPECT_STREQ("only English", wide);
    // String 3 exists in no language: 0 comes back and the buffer is emptied.
    EXPECT_EQ(0, LoadStringA(nullptr, 3, buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0, LoadStringA(nullptr, 1, buf, 0));
}

TEST_F(DesktopTest, CharacterAcceleratorsNeedTheirAltKey) {
    // Table 9 holds one entry: Alt with the character '?', sending command 104.
    static const VxAcceleratorResource accels[] = {{9, FALT, '?', 104}};
    VxRegisterResources(nullptr, 0, accels, 1, nullptr, 0);
    HACCEL table = LoadAcceleratorsA(nullptr, MAKEINTRESOURCEA(9));
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(nullptr, LoadAcceleratorsA(nullptr, MAKEINTRESOURCEA(10)));
    HWND hwnd = Create(false);
    MSG plain = {hwnd, WM_CHAR, '?', 0, 0, {0, 0}};
    // Bit 29 of lParam is the context code set while Alt is held, as WM_SYSCHAR carries it.
    MSG alt = {hwnd, WM_SYSCHAR, '?', 1L << 29, 0, {0, 0}};
    EXPECT_EQ(0, TranslateAcceleratorA(hwnd, table, &plain));
    EXPECT_EQ(1, TranslateAcceleratorA(hwnd, table, &alt));
    // Translation sends WM_COMMAND straight to the window procedure; the high word 1 of wParam
    // marks it as coming from an accelerator.
    EXPECT_EQ(std::vector<std::string>{std::to_string(WM_COMMAND) + ":" +
                                       std::to_string(MAKEWPARAM(104, 1))},
              m_log);
}

TEST_F(DesktopTest, ProgramPathCanBeGivenOrMadeToFail) {
    char path[MAX_PATH];
    vxsim::SetProgramPath("/opt/vellumark/vellumark.bin");
    // The count is the given path's 28 characters, without the terminator.
    EXPECT_EQ(28u, GetModuleFileNameA(nullptr, path, sizeof(path)));
    EXPECT_STREQ("/opt/vellumark/vellumark.bin", path);
    vxsim::FailProgramPath();
    EXPECT_EQ(0u, GetModuleFileNameA(nullptr, path, sizeof(path)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    vxsim::UseRealProgramPath();
    // The real executable's path has no known length, so only a nonzero count is checked.
    EXPECT_GT(GetModuleFileNameA(nullptr, path, sizeof(path)), 0u);
}

TEST_F(DesktopTest, MetricsAndLanguageDefaults) {
    EXPECT_EQ(1024, GetSystemMetrics(SM_CXFULLSCREEN));
    EXPECT_EQ(705, GetSystemMetrics(SM_CYFULLSCREEN));
    vxsim::SetScreen(1920, 1080, 1920, 1017);
    // SM_CYFULLSCREEN now comes from SetScreen's fourth argument.
    EXPECT_EQ(1017, GetSystemMetrics(SM_CYFULLSCREEN));
    EXPECT_EQ(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), vxsim::UserLanguage());
    EXPECT_NE(nullptr, LoadCursorA(nullptr, IDC_ARROW));
    EXPECT_NE(nullptr, LoadIconA(nullptr, IDI_APPLICATION));
}

}  // namespace

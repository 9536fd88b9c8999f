// The simulated machine's message boxes and device-notification registrations.
#include "platform/sim/ui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sim/desktop.h"
#include "platform/sim/sim.h"
#include "platform/win32.h"

namespace {

TEST(SimMessageBox, UnscriptedBoxesAnswerWithTheirFirstButton) {
    const struct {
        UINT type;
        int answer;
    } cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_ICONQUESTION, IDOK},
        {MB_ABORTRETRYIGNORE, IDABORT},
        {MB_YESNOCANCEL | MB_DEFBUTTON2, IDYES},
        {MB_YESNO | MB_ICONWARNING, IDYES},
        {MB_RETRYCANCEL, IDRETRY},
        {MB_CANCELTRYCONTINUE, IDCANCEL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer, MessageBoxA(nullptr, "text", "caption", c.type)) << c.type;
    }
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), vxsim::MessageBoxes().size());
}

TEST(SimMessageBox, ScriptedAnswersAreUsedInOrderAndEveryBoxIsRecorded) {
    vxsim::QueueMessageBoxAnswer(IDNO);
    vxsim::QueueMessageBoxAnswer(IDCANCEL);
    HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(IDNO, MessageBoxA(owner, "Update the device?", "Vellumark", MB_YESNO));
    EXPECT_EQ(IDCANCEL, MessageBoxA(nullptr, nullptr, nullptr, MB_OKCANCEL));
    EXPECT_EQ(IDOK, MessageBoxA(nullptr, "done", "Vellumark", MB_OK));  // script used up

    auto boxes = vxsim::MessageBoxes();
    ASSERT_EQ(3u, boxes.size());
    EXPECT_EQ(owner, boxes[0].owner);
    EXPECT_EQ("Update the device?", boxes[0].text);
    EXPECT_EQ("Vellumark", boxes[0].caption);
    EXPECT_EQ(static_cast<UINT>(MB_YESNO), boxes[0].type);
    EXPECT_EQ(IDNO, boxes[0].answer);
    EXPECT_EQ("", boxes[1].text);          // null text: an empty box
    EXPECT_EQ("Error", boxes[1].caption);  // null caption: Windows' default
}

// A box the script keeps open for some ticks: its modal loop delivers the owner's timer ticks
// (and a machine event) meanwhile, the box reads as open to them, and a box opened from inside
// takes the next scripted answer.
struct KeptOpen {
    static int s_ticks;
    static std::vector<bool> s_openAtTick;
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_TIMER) {
            ++s_ticks;
            s_openAtTick.push_back(vxsim::MessageBoxes().at(0).open);
            if (s_ticks == 2) MessageBoxA(hwnd, "inner", "Prompt...", MB_OK);
            return 0;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
};
int KeptOpen::s_ticks = 0;
std::vector<bool> KeptOpen::s_openAtTick;

TEST(SimMessageBox, ScriptedBoxStaysOpenWhileItsThreadTicks) {
    const SYSTEMTIME start = {2011, 5, 5, 6, 14, 3, 8, 0};
    vxsim::UseManualClock(start);
    KeptOpen::s_ticks = 0;
    KeptOpen::s_openAtTick.clear();
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = KeptOpen::Proc;
    wc.lpszClassName = "VX_KEPT_OPEN";
    ASSERT_NE(0, RegisterClassExA(&wc));
    HWND hwnd = CreateWindowExA(0, "VX_KEPT_OPEN", "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hwnd);
    ASSERT_NE(0u, SetTimer(hwnd, 7, 1000, nullptr));
    bool eventRan = false;
    vxsim::ScheduleEvent(1500, [&] { eventRan = true; });

    vxsim::QueueMessageBoxAnswer(IDNO, 3);
    vxsim::QueueMessageBoxAnswer(IDOK);
    const DWORD before = GetTickCount();
    EXPECT_EQ(IDNO, MessageBoxA(hwnd, "Update the device?", "Prompt...", MB_YESNO));
    EXPECT_EQ(3000u, GetTickCount() - before);  // answered with the third tick
    EXPECT_EQ(3, KeptOpen::s_ticks);
    EXPECT_EQ((std::vector<bool>{true, true, true}), KeptOpen::s_openAtTick);
    EXPECT_TRUE(eventRan);

    auto boxes = vxsim::MessageBoxes();
    ASSERT_EQ(2u, boxes.size());
    EXPECT_EQ("Update the device?", boxes[0].text);
    EXPECT_EQ(IDNO, boxes[0].answer);
    EXPECT_FALSE(boxes[0].open);
    EXPECT_EQ("inner", boxes[1].text);
    EXPECT_EQ(IDOK, boxes[1].answer);

    // A quit message ends the wait at once and is left for the caller's loop.
    vxsim::QueueMessageBoxAnswer(IDYES, 5);
    PostQuitMessage(4);
    EXPECT_EQ(IDYES, MessageBoxA(hwnd, "again?", "Prompt...", MB_YESNO));
    EXPECT_EQ(3, KeptOpen::s_ticks);
    MSG msg;
    EXPECT_EQ(FALSE, GetMessageA(&msg, nullptr, 0, 0));
    EXPECT_EQ(4u, msg.wParam);
}

// A box asked on the terminal: stdin on a pseudo-terminal (or /dev/null) whose other end the
// test writes the user's answers to, stderr into a file the test reads back.
class TerminalBox : public ::testing::Test {
protected:
    void SetUp() override {
        m_savedIn = dup(STDIN_FILENO);
        m_savedErr = dup(STDERR_FILENO);
        std::fflush(stderr);
        m_err = std::tmpfile();
        ASSERT_NE(nullptr, m_err);
        dup2(fileno(m_err), STDERR_FILENO);
    }
    void TearDown() override {
        std::fflush(stderr);
        dup2(m_savedIn, STDIN_FILENO);
        dup2(m_savedErr, STDERR_FILENO);
        close(m_savedIn);
        close(m_savedErr);
        if (m_master >= 0) close(m_master);
        if (m_err != nullptr) std::fclose(m_err);
        s_master = -1;
    }

    // stdin becomes a terminal; `typed` is what the user has typed so far.
    void StdinFromTerminal(const std::string& typed = "") {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(0, grantpt(m_master));
        ASSERT_EQ(0, unlockpt(m_master));
        const int slave = open(ptsname(m_master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        dup2(slave, STDIN_FILENO);
        close(slave);
        s_master = m_master;
        Type(typed);
    }
    void StdinFromNowhere() {
        const int null = open("/dev/null", O_RDONLY);
        ASSERT_GE(null, 0);
        dup2(null, STDIN_FILENO);
        close(null);
    }
    static void Type(const std::string& text) {
        if (text.empty()) return;
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(s_master, text.data(), text.size()));
    }
    std::string Printed() {
        std::fflush(stderr);
        std::string out;
        std::rewind(m_err);
        for (int ch; (ch = std::fgetc(m_err)) != EOF;) out.push_back(static_cast<char>(ch));
        return out;
    }

public:
    static int s_master;  // the user's end of the terminal, for a window procedure to type on

protected:
    int m_master = -1;
    int m_savedIn = -1;
    int m_savedErr = -1;
    FILE* m_err = nullptr;
};
int TerminalBox::s_master = -1;

TEST_F(TerminalBox, TheUserAnswersYesNoBoxesWithYOrNAndOkBoxesWithEnter) {
    const struct {
        const char* typed;
        UINT type;
        int answer;
    } cases[] = {
        {"n\n", MB_YESNO | MB_ICONQUESTION, IDNO},
        {"  Yes \n", MB_YESNO, IDYES},
        {"maybe\n\nNO\n", MB_YESNO, IDNO},  // asked again until the answer is y or n
        {"\n", MB_OK | MB_ICONQUESTION, IDOK},
    };
    vxsim::AnswerMessageBoxesOnTerminal(true);
    StdinFromTerminal();
    for (const auto& c : cases) {
        Type(c.typed);
        EXPECT_EQ(c.answer, MessageBoxA(nullptr, "Update the device?", "Prompt...", c.type))
            << c.typed;
    }
    const auto boxes = vxsim::MessageBoxes();
    ASSERT_EQ(4u, boxes.size());
    EXPECT_EQ(IDNO, boxes[0].answer);
    EXPECT_EQ(IDOK, boxes[3].answer);
    const std::string printed = Printed();
    EXPECT_NE(std::string::npos, printed.find("[Prompt...] Update the device?")) << printed;
    EXPECT_NE(std::string::npos, printed.find("[y/n]")) << printed;
    // Each answer it does not take is told what is wanted: "maybe" and the empty line.
    const std::string wanted = "Answer y (yes) or n (no).\n";
    size_t told = 0;
    for (size_t at = printed.find(wanted); at != std::string::npos;
         at = printed.find(wanted, at + 1))
        ++told;
    EXPECT_EQ(2u, told) << printed;
}

TEST_F(TerminalBox, ScriptedAnswersComeFirstAndTheEndOfInputAnswersAQuestionNo) {
    vxsim::AnswerMessageBoxesOnTerminal(true);
    StdinFromTerminal("n\n");
    vxsim::QueueMessageBoxAnswer(IDYES);
    // The script answers; the typed "n" stays for the next box.
    EXPECT_EQ(IDYES, MessageBoxA(nullptr, "first", "Prompt...", MB_YESNO));
    EXPECT_EQ(IDNO, MessageBoxA(nullptr, "second", "Prompt...", MB_YESNO));
    EXPECT_EQ(std::string::npos, Printed().find("first"));
    // Ctrl-D at the prompt: a question nobody answered is answered No (not the first button,
    // Yes), and the terminal is told why; at an OK box, OK.
    Type("\x04");
    EXPECT_EQ(IDNO, MessageBoxA(nullptr, "third", "Prompt...", MB_YESNO));
    std::string printed = Printed();
    EXPECT_NE(std::string::npos,
              printed.find("[Prompt...] third\n[y/n] \n-> No (end of input: a question nobody "
                           "answered is answered No)\n"))
        << printed;
    Type("\x04");
    EXPECT_EQ(IDOK, MessageBoxA(nullptr, "done", "Prompt...", MB_OK));
    printed = Printed();
    EXPECT_NE(std::string::npos,
              printed.find("[Prompt...] done\n[Enter: OK] \n-> OK (end of input: the box's first "
                           "button)\n"))
        << printed;
    // A type the terminal is not asked for is shown and answered with its first button.
    EXPECT_EQ(IDABORT, MessageBoxA(nullptr, "fourth", "Error", MB_ABORTRETRYIGNORE));
    EXPECT_NE(std::string::npos,
              Printed().find("[Error] fourth\n-> Abort (not asked on a terminal: the box's "
                             "first button)\n"));
}

TEST_F(TerminalBox, WithoutATerminalOrWhenNotAllowedTheFirstButtonAnswersAtOnce) {
    // Allowed, but stdin is no terminal (a pipe, a file, a service).
    // Each box is still told, with the answer it took and why, in the strings' language.
    vxsim::AnswerMessageBoxesOnTerminal(true);
    StdinFromNowhere();
    EXPECT_EQ(IDYES, MessageBoxA(nullptr, "Update the device?", "Prompt...", MB_YESNO));
    EXPECT_EQ(IDOK, MessageBoxA(nullptr, "Update finished!", "Prompt...", MB_OK));
    vxsim::SetUserLanguage(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));
    EXPECT_EQ(IDRETRY, MessageBoxA(nullptr, "设备未连接", "提示...", MB_RETRYCANCEL));
    EXPECT_EQ(
        "\n[Prompt...] Update the device?\n"
        "-> Yes (stdin is not a terminal: the box's first button)\n"
        "\n[Prompt...] Update finished!\n"
        "-> OK (stdin is not a terminal: the box's first button)\n"
        "\n[提示...] 设备未连接\n"
        "-> 重试 (标准输入不是终端：取第一个按钮)\n",
        Printed());
    // A terminal, but not allowed (the start state: tests never wait for a person): silent.
    const size_t before = Printed().size();
    vxsim::AnswerMessageBoxesOnTerminal(false);
    StdinFromTerminal("n\n");
    EXPECT_EQ(IDYES, MessageBoxA(nullptr, "Update the device?", "Prompt...", MB_YESNO));
    EXPECT_EQ(before, Printed().size());
    EXPECT_EQ(4u, vxsim::MessageBoxes().size());
}

// A box's modal loop keeps the thread's timers running: here the user "answers" from a tick.
LRESULT CALLBACK AnsweringWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER) {
        KillTimer(hwnd, wParam);
        if (TerminalBox::s_master >= 0) {
            const char answer[] = "n\n";
            EXPECT_EQ(2, write(TerminalBox::s_master, answer, 2));
        }
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

TEST_F(TerminalBox, TimersKeepTickingWhileTheBoxWaits) {
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = AnsweringWindowProc;
    wc.lpszClassName = "VX_ANSWERING";
    ASSERT_NE(0, RegisterClassExA(&wc));
    HWND hwnd = CreateWindowExA(0, "VX_ANSWERING", "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hwnd);
    ASSERT_NE(0u, SetTimer(hwnd, 7, 20, nullptr));
    vxsim::AnswerMessageBoxesOnTerminal(true);
    StdinFromTerminal();
    EXPECT_EQ(IDNO, MessageBoxA(hwnd, "Update the device?", "Prompt...", MB_YESNO));
}

// The program quitting from a tick while a box waits on the terminal (a second box's OK posts
// quit): the waiting box closes with its first button, says why, and the quit goes on.
LRESULT CALLBACK QuittingWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER) {
        KillTimer(hwnd, wParam);
        PostQuitMessage(18);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

TEST_F(TerminalBox, AQuitWhileTheBoxWaitsClosesItWithItsFirstButton) {
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = QuittingWindowProc;
    wc.lpszClassName = "VX_QUITTING";
    ASSERT_NE(0, RegisterClassExA(&wc));
    HWND hwnd = CreateWindowExA(0, "VX_QUITTING", "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hwnd);
    ASSERT_NE(0u, SetTimer(hwnd, 7, 20, nullptr));
    vxsim::AnswerMessageBoxesOnTerminal(true);
    StdinFromTerminal();
    EXPECT_EQ(IDYES, MessageBoxA(hwnd, "Update the device?", "Prompt...", MB_YESNO));
    EXPECT_NE(std::string::npos,
              Printed().find("-> Yes (the program is quitting: the box's first button)\n"));
    MSG msg = {};
    EXPECT_EQ(0, GetMessageA(&msg, nullptr, 0, 0));  // the quit message, posted again
    EXPECT_EQ(18u, msg.wParam);
}

DEV_BROADCAST_DEVICEINTERFACE_A InterfaceFilter(const GUID& guid) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = guid;
    return filter;
}

TEST(SimDeviceNotification, RegistrationsAreRecordedAndUnregisteredOnce) {
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5678));
    DEV_BROADCAST_DEVICEINTERFACE_A filter = InterfaceFilter(GUID_DEVINTERFACE_HID);
    HDEVNOTIFY first = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    HDEVNOTIFY second = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);

    EXPECT_TRUE(UnregisterDeviceNotification(first));
    SetLastError(0);
    EXPECT_FALSE(UnregisterDeviceNotification(first));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    auto active = vxsim::ActiveDeviceNotifications();
    ASSERT_EQ(1u, active.size());
    EXPECT_EQ(second, active[0].handle);
    EXPECT_EQ(static_cast<HANDLE>(window), active[0].recipient);
    EXPECT_EQ(32u, active[0].filterSize);
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE), active[0].deviceType);
    EXPECT_TRUE(IsEqualGUID(GUID_DEVINTERFACE_HID, active[0].classGuid));
    EXPECT_EQ(2u, vxsim::DeviceNotifications().size());
}

TEST(SimDeviceNotification, BadRequestsAndArmedFaultsFail) {
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5678));
    DEV_BROADCAST_DEVICEINTERFACE_A filter = InterfaceFilter(GUID_DEVINTERFACE_HID);
    SetLastError(0);
    EXPECT_EQ(nullptr, RegisterDeviceNotificationA(window, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    DEV_BROADCAST_DEVICEINTERFACE_A shortFilter = filter;
    shortFilter.dbcc_size = 8;
    EXPECT_EQ(nullptr, RegisterDeviceNotificationA(window, &shortFilter, 0));
    EXPECT_EQ(nullptr, RegisterDeviceNotificationA(nullptr, &filter, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());

    vxsim::FailDeviceNotificationRegistration(ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_EQ(nullptr, RegisterDeviceNotificationA(window, &filter, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    EXPECT_NE(nullptr, RegisterDeviceNotificationA(window, &filter, 0));  // one only
    EXPECT_EQ(1u, vxsim::DeviceNotifications().size());
}

}  // namespace

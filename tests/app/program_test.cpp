// The program's real entry point on the simulated machine: manual clock (the first tick reads
// 2011-05-06 14:03:09), scripted message boxes, gadgets plugged and unplugged on the clock.
// Assertions are on what the window drew, the message boxes, the exit code and the 16-byte
// commands the gadgets received.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vellumark.h"
#include "platform/sim/desktop.h"
#include "platform/sim/endpoint.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"
#include "platform/sim/ui.h"
#include "platform/sim/volume.h"

namespace fs = std::filesystem;

namespace {

// Start of the manual clock: one second before the first tick.
constexpr SYSTEMTIME kStart = {2011, 5, 5, 6, 14, 3, 8, 0};
const std::vector<BYTE> kFirstCdb = {0xF0, 0xFF, 0x01, 0x07, 0xDB, 0x05, 0x06, 0x0E,
                                     0x03, 0x09, 0x00, 0x00, 0x00, 0x00, 'Q',  'X'};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        vxsim::UseManualClock(kStart);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() / (std::string("vx-app-") + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // The program "installed" in a folder of its own, its .ini beside it.
        vxsim::SetProgramPath((m_dir / "vellumark.bin").string());
        m_hc = vxsim::AddHostController();
    }
    void TearDown() override {
        g_UsbDeviceConnection.Close();  // the "Update finished!" path leaves it to process exit
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    void WriteIni(const std::string& text) {
        std::ofstream(m_dir / "vellumark.ini", std::ios::binary) << text;
    }

    vxsim::StorageDevice AddGadget(int port, const std::string& serial, bool hasClock = true) {
        vxsim::StorageSpec spec;
        spec.serial = serial;
        spec.hasClock = hasClock;
        return vxsim::AddStorageDevice(m_hc.rootHub, port, spec);
    }

    static HWND MainWindow() { return FindWindowA("VELLUMARK", "Vellumark"); }

    // Closes the window as another program could (command 105): the loop ends with code 0.
    static void CloseAt(DWORD ms) {
        vxsim::ScheduleEvent(ms, [] { PostMessageA(MainWindow(), WM_COMMAND, 105, 0); });
    }

    static int Run(int nShow = SW_SHOWNORMAL) {
        return WinMain(reinterpret_cast<HINSTANCE>(0x400000), nullptr, const_cast<char*>(""),
                       nShow);
    }

    static std::vector<std::string> Drawn() {
        std::vector<std::string> texts;
        for (const vxsim::DrawnText& d : vxsim::DrawnTexts()) texts.push_back(d.text);
        return texts;
    }

    // The vendor commands (F0 ...) the gadget received, as 16-byte blocks.
    static std::vector<std::vector<BYTE>> VendorCdbs(const vxsim::StorageDevice& dev) {
        std::vector<std::vector<BYTE>> cdbs;
        for (const vxsim::ScsiRequest& r : dev.target->Requests())
            if (!r.cdb.empty() && r.cdb[0] == 0xF0) cdbs.push_back(r.cdb);
        return cdbs;
    }

    fs::path m_dir;
    vxsim::HostController m_hc;
};

TEST_F(ProgramTest, WindowIsCentredTitledAndShowsEachSendAndTheGadgetClock) {
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    CloseAt(3500);
    EXPECT_EQ(0, Run());

    auto window = vxsim::FindWindowInfo("VELLUMARK");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ("Vellumark", window->title);
    EXPECT_EQ(static_cast<DWORD>(WS_OVERLAPPEDWINDOW), window->style);
    // Full-screen client 1024 x 705: ((1024 - 350) / 2, (705 - 120) / 2).
    EXPECT_EQ(337, window->rect.left);
    EXPECT_EQ(292, window->rect.top);
    EXPECT_EQ(350, window->rect.right - window->rect.left);
    EXPECT_EQ(120, window->rect.bottom - window->rect.top);
    EXPECT_EQ(static_cast<UINT>(DT_SINGLELINE | DT_VCENTER | DT_CENTER), window->textFormat);
    EXPECT_TRUE(window->destroyed);

    const std::vector<std::string> drawn = Drawn();
    ASSERT_GE(drawn.size(), 4u);
    EXPECT_EQ("Device not connected", drawn.front());
    EXPECT_EQ("Send Data: 2011 05 06 14 03 09, Succeed", drawn[1]);
    EXPECT_EQ("Send Data: 2011 05 06 14 03 11, Succeed", drawn.back());

    const auto cdbs = VendorCdbs(dev);
    ASSERT_EQ(3u, cdbs.size());
    EXPECT_EQ(kFirstCdb, cdbs[0]);
    for (const vxsim::ScsiRequest& r : dev.target->Requests()) {
        if (r.cdb.empty() || r.cdb[0] != 0xF0) continue;
        EXPECT_EQ(16, r.cdbLength);
        EXPECT_EQ(0u, r.dataTransferLength);
        EXPECT_EQ(10u, r.timeOutValue);
    }
    auto clock = dev.target->Clock();
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(11, clock->wSecond);
    EXPECT_TRUE(vxsim::MessageBoxes().empty());
}

// The program is per-monitor DPI aware, so Windows leaves the scaling to it: 350 x 120 at 96 DPI,
// 700 x 240 on a 200 % display, centred either way, the status line in the system's message font
// (9 points: 12 pixels at 96 DPI, 24 at 192). Moved to a monitor of another DPI (WM_DPICHANGED),
// the window takes the place and size Windows suggests and the font follows (18 at 144 DPI).
TEST_F(ProgramTest, WindowAndFontFollowTheMonitorsDpi) {
    struct Case {
        int dpi;
        RECT rect;
        LONG fontHeight;
    };
    for (const Case& c :
         {Case{96, {337, 292, 687, 412}, -12}, Case{192, {162, 232, 862, 472}, -24}}) {
        SCOPED_TRACE(c.dpi);
        vxsim::Reset();
        SetUp();
        vxsim::SetScreenDpi(c.dpi);
        WriteIni("[AppConfig]\nPromptUpdate=0\n");
        std::optional<vxsim::WindowInfo> before, after;
        vxsim::ScheduleEvent(500, [&] {
            before = vxsim::FindWindowInfo("VELLUMARK");
            RECT suggested = {10, 20, 535, 200};
            SendMessageA(MainWindow(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                         reinterpret_cast<LPARAM>(&suggested));
        });
        vxsim::ScheduleEvent(600, [&] { after = vxsim::FindWindowInfo("VELLUMARK"); });
        CloseAt(700);
        EXPECT_EQ(0, Run());
        ASSERT_TRUE(before.has_value());
        EXPECT_EQ(c.rect.left, before->rect.left);
        EXPECT_EQ(c.rect.top, before->rect.top);
        EXPECT_EQ(c.rect.right, before->rect.right);
        EXPECT_EQ(c.rect.bottom, before->rect.bottom);
        EXPECT_EQ(c.fontHeight, before->fontHeight);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(10, after->rect.left);
        EXPECT_EQ(20, after->rect.top);
        EXPECT_EQ(535, after->rect.right);
        EXPECT_EQ(200, after->rect.bottom);
        EXPECT_EQ(-18, after->fontHeight);
        EXPECT_EQ("Device not connected", after->text);
    }
}

TEST_F(ProgramTest, NoDeviceShowsNotConnectedFromTheFirstPaintInEitherLanguage) {
    struct Case {
        LANGID language;
        const char* text;
    };
    for (const Case& c : {Case{0x0409, "Device not connected"}, Case{0x0804, "设备未连接"}}) {
        vxsim::desktop::ResetDesktop();
        vxsim::SetProgramPath((m_dir / "vellumark.bin").string());
        vxsim::SetUserLanguage(c.language);
        WriteIni("[AppConfig]\nPromptUpdate=0\n");
        CloseAt(2500);
        EXPECT_EQ(0, Run());
        const std::vector<std::string> drawn = Drawn();
        ASSERT_GE(drawn.size(), 3u) << c.text;  // the first paint, then one per tick
        for (const std::string& t : drawn) EXPECT_EQ(c.text, t);
        EXPECT_EQ(0, GetConnectedFlag());
    }
}

// A process that may not open the gadget (run without administrator rights, or a policy refuses
// it): the window says so instead of "Device not connected", in either language, and nothing
// reaches the gadget.
TEST_F(ProgramTest, GadgetThatMayNotBeOpenedIsShownAsNeedingAdministratorRights) {
    struct Case {
        LANGID language;
        const char* text;
    };
    for (const Case& c : {Case{0x0409, "No access to the device: admin rights or a policy"},
                          Case{0x0804, "无权访问设备：需管理员权限或受策略限制"}}) {
        vxsim::Reset();
        SetUp();
        vxsim::SetUserLanguage(c.language);
        WriteIni("[AppConfig]\nPromptUpdate=0\n");
        vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
        vxsim::SetProcessElevated(false);
        CloseAt(2500);
        EXPECT_EQ(0, Run());
        const std::vector<std::string> drawn = Drawn();
        ASSERT_EQ(3u, drawn.size()) << c.text;  // the first paint, then one per tick
        EXPECT_NE(c.text, drawn[0]);            // nothing was tried before the first tick
        EXPECT_EQ(c.text, drawn[1]);
        EXPECT_EQ(c.text, drawn[2]);
        EXPECT_TRUE(dev.target->Requests().empty());
        EXPECT_EQ(0, GetConnectedFlag());
    }
    // Someone else's stick refused all the same is no reason to tell the user anything.
    vxsim::Reset();
    SetUp();
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    vxsim::StorageSpec stick;
    stick.vendor = "SANDISK";
    stick.product = "CRUZER BLADE";
    stick.marker = "";
    vxsim::AddStorageDevice(m_hc.rootHub, 3, stick);
    vxsim::SetProcessElevated(false);
    CloseAt(1500);
    EXPECT_EQ(0, Run());
    EXPECT_EQ((std::vector<std::string>{"Device not connected", "Device not connected"}), Drawn());
}

// Every text of both string tables reaches the screen whole: the linux build's ANSI code page
// is UTF-8, where a Chinese character takes three bytes.
TEST_F(ProgramTest, EveryTextComesOutWholeInEitherLanguage) {
    struct Texts {
        LANGID language;
        const char* notConnected;
        const char* sendData;
        const char* succeed;
        const char* failed;
        const char* question;
        const char* finished;
        const char* caption;
    };
    const Texts languages[] = {
        {0x0409, "Device not connected", "Send Data: ", "Succeed", "Failed",
         "Do you want this products updating Date&Time with PC?", "Update finished!", "Prompt..."},
        {0x0804, "设备未连接", "发送数据: ", "成功", "失败",
         "您要将本产品的时间更新为电脑的时间吗？", "更新完成！", "提示..."},
    };
    for (const Texts& t : languages) {
        for (bool hasClock : {true, false}) {
            vxsim::Reset();
            SetUp();
            vxsim::SetUserLanguage(t.language);
            WriteIni("[AppConfig]\nPromptUpdate=1\n");
            AddGadget(2, "VX0000000001", hasClock);
            EXPECT_EQ(18, Run());

            const std::string word = hasClock ? t.succeed : t.failed;
            const std::vector<std::string> drawn = Drawn();
            ASSERT_EQ(2u, drawn.size()) << t.caption;
            EXPECT_EQ(t.notConnected, drawn[0]);
            EXPECT_EQ(std::string(t.sendData) + "2011 05 06 14 03 09, " + word, drawn[1]);
            const auto boxes = vxsim::MessageBoxes();
            ASSERT_EQ(2u, boxes.size()) << t.caption;
            EXPECT_EQ(t.question, boxes[0].text);
            EXPECT_EQ(t.finished, boxes[1].text);
            EXPECT_EQ(t.caption, boxes[0].caption);
            EXPECT_EQ(t.caption, boxes[1].caption);
            auto window = vxsim::FindWindowInfo("VELLUMARK");
            ASSERT_TRUE(window.has_value());
            EXPECT_EQ("Vellumark", window->title);
            g_UsbDeviceConnection.Close();
        }
    }
}

TEST_F(ProgramTest, PromptUpdateTwoAsksButNeverQuitsAfterSending) {
    WriteIni("[AppConfig]\nPromptUpdate=2\n");
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    CloseAt(3500);
    EXPECT_EQ(0, Run());

    const auto boxes = vxsim::MessageBoxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Do you want this products updating Date&Time with PC?", boxes[0].text);
    EXPECT_EQ("Prompt...", boxes[0].caption);
    EXPECT_EQ(static_cast<UINT>(MB_YESNO | MB_ICONQUESTION), boxes[0].type);
    auto window = vxsim::FindWindowInfo("VELLUMARK");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->hwnd, boxes[0].owner);  // owned by the main window
    EXPECT_EQ(3u, VendorCdbs(dev).size());
}

TEST_F(ProgramTest, PromptUpdateOneQuitsWithEighteenAfterTheFirstSendWhateverItsResult) {
    for (bool hasClock : {true, false}) {
        vxsim::Reset();
        SetUp();
        WriteIni("[AppConfig]\nPromptUpdate=1\n");
        vxsim::StorageDevice dev = AddGadget(2, "VX0000000001", hasClock);
        CloseAt(10000);  // not reached
        EXPECT_EQ(18, Run());

        const std::string word = hasClock ? "Succeed" : "Failed";
        EXPECT_EQ("Send Data: 2011 05 06 14 03 09, " + word, Drawn().back());
        const auto boxes = vxsim::MessageBoxes();
        ASSERT_EQ(2u, boxes.size()) << word;
        EXPECT_EQ("Update finished!", boxes[1].text);
        EXPECT_EQ("Prompt...", boxes[1].caption);
        EXPECT_EQ(static_cast<UINT>(MB_OK | MB_ICONQUESTION), boxes[1].type);
        EXPECT_EQ(MainWindow(), boxes[1].owner);
        // The gadget without a clock got the same command and refused it (three attempts are
        // for transport failures, not for a refusal).
        const auto cdbs = VendorCdbs(dev);
        ASSERT_FALSE(cdbs.empty());
        EXPECT_EQ(kFirstCdb, cdbs[0]);
        g_UsbDeviceConnection.Close();
    }
}

TEST_F(ProgramTest, DecliningTheStartUpQuestionEndsWithOneBeforeAnySend) {
    WriteIni("[AppConfig]\nPromptUpdate=1\n");
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    vxsim::QueueMessageBoxAnswer(IDNO);
    EXPECT_EQ(1, Run());
    EXPECT_TRUE(VendorCdbs(dev).empty());
    ASSERT_EQ(1u, vxsim::MessageBoxes().size());
    // The window and its timer were set up before the question.
    auto window = vxsim::FindWindowInfo("VELLUMARK");
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(window->destroyed);
}

// The boxes answered at once and after the user read them for a while (the timer ticking
// meanwhile): nothing reaches the gadget before the start-up question is answered Yes, and once
// "Update finished!" is shown no further tick sends or opens a box.
TEST_F(ProgramTest, NothingIsWrittenBeforeYesAndNothingAfterTheUpdateMessage) {
    struct Case {
        const char* name;
        int promptUpdate;
        int questionTicks;  // ticks the start-up question stays open
        int answer;
        int finishedTicks;  // ticks "Update finished!" stays open
        int exitCode;
        size_t boxes;
        int firstSecond;  // second of the first date-time command; -1: none at all
        size_t sends;
    };
    const Case cases[] = {
        {"Yes at once", 1, 0, IDYES, 0, 18, 2, 9, 1},
        {"Yes after three ticks", 1, 3, IDYES, 0, 18, 2, 12, 1},
        {"Yes after three ticks, OK after three", 1, 3, IDYES, 3, 18, 2, 12, 1},
        {"Yes at once, OK after three", 1, 0, IDYES, 3, 18, 2, 9, 1},
        {"No after three ticks", 1, 3, IDNO, 0, 1, 1, -1, 0},
        // PromptUpdate 2: no message after the update; the window is closed after 5.5 s.
        {"ask only, Yes after three ticks", 2, 3, IDYES, 0, 0, 1, 12, 2},
    };
    for (const Case& c : cases) {
        vxsim::Reset();
        SetUp();
        WriteIni("[AppConfig]\nPromptUpdate=" + std::to_string(c.promptUpdate) + "\n");
        vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
        vxsim::QueueMessageBoxAnswer(c.answer, c.questionTicks);
        vxsim::QueueMessageBoxAnswer(IDOK, c.finishedTicks);
        if (c.promptUpdate == 2) CloseAt(5500);
        EXPECT_EQ(c.exitCode, Run()) << c.name;

        const auto boxes = vxsim::MessageBoxes();
        EXPECT_EQ(c.boxes, boxes.size()) << c.name;
        const auto cdbs = VendorCdbs(dev);
        EXPECT_EQ(c.sends, cdbs.size()) << c.name;
        if (c.firstSecond < 0) {
            // Not even looked for: a tick during the question does nothing.
            EXPECT_TRUE(dev.target->Requests().empty()) << c.name;
        } else if (!cdbs.empty()) {
            EXPECT_EQ(c.firstSecond, cdbs[0][9]) << c.name;
        }
        g_UsbDeviceConnection.Close();
    }
}

// A gadget plugged in while the start-up question is open: its volume's arrival (and a removal)
// waits for the answer like the ticks do, so nothing, not even an INQUIRY, reaches it before Yes;
// the first tick after Yes connects.
TEST_F(ProgramTest, VolumeNoticesWhileTheQuestionIsOpenWaitForTheAnswer) {
    WriteIni("[AppConfig]\nPromptUpdate=2\n");
    vxsim::StorageSpec spec;
    spec.serial = "VX0000000001";
    spec.driveLetter = 'E';
    vxsim::StorageDevice dev;
    size_t requestsDuringQuestion = 99;
    int flagDuringQuestion = -1;
    vxsim::ScheduleEvent(1500, [&] { dev = vxsim::AddStorageDevice(m_hc.rootHub, 2, spec); });
    vxsim::ScheduleEvent(1700, [&] {
        vxsim::BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, 1u << 5);  // another volume
    });
    vxsim::ScheduleEvent(2500, [&] {
        requestsDuringQuestion = dev.target->Requests().size();
        flagDuringQuestion = GetConnectedFlag();
    });
    vxsim::QueueMessageBoxAnswer(IDYES, 3);  // answered after the tick at 3 s
    CloseAt(4500);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(0u, requestsDuringQuestion);
    EXPECT_EQ(0, flagDuringQuestion);
    const auto cdbs = VendorCdbs(dev);
    ASSERT_EQ(1u, cdbs.size());  // 4 s
    EXPECT_EQ(12, cdbs[0][9]);   // 14:03:12
}

TEST_F(ProgramTest, ShowZeroKeepsTheWindowHiddenAndStillUpdatesTheGadget) {
    WriteIni("[AppConfig]\nShow=0\nPromptUpdate=0\nSendDateTimeCycle=300\n");
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    CloseAt(1000);
    EXPECT_EQ(0, Run());
    auto window = vxsim::FindWindowInfo("VELLUMARK");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(0, window->paints);
    EXPECT_TRUE(Drawn().empty());
    // 300 ms period: the tick at 300 (14:03:08.3) sets the gadget on the next boundary, second
    // 9; the ticks at 600 and 900 fall in the same second (a gadget is set on a boundary, at
    // most once a second).
    const auto cdbs = VendorCdbs(dev);
    ASSERT_EQ(1u, cdbs.size());
    EXPECT_EQ(0x09, cdbs[0][9]);
    const auto commands = dev.target->ClockCommands();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(0, commands[0].PhaseError());
}

TEST_F(ProgramTest, ConfigurationMissingGarbledOrUnreachable) {
    struct Case {
        const char* name;
        const char* ini;  // null: no file
        bool pathFails;
        int exitCode;
        size_t boxes;
        bool painted;
    };
    const Case cases[] = {
        {"missing file: defaults, shown, no question", nullptr, false, 0, 0, true},
        {"garbled file: defaults", "\x01\xff[AppConfig\nShow\n=7\nPromptUpdate=x1\n[[]]\n", false,
         0, 0, true},
        {"wrong section: defaults", "[Other]\nPromptUpdate=1\nShow=0\n", false, 0, 0, true},
        {"no program path: hidden, asks, quits after the update", nullptr, true, 18, 2, false},
    };
    for (const Case& c : cases) {
        vxsim::Reset();
        SetUp();
        if (c.ini != nullptr) WriteIni(c.ini);
        if (c.pathFails) vxsim::FailProgramPath();
        vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
        CloseAt(2500);
        EXPECT_EQ(c.exitCode, Run()) << c.name;
        EXPECT_EQ(c.boxes, vxsim::MessageBoxes().size()) << c.name;
        EXPECT_EQ(c.painted, !Drawn().empty()) << c.name;
        // Default period 1000 ms and the default filters found the gadget.
        ASSERT_FALSE(VendorCdbs(dev).empty()) << c.name;
        EXPECT_EQ(kFirstCdb, VendorCdbs(dev)[0]) << c.name;
        g_UsbDeviceConnection.Close();
    }
}

// The program's notices to its user (debugger output; stderr on linux).
std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (const std::string& line : vxsim::DebugOutput())
        if (line.compare(0, 11, "vellumark: ") == 0) out.push_back(line);
    return out;
}

// SendDateTimeCycle: a period no one can mean (0 or less, not a number, more than a day) gives
// the default 1000 ms and a notice that names the value and the file, instead of a 10 ms timer
// (about a hundred commands a second) or one that wraps to weeks (nothing ever sent).
TEST_F(ProgramTest, PeriodNoOneCanMeanFallsBackToTheDefaultAndSaysSo) {
    struct Case {
        const char* value;  // null: no key
        size_t sends;       // in 2.5 s
        bool told;
    };
    const Case cases[] = {
        // 300 ms: ticks in every second, a gadget set on each boundary (1000 and 2000 ms).
        {nullptr, 2, false},       {"1000", 2, false},      {"300", 2, false},
        {"86400000", 0, false},    {"0", 2, true},          {"-5", 2, true},
        {"abc", 2, true},          {"10ms", 2, true},       {"86400001", 2, true},
        {"999999999999", 2, true}, {"4294967296", 2, true}, {"", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(no key)");
        vxsim::Reset();
        SetUp();
        WriteIni(std::string("[AppConfig]\nPromptUpdate=0\n") +
                 (c.value != nullptr ? std::string("SendDateTimeCycle=") + c.value + "\n" : ""));
        vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
        CloseAt(2500);
        EXPECT_EQ(0, Run());
        EXPECT_EQ(c.sends, VendorCdbs(dev).size());
        const std::vector<std::string> notices = Notices();
        ASSERT_EQ(c.told ? 1u : 0u, notices.size());
        if (c.told) {
            EXPECT_NE(std::string::npos,
                      notices[0].find(std::string("SendDateTimeCycle=") + c.value + " in " +
                                      (m_dir / "vellumark.ini").string()))
                << notices[0];
            EXPECT_NE(std::string::npos, notices[0].find("1000 is used")) << notices[0];
        }
        g_UsbDeviceConnection.Close();
    }
}

// A configuration that is not read keeps the built-in settings, and the user is told once which
// file was looked for and why. A pipe or a device in its place is not opened (reading one waits
// for a writer that never comes).
TEST_F(ProgramTest, ConfigurationNotReadIsToldWithTheFileAndTheReason) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& ini)> make;
        const char* why;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "there is no such file"},
        {"a folder", [](const fs::path& ini) { fs::create_directory(ini); }, "it is a folder"},
        {"a FIFO", [](const fs::path& ini) { ASSERT_EQ(0, mkfifo(ini.c_str(), 0600)); },
         "it is not a file (a pipe or a device)"},
        {"a device", [](const fs::path& ini) { fs::create_symlink("/dev/zero", ini); },
         "it is not a file (a pipe or a device)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxsim::Reset();
        SetUp();
        const fs::path ini = m_dir / "vellumark.ini";
        c.make(ini);
        vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
        CloseAt(1500);
        EXPECT_EQ(0, Run());  // no question: the defaults
        EXPECT_TRUE(vxsim::MessageBoxes().empty());
        EXPECT_FALSE(Drawn().empty());  // shown
        EXPECT_EQ(1u, VendorCdbs(dev).size());
        const std::vector<std::string> notices = Notices();
        ASSERT_EQ(1u, notices.size());
        EXPECT_EQ("vellumark: the configuration " + ini.string() + " is not read: " + c.why +
                      "; the defaults apply (Show=1, SendDateTimeCycle=1000, PromptUpdate=0, "
                      "VID=ZEPHARO, PID=USB-MSDC_DISK_A)\n",
                  notices[0]);
        g_UsbDeviceConnection.Close();
    }

    // The program's path too long to name its .ini (260 characters or more), or not to be had:
    // hidden, asks, quits after the update, and says why.
    for (bool tooLong : {true, false}) {
        SCOPED_TRACE(tooLong ? "path of 300 characters" : "no path");
        vxsim::Reset();
        SetUp();
        if (tooLong)
            vxsim::SetProgramPath("/" + std::string(290, 'd') + "/vellumark.bin");
        else
            vxsim::FailProgramPath();
        AddGadget(2, "VX0000000001");
        EXPECT_EQ(18, Run());
        EXPECT_TRUE(Drawn().empty());
        const std::vector<std::string> notices = Notices();
        ASSERT_EQ(1u, notices.size());
        EXPECT_NE(std::string::npos,
                  notices[0].find(tooLong ? "the program's path is 260 characters or longer"
                                          : "the program's own path cannot be had (error 2)"))
            << notices[0];
        g_UsbDeviceConnection.Close();
    }
}

TEST_F(ProgramTest, ForeignTimersAndNonVolumeNoticesChangeNothing) {
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    vxsim::ScheduleEvent(500, [] {
        HWND hwnd = MainWindow();
        SendMessageA(hwnd, WM_TIMER, 4097, 0);
        SendMessageA(hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);  // no record at all
        for (DWORD type : {DWORD(DBT_DEVTYP_PORT), DWORD(DBT_DEVTYP_DEVICEINTERFACE)}) {
            DEV_BROADCAST_HDR header = {sizeof(header), type, 0};
            SendMessageA(hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                         reinterpret_cast<LPARAM>(&header));
            SendMessageA(hwnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                         reinterpret_cast<LPARAM>(&header));
        }
        // A volume event other than arrival and removal.
        DEV_BROADCAST_VOLUME volume = {sizeof(volume), DBT_DEVTYP_VOLUME, 0, 1u << 4, 0};
        SendMessageA(hwnd, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE,
                     reinterpret_cast<LPARAM>(&volume));
    });
    std::vector<vxsim::ScsiRequest> before;
    std::vector<std::string> drawnBefore;
    int flag = -1;
    vxsim::ScheduleEvent(600, [&] {
        before = dev.target->Requests();
        drawnBefore = Drawn();
        flag = GetConnectedFlag();
    });
    CloseAt(700);
    EXPECT_EQ(0, Run());
    EXPECT_TRUE(before.empty());  // nothing reached the gadget
    EXPECT_EQ(std::vector<std::string>{"Device not connected"}, drawnBefore);
    EXPECT_EQ(0, flag);
}

// Events that carry no record: whatever lParam holds is not read (here it points at a page the
// process may not read, so a read would end the test).
TEST_F(ProgramTest, DeviceChangeEventsWithoutARecordAreNotRead) {
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    const long page = sysconf(_SC_PAGESIZE);
    void* unreadable = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, unreadable);
    vxsim::ScheduleEvent(500, [&] {
        for (WPARAM event : {WPARAM(DBT_DEVNODES_CHANGED), WPARAM(0x0017) /* query config */,
                             WPARAM(0x0018) /* config changed */, WPARAM(0xFFFF)}) {
            EXPECT_EQ(TRUE, SendMessageA(MainWindow(), WM_DEVICECHANGE, event,
                                         reinterpret_cast<LPARAM>(unreadable)));
        }
    });
    CloseAt(700);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(0, GetConnectedFlag());
    munmap(unreadable, page);
}

TEST_F(ProgramTest, VolumeArrivalConnectsAtOnce) {
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    vxsim::StorageDevice dev;
    int flag = -1;
    vxsim::ScheduleEvent(400, [&] {
        dev = AddGadget(2, "VX0000000001");
        vxsim::BroadcastVolumeChange(DBT_DEVICEARRIVAL, 1u << 4);
        flag = GetConnectedFlag();
    });
    CloseAt(1500);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(1, flag);
    ASSERT_EQ(1u, VendorCdbs(dev).size());
}

TEST_F(ProgramTest, RemovingOneOfTwoGadgetsReopensTheOtherAndKeepsTheFlag) {
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    vxsim::StorageDevice first = AddGadget(1, "VX0000000001");
    vxsim::StorageDevice second = AddGadget(2, "VX0000000002");
    int flagAfterRemoval = -1;
    std::string serialAfterRemoval;
    vxsim::ScheduleEvent(1500, [&] {
        vxsim::RemoveStorageDevice(first);
        vxsim::BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, 1u << 4);
        flagAfterRemoval = GetConnectedFlag();
        const char* serial = g_UsbDeviceConnection.GetCurrentSerial();
        serialAfterRemoval = serial != nullptr ? serial : "";
        for (char& ch : serialAfterRemoval) ch = static_cast<char>(std::tolower(ch));
    });
    CloseAt(3500);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(1, flagAfterRemoval);
    EXPECT_NE(std::string::npos, serialAfterRemoval.find("vx0000000002")) << serialAfterRemoval;
    // Every gadget is set on each tick: both at 1000, the second alone at 2000 and 3000.
    EXPECT_EQ(1u, VendorCdbs(first).size());
    EXPECT_EQ(3u, VendorCdbs(second).size());
    EXPECT_EQ("Send Data: 2011 05 06 14 03 11, Succeed", Drawn().back());
}

TEST_F(ProgramTest, RemovingTheOnlyGadgetClearsTheFlag) {
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    vxsim::StorageDevice only = AddGadget(2, "VX0000000001");
    int flagBefore = -1, flagAfter = -1;
    vxsim::ScheduleEvent(1500, [&] {
        flagBefore = GetConnectedFlag();
        vxsim::RemoveStorageDevice(only);
        vxsim::BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, 1u << 4);
        flagAfter = GetConnectedFlag();
    });
    CloseAt(2500);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(1, flagBefore);
    EXPECT_EQ(0, flagAfter);
    EXPECT_EQ(nullptr, g_UsbDeviceConnection.GetClient());
    EXPECT_EQ("Device not connected", Drawn().back());
}

// Nothing tells the program the gadget went: no volume notice (a volume without a drive
// letter) and no notice of its own (the registration failed, or it stopped answering while
// plugged in). A held device that no longer answers is let go, and the next tick connects
// again, to the gadget back on its port as to another one.
TEST_F(ProgramTest, GadgetGoneWithoutAnyNoticeIsConnectedAgainWhenItComesBack) {
    struct Case {
        const char* name;
        bool unplug;  // else it stops answering for a while
    };
    for (const Case& c :
         {Case{"unplugged and plugged in again", true}, Case{"not answering for a while", false}}) {
        vxsim::Reset();
        SetUp();
        WriteIni("[AppConfig]\nPromptUpdate=0\n");
        vxsim::FailDeviceNotificationRegistration(ERROR_NOT_ENOUGH_MEMORY);
        vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
        vxsim::StorageDevice again = dev;
        int flagAtGone = -1;
        vxsim::ScheduleEvent(1500, [&] {
            if (c.unplug) {
                vxsim::RemoveStorageDevice(dev);
            } else {
                dev.target->FailNextRequests(3, ERROR_GEN_FAILURE);  // the next tick's
            }
        });
        vxsim::ScheduleEvent(2500, [&] {
            flagAtGone = GetConnectedFlag();
            if (c.unplug) again = AddGadget(2, "VX0000000001");
        });
        CloseAt(3500);
        EXPECT_EQ(0, Run()) << c.name;
        EXPECT_EQ(0, flagAtGone) << c.name;
        const std::vector<std::string> drawn = Drawn();
        ASSERT_GE(drawn.size(), 4u) << c.name;
        EXPECT_EQ("Device not connected", drawn[drawn.size() - 2]) << c.name;  // tick at 2 s
        EXPECT_EQ("Send Data: 2011 05 06 14 03 11, Succeed", drawn.back()) << c.name;
        EXPECT_EQ(1, GetConnectedFlag()) << c.name;
        EXPECT_FALSE(VendorCdbs(again).empty()) << c.name;
    }
}

// Pulled out without being asked (a surprise removal): Windows says the removal is pending, and
// completes it only once every handle on the gadget is closed. The program lets go at once:
// both its handles given back, the registration ended, the gadget forgotten and the window
// saying so before the next tick; plugged in again, the next tick connects.
TEST_F(ProgramTest, GadgetPulledOutIsLetGoAtTheRemovalPendingNotice) {
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    vxsim::StorageDevice again;
    int handlesAfter = -1;
    size_t registrationsAfter = 99;
    int flagAfter = -1;
    bool clientAfter = true;
    std::string drawnAfter;
    vxsim::ScheduleEvent(1500, [&] { vxsim::RemoveStorageDevice(dev); });
    vxsim::ScheduleEvent(1600, [&] {
        handlesAfter = dev.target->OpenHandles();
        registrationsAfter = vxsim::ActiveDeviceNotifications().size();
        flagAfter = GetConnectedFlag();
        clientAfter = g_UsbDeviceConnection.GetClient() != nullptr;
        drawnAfter = Drawn().back();
        again = AddGadget(2, "VX0000000001");
    });
    CloseAt(2500);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(0, handlesAfter);
    EXPECT_EQ(0u, registrationsAfter);
    EXPECT_EQ(0, flagAfter);
    EXPECT_FALSE(clientAfter);
    EXPECT_EQ("Device not connected", drawnAfter);
    EXPECT_EQ(1u, VendorCdbs(again).size());  // 2 s
    EXPECT_EQ("Send Data: 2011 05 06 14 03 10, Succeed", Drawn().back());
}

// Every WM_DEVICECHANGE is answered TRUE, as Windows documents for each event (for a query:
// the grant), also for events the program does not act on.
TEST_F(ProgramTest, DeviceChangeIsAnsweredTrue) {
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    std::vector<LRESULT> answers;
    vxsim::ScheduleEvent(500, [&] {
        DEV_BROADCAST_VOLUME volume = {sizeof(volume), DBT_DEVTYP_VOLUME, 0, 1u << 4, 0};
        DEV_BROADCAST_HDR port = {sizeof(port), DBT_DEVTYP_PORT, 0};
        for (WPARAM event : {WPARAM(DBT_DEVICEARRIVAL), WPARAM(DBT_DEVICEQUERYREMOVE),
                             WPARAM(DBT_DEVICEREMOVECOMPLETE), WPARAM(DBT_DEVICEREMOVEPENDING)}) {
            answers.push_back(SendMessageA(MainWindow(), WM_DEVICECHANGE, event,
                                           reinterpret_cast<LPARAM>(&volume)));
            answers.push_back(SendMessageA(MainWindow(), WM_DEVICECHANGE, event,
                                           reinterpret_cast<LPARAM>(&port)));
        }
        answers.push_back(SendMessageA(MainWindow(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0));
    });
    CloseAt(700);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(std::vector<LRESULT>(9, TRUE), answers);
}

// "Safely Remove Hardware" while the program runs: asked first, it lets the gadget go and says
// so; Windows removes it and the program forgets it; plugged in again, the next tick connects.
TEST_F(ProgramTest, SafeRemovalIsGrantedAndTheGadgetIsConnectedAgainWhenBack) {
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    vxsim::StorageDevice again;
    bool removed = false;
    std::string statusAfterQuery;
    vxsim::ScheduleEvent(1500, [&] { removed = vxsim::SafelyRemoveStorageDevice(dev); });
    vxsim::ScheduleEvent(2500, [&] {
        if (removed) again = AddGadget(2, "VX0000000001");
    });
    CloseAt(3500);
    EXPECT_EQ(0, Run());
    ASSERT_TRUE(removed) << "the program kept the gadget open";
    const std::vector<std::string> drawn = Drawn();
    const std::vector<std::string> expected = {
        "Device not connected",                     // first paint
        "Send Data: 2011 05 06 14 03 09, Succeed",  // 1 s
        "Device released for safe removal",         // asked at 1.5 s
        "Device not connected",                     // removed
        "Device not connected",                     // 2 s
        "Send Data: 2011 05 06 14 03 11, Succeed",  // 3 s: back
    };
    EXPECT_EQ(expected, drawn);
    EXPECT_EQ(1u, VendorCdbs(dev).size());
    EXPECT_EQ(1u, VendorCdbs(again).size());
    EXPECT_EQ(0, vxsim::OpenHandles().notifications);  // given back with the window
}

// The removal refused elsewhere (another program holds the gadget): the program takes the
// gadget up again at once and goes on sending; in Chinese too.
TEST_F(ProgramTest, SafeRemovalRefusedElsewhereTakesTheGadgetUpAgain) {
    struct Case {
        LANGID language;
        const char* released;
        const char* succeed;
    };
    for (const Case& c : {Case{0x0409, "Device released for safe removal", "Succeed"},
                          Case{0x0804, "设备已释放，可以安全移除", "成功"}}) {
        vxsim::Reset();
        SetUp();
        vxsim::SetUserLanguage(c.language);
        WriteIni("[AppConfig]\nPromptUpdate=0\n");
        vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
        HANDLE other = CreateFileA(dev.devicePath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, other);
        bool removed = true;
        int flagAfter = -1;
        vxsim::ScheduleEvent(1500, [&] {
            removed = vxsim::SafelyRemoveStorageDevice(dev);
            flagAfter = GetConnectedFlag();
        });
        CloseAt(3500);
        EXPECT_EQ(0, Run());
        CloseHandle(other);
        EXPECT_FALSE(removed);
        EXPECT_EQ(1, flagAfter);
        const std::vector<std::string> drawn = Drawn();
        EXPECT_NE(drawn.end(), std::find(drawn.begin(), drawn.end(), c.released)) << c.released;
        EXPECT_EQ(std::string(", ") + c.succeed,
                  drawn.back().substr(drawn.back().size() - 2 - std::strlen(c.succeed)));
        EXPECT_EQ(3u, VendorCdbs(dev).size());  // 1, 2 and 3 s
    }
}

// A gadget whose volume has a drive letter: the volume's notices come as well, after the
// gadget's own or (as Windows does not promise an order) before them; plugged in again, its
// arrival connects at once, and without one the next tick does.
TEST_F(ProgramTest, SafeRemovalOfAGadgetWithADriveLetter) {
    for (bool volumeFirst : {false, true}) {
        SCOPED_TRACE(volumeFirst ? "volume notice first" : "the gadget's own notice first");
        vxsim::Reset();
        SetUp();
        WriteIni("[AppConfig]\nPromptUpdate=0\n");
        vxsim::StorageSpec spec;
        spec.serial = "VX0000000001";
        spec.driveLetter = 'E';
        vxsim::StorageSpec unannounced = spec;  // its volume's removal is told by the test
        unannounced.driveLetter = 0;
        vxsim::StorageDevice dev =
            vxsim::AddStorageDevice(m_hc.rootHub, 2, volumeFirst ? unannounced : spec);
        vxsim::StorageDevice again;
        bool removed = false;
        int flagAfterArrival = -1;
        vxsim::ScheduleEvent(1500, [&] {
            removed = vxsim::SafelyRemoveStorageDevice(dev);
            if (volumeFirst) vxsim::BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, 1u << 4);
        });
        // Back unannounced after the volume notice came first: the tick at 3 s connects.
        vxsim::ScheduleEvent(2200, [&] {
            if (removed)
                again = vxsim::AddStorageDevice(m_hc.rootHub, 2, volumeFirst ? unannounced : spec);
        });
        vxsim::ScheduleEvent(2300, [&] { flagAfterArrival = GetConnectedFlag(); });
        CloseAt(3500);
        EXPECT_EQ(0, Run());
        ASSERT_TRUE(removed) << "the program kept the gadget open";
        EXPECT_EQ(volumeFirst ? 0 : 1, flagAfterArrival);
        EXPECT_EQ(1u, VendorCdbs(again).size());  // 3 s
        EXPECT_EQ("Send Data: 2011 05 06 14 03 11, Succeed", Drawn().back());
    }
}

// Passes everything to the gadget's target, except that the first `failures` vendor commands
// (F0 ...) fail as I/O controls; records the request fields of every vendor command attempt.
class FlakyVendorEndpoint : public vxsim::Endpoint {
public:
    FlakyVendorEndpoint(std::shared_ptr<vxsim::ScsiTarget> target, int failures)
        : m_target(std::move(target)), m_failures(failures) {}
    DWORD Open(DWORD access, DWORD share, DWORD flags) override {
        return m_target->Open(access, share, flags);
    }
    void Close() override { m_target->Close(); }
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* bytesReturned) override {
        SCSI_PASS_THROUGH header = {};
        if (code == IOCTL_SCSI_PASS_THROUGH && in != nullptr && inSize >= sizeof(header)) {
            std::memcpy(&header, in, sizeof(header));
            if (header.Cdb[0] == 0xF0) {
                attempts.push_back(header);
                if (m_failures > 0) {
                    --m_failures;
                    return ERROR_IO_DEVICE;
                }
            }
        }
        return m_target->IoControl(code, in, inSize, out, outSize, bytesReturned);
    }

    std::vector<SCSI_PASS_THROUGH> attempts;

private:
    std::shared_ptr<vxsim::ScsiTarget> m_target;
    int m_failures;
};

// The date-time command goes out as a data-out command without data (the gadget refuses it in
// the other direction), with a 10 s time-out, and is tried up to 3 times.
TEST_F(ProgramTest, DateTimeCommandIsDataOutAndTriedThreeTimes) {
    struct Case {
        int failures;
        const char* word;
        bool clockSet;
    };
    for (const Case& c :
         {Case{0, "Succeed", true}, Case{2, "Succeed", true}, Case{3, "Failed", false}}) {
        SCOPED_TRACE(c.failures);
        vxsim::Reset();
        SetUp();
        WriteIni("[AppConfig]\nPromptUpdate=0\n");
        vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
        auto flaky = std::make_shared<FlakyVendorEndpoint>(dev.target, c.failures);
        vxsim::BindEndpoint(dev.devicePath, flaky);
        CloseAt(1500);  // one tick, at 1000
        EXPECT_EQ(0, Run());

        EXPECT_EQ("Send Data: 2011 05 06 14 03 09, " + std::string(c.word), Drawn().back());
        EXPECT_EQ(c.clockSet, dev.target->Clock().has_value());
        ASSERT_EQ(static_cast<size_t>(c.failures < 3 ? c.failures + 1 : 3), flaky->attempts.size());
        for (const SCSI_PASS_THROUGH& a : flaky->attempts) {
            EXPECT_EQ(SCSI_IOCTL_DATA_OUT, a.DataIn);
            EXPECT_EQ(16, a.CdbLength);
            EXPECT_EQ(0u, a.DataTransferLength);
            EXPECT_EQ(10u, a.TimeOutValue);
            EXPECT_EQ(kFirstCdb, std::vector<BYTE>(a.Cdb, a.Cdb + 16));
        }
        g_UsbDeviceConnection.Close();
    }
}

TEST_F(ProgramTest, AcceleratorsSendCommand104WhichChangesNothing) {
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    vxsim::ScheduleEvent(200, [] {
        // Alt+'?' as the keyboard would deliver it: a system character with the Alt bit.
        PostMessageA(MainWindow(), WM_SYSCHAR, '?', 1L << 29);
        PostMessageA(MainWindow(), WM_SYSCHAR, '/', 1L << 29);
    });
    vxsim::ScheduleEvent(300, [] { EXPECT_TRUE(IsWindow(MainWindow())); });
    CloseAt(400);
    EXPECT_EQ(0, Run());
}

// A tick off the second (14:03:09.400) sets the gadgets on the next boundary (14:03:10), every
// gadget, the first one's result on the status line; while the setting waits for it the window
// keeps handling what comes: the machine's events, run by the message loop as it takes messages,
// are never held more than 50 ms (the window waits at most 30 ms for a boundary inside one
// message).
TEST_F(ProgramTest, MessagesFlowWhileASettingWaitsForItsBoundary) {
    vxsim::UseManualClock({2011, 5, 5, 6, 14, 3, 8, 400});
    WriteIni("[AppConfig]\nPromptUpdate=0\n");
    vxsim::StorageDevice first = AddGadget(1, "VX0000000001");
    vxsim::StorageDevice second = AddGadget(2, "VX0000000002");
    first.target->SetCommandLatency(10000, 10000);  // 1 ms each way
    second.target->SetCommandLatency(10000, 10000);
    DWORD dwMaxDelay = 0;
    int nRun = 0;
    const DWORD dwStart = GetTickCount();
    // Every 5 ms from the first tick (1000 ms) past both boundaries (1600 and 2600 ms).
    for (DWORD ms = 1000; ms <= 2650; ms += 5) {
        vxsim::ScheduleEvent(ms, [&, ms] {
            const DWORD dwDelay = GetTickCount() - dwStart - ms;
            if (dwDelay > dwMaxDelay) dwMaxDelay = dwDelay;
            ++nRun;
            PostMessageA(MainWindow(), WM_TIMER, 4242, 0);  // an id the window ignores
        });
    }
    CloseAt(2700);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(331, nRun);
    EXPECT_LE(dwMaxDelay, 50u);
    RecordProperty("max_message_delay_ms", static_cast<int>(dwMaxDelay));
    const std::vector<std::string> drawn = Drawn();
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_EQ("Send Data: 2011 05 06 14 03 10, Succeed", drawn[1]);
    EXPECT_EQ("Send Data: 2011 05 06 14 03 11, Succeed", drawn.back());
    for (const vxsim::StorageDevice* dev : {&first, &second}) {
        const std::vector<vxsim::ClockCommand> commands = dev->target->ClockCommands();
        ASSERT_EQ(2u, commands.size());
        EXPECT_EQ(10, commands[0].carried.wSecond);
        EXPECT_EQ(11, commands[1].carried.wSecond);
        for (const vxsim::ClockCommand& c : commands) {
            EXPECT_LE(c.PhaseError(), 100000);  // 10 ms
            EXPECT_GE(c.PhaseError(), -100000);
        }
    }
}

}  // namespace

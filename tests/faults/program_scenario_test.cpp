// Fault loop over the program: (b) its first ten ticks with PromptUpdate=0 on the manual clock,
// the gadget unplugged after the third tick and plugged in again after the fifth, then the
// window closed. Every "Succeed" drawn must be a date-time command the gadget accepted.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Vellumark.h"
#include "fault_loop.h"
#include "fault_machine.h"
#include "platform/sim/desktop.h"
#include "platform/sim/sim.h"

namespace vxfault {
namespace {

namespace fs = std::filesystem;

// One second before the first tick.
constexpr SYSTEMTIME kStart = {2011, 5, 5, 6, 14, 3, 8, 0};
constexpr DWORD kDriveE = 1u << 4;

class ProgramScenario : public Scenario {
public:
    void Build() override {
        vxsim::UseManualClock(kStart);
        m_dir = fs::temp_directory_path() / ScratchName("vx-fault-program");
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        vxsim::SetProgramPath((m_dir / "vellumark.bin").string());
        std::ofstream(m_dir / "vellumark.ini", std::ios::binary) << "[AppConfig]\nPromptUpdate=0\n";
        m.Build();
        // Ticks at 1 s, 2 s, ... 10 s; the gadget leaves between the third and fourth tick and
        // comes back between the fifth and sixth; the window closes after the tenth.
        vxsim::ScheduleEvent(3500, [this] {
            if (m.firstGone) return;
            m.UnplugFirst();
            vxsim::BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, kDriveE);
        });
        vxsim::ScheduleEvent(5500, [this] {
            if (!m.firstGone) return;
            m.ReplugFirst();
            vxsim::BroadcastVolumeChange(DBT_DEVICEARRIVAL, kDriveE);
        });
        vxsim::ScheduleEvent(
            10500, [] { PostMessageA(FindWindowA("VELLUMARK", "Vellumark"), WM_COMMAND, 105, 0); });
    }
    void Run() override {
        m_exit = WinMain(reinterpret_cast<HINSTANCE>(0x400000), nullptr, const_cast<char*>(""),
                         SW_SHOWNORMAL);
    }
    void CheckOutcome(bool clean) override {
        EXPECT_EQ(0, m_exit) << "the window closed by command 105 ends the program with 0";
        int succeeded = 0;
        for (const vxsim::DrawnText& d : vxsim::DrawnTexts()) {
            int year, month, day, hour, minute, second;
            char word[16] = {};
            if (std::sscanf(d.text.c_str(), "Send Data: %d %d %d %d %d %d, %15s", &year, &month,
                            &day, &hour, &minute, &second, word) != 7)
                continue;
            if (std::string(word) != "Succeed") continue;
            ++succeeded;
            const BYTE payload[7] = {static_cast<BYTE>(year >> 8), static_cast<BYTE>(year),
                                     static_cast<BYTE>(month),     static_cast<BYTE>(day),
                                     static_cast<BYTE>(hour),      static_cast<BYTE>(minute),
                                     static_cast<BYTE>(second)};
            bool accepted = AcceptedDateTime(m.second, payload);
            for (const auto& dev : m.everyFirst)
                accepted = accepted || AcceptedDateTime(dev, payload);
            EXPECT_TRUE(accepted) << "\"" << d.text << "\" drawn, but no gadget accepted that time";
        }
        if (clean) {
            EXPECT_GE(succeeded, 8) << "ten ticks, two of them while the gadget was away";
        }
    }
    void Vanish() override {
        if (m.firstGone) return;
        m.UnplugFirst();
        // The system tells the window when it next waits for messages, not inside the call.
        vxsim::ScheduleEvent(
            0, [] { vxsim::BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, kDriveE); });
    }
    void Restore() override { m.ReplugFirst(); }
    std::vector<std::string> Recovered() override { return TwoGadgetMachine::RefreshList(); }
    void Cleanup() override {
        g_UsbDeviceConnection.Close();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

private:
    TwoGadgetMachine m;
    fs::path m_dir;
    int m_exit = -100;
};

TEST(ProgramFaults, TenTicksWithUnplugAndReplugSurviveEveryFailingCall) {
    EXPECT_GT(RunFailLoop("program", [] { return std::make_unique<ProgramScenario>(); }), 0);
}

TEST(ProgramFaults, TenTicksWithUnplugAndReplugSurviveTheGadgetVanishingAtEveryCall) {
    EXPECT_GT(RunVanishLoop("program", [] { return std::make_unique<ProgramScenario>(); }), 0);
}

}  // namespace
}  // namespace vxfault

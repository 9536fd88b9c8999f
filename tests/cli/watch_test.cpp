// vellumark-sync watch on the manual clock: every gadget set once a period on its boundary as
// gadgets come and go, one JSON line per send in the log, a gadget that stops answering let go
// and taken up again, and a stop request answered within one wait step.
#include <map>
#include <nlohmann/json.hpp>

#include "FleetCommands.h"
#include "SendRecord.h"
#include "platform/sim/sim.h"
#include "tool_fixture.h"

namespace vxtest {
namespace {

// Members kept in the order the log has them.
using json = nlohmann::ordered_json;

// 2026-12-13 10:00:00.250 on the manual clock (local time = UTC there).
constexpr SYSTEMTIME kStart = {2026, 12, 0, 13, 10, 0, 0, 250};

std::vector<json> LogLines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// Milliseconds of the machine's day now.
DWORD MachineMs() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return ((st.wHour * 60u + st.wMinute) * 60u + st.wSecond) * 1000u + st.wMilliseconds;
}

class WatchTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        vxsim::UseManualClock(kStart);
    }
    // Watch until the machine's clock has moved on by nStopAfterMs; returns the exit code.
    int Watch(const tagWatchOptions& options, DWORD nStopAfterMs, DWORD* pdwStoppedLateMs) {
        C_StopSignal stop;
        const DWORD dwStopAt = MachineMs() + nStopAfterMs;
        vxsim::ScheduleEvent(nStopAfterMs, [&stop] { stop.Request(); });
        tagToolConfig config;
        std::ostringstream out;
        std::ostringstream err;
        const int nExit = RunWatchCommand(config, options, stop, out, err);
        m_out = out.str();
        m_err = err.str();
        if (pdwStoppedLateMs != nullptr) *pdwStoppedLateMs = MachineMs() - dwStopAt;
        return nExit;
    }
    std::string m_out;
    std::string m_err;
};

// Gadget a from the start, unplugged at 10:00:05.250; gadget b plugged in at 10:00:02.250;
// stopped at 10:00:07.250. Each gadget is set on every boundary while it is there, once.
TEST_F(WatchTest, FollowsGadgetsAsTheyComeAndGoAndLogsEverySend) {
    std::ofstream(m_dir / "machine.ini")
        << "[Machine]\nControllers=1\nRootPorts=4\n\n"
           "[Gadget.a]\nSerial=VX0000000000000A\nHub=root\nPort=1\nMarker=QX-PROD.\n"
           "UnplugAt=5000\n\n"
           "[Gadget.b]\nSerial=VX0000000000000B\nHub=root\nPort=3\nMarker=QX-PROD.\n"
           "PlugAt=2000\n\n"
           "[Gadget.other]\nSerial=VX0000000000000C\nHub=root\nPort=4\nMarker=\n";
    std::string error;
    ASSERT_TRUE(vxsim::LoadScenario((m_dir / "machine.ini").string(), &error)) << error;
    tagWatchOptions options;
    options.strLogPath = (m_dir / "sends.log").string();
    DWORD dwLate = 0;
    EXPECT_EQ(Watch(options, 7000, &dwLate), 0) << m_err;
    // Asked to stop, it ended within one wait step.
    EXPECT_LE(dwLate, 50u);

    std::map<std::string, std::vector<std::string>> setBySerial;
    for (const json& line : LogLines(m_dir / "sends.log")) {
        SCOPED_TRACE(line.dump());
        const std::string serial = line["serial"];
        setBySerial[serial].push_back(line["time_set"]);
        // Sent on the boundary it carries (no latency here), told in local time with the offset.
        const std::string timeSet = line["time_set"];
        EXPECT_EQ(line["time"], timeSet + ".000+00:00");
        EXPECT_EQ(line["result"], "ok");
        EXPECT_EQ(line["status"], 0);
        EXPECT_EQ(line["attempts"], 1);
        EXPECT_EQ(line["phase_error_ms"], 0);
        EXPECT_EQ(line["latency_ms"], 0);
        EXPECT_EQ(line["hub"], 1);
        EXPECT_EQ(line["port"], serial == "vx0000000000000a" ? 1 : 3);
        EXPECT_EQ(line["payload"].get<std::string>().substr(0, 10), "07EA0C0D0A");
        // Members in the documented order.
        std::vector<std::string> keys;
        for (const auto& member : line.items()) keys.push_back(member.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"time", "serial", "hub", "port", "time_set",
                                                  "payload", "result", "status", "attempts",
                                                  "latency_ms", "phase_error_ms"}));
    }
    EXPECT_EQ(setBySerial["vx0000000000000a"],
              (std::vector<std::string>{"2026-12-13T10:00:01", "2026-12-13T10:00:02",
                                        "2026-12-13T10:00:03", "2026-12-13T10:00:04",
                                        "2026-12-13T10:00:05"}));
    EXPECT_EQ(setBySerial["vx0000000000000b"],
              (std::vector<std::string>{"2026-12-13T10:00:03", "2026-12-13T10:00:04",
                                        "2026-12-13T10:00:05", "2026-12-13T10:00:06",
                                        "2026-12-13T10:00:07"}));
    EXPECT_EQ(setBySerial.size(), 2u);
    // The terminal got a line per send too.
    EXPECT_NE(m_out.find("vx0000000000000b   hub 1 port 3  2026-12-13 10:00:07  ok"),
              std::string::npos)
        << m_out;
}

// Once a period, whole seconds: 2500 ms sets the gadget every third second.
TEST_F(WatchTest, OncePerPeriodRoundedUpToWholeSeconds) {
    const vxsim::StorageDevice dev = AddGadget(1, "VX00000000000001");
    tagWatchOptions options;
    C_StopSignal stop;
    vxsim::ScheduleEvent(9000, [&stop] { stop.Request(); });
    tagToolConfig config;
    config.nPeriodMs = 2500;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunWatchCommand(config, options, stop, out, err), 0);
    std::vector<int> seconds;
    for (const vxsim::ClockCommand& c : dev.target->ClockCommands())
        seconds.push_back(c.carried.wSecond);
    EXPECT_EQ(seconds, (std::vector<int>{1, 4, 7}));
}

// A gadget that stops answering (three attempts time out, 10 s each) is logged as failed, let
// go, and identified and set again at the next look.
TEST_F(WatchTest, AGadgetThatStopsAnsweringIsTakenUpAgain) {
    const vxsim::StorageDevice dev = AddGadget(1, "VX00000000000001");
    tagWatchOptions options;
    options.strLogPath = (m_dir / "sends.log").string();
    // The first look identifies it (its INQUIRY answered), then it goes silent for three
    // commands.
    vxsim::ScheduleEvent(100, [dev] { dev.target->TimeOutNextRequests(3); });
    EXPECT_EQ(Watch(options, 40000, nullptr), 0) << m_err;
    const std::vector<json> lines = LogLines(m_dir / "sends.log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0]["result"], "failed");
    EXPECT_EQ(lines[0]["attempts"], 3);
    EXPECT_EQ(lines[0]["status"], USBDEV_ERR_IO);
    EXPECT_EQ(lines[1]["result"], "ok");
    EXPECT_EQ(lines[1]["attempts"], 1);
    EXPECT_FALSE(dev.target->ClockCommands().empty());
}

// The service's log also says when the run started (version, period) and when it stopped.
TEST_F(WatchTest, RunEventsFrameTheSendsWhenAsked) {
    AddGadget(1, "VX00000000000001");
    tagWatchOptions options;
    options.strLogPath = (m_dir / "service.log").string();
    options.bLogRunEvents = true;
    EXPECT_EQ(Watch(options, 2000, nullptr), 0) << m_err;
    const std::vector<json> lines = LogLines(m_dir / "service.log");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].dump(),
              "{\"time\":\"2026-12-13T10:00:00.250+00:00\",\"event\":"
              "\"started\",\"version\":\"1.0.0\",\"period_ms\":1000}");
    EXPECT_EQ(lines[1]["time_set"], "2026-12-13T10:00:01");
    EXPECT_EQ(lines[2]["time_set"], "2026-12-13T10:00:02");
    EXPECT_EQ(lines[3].dump(),
              "{\"time\":\"2026-12-13T10:00:02.250+00:00\",\"event\":"
              "\"stopped\"}");
}

TEST_F(WatchTest, ALogThatCannotBeOpenedIsAnErrorAtOnce) {
    const ToolRun run = Run({"watch", "--log", (m_dir / "no-such-folder" / "x.log").string()});
    EXPECT_EQ(run.nExit, 2);
    EXPECT_NE(run.strErr.find("cannot open the log"), std::string::npos) << run.strErr;
    EXPECT_NE(run.strErr.find("no-such-folder"), std::string::npos) << run.strErr;
}

// A wait ends on its time however long its steps took (a Sleep that runs over, here the clock
// moved on by 30 ms more in the middle): waits summed from their steps came back late, and the
// engine, handed a moment already passed, put every send off by a second, for ever.
TEST_F(WatchTest, AWaitEndsOnItsTimeWhenAStepRunsOver) {
    C_StopSignal stop;
    vxsim::ScheduleEvent(10, [] { vxsim::AdvanceClock(30); });
    const DWORD dwStart = MachineMs();
    EXPECT_FALSE(stop.Wait(100));
    EXPECT_EQ(MachineMs() - dwStart, 100u);
    // Asked to stop, it returns at its next step.
    vxsim::ScheduleEvent(120, [&stop] { stop.Request(); });
    EXPECT_TRUE(stop.Wait(1000));
    EXPECT_EQ(MachineMs() - dwStart, 250u);
}

// With a size limit the log moves to <log>.1 once it has grown past it (the one before
// replaced), so a service's log stays two files at most.
TEST(SendLogTest, RotatesPastItsLimit) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vx-cli-sendlog";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "sends.log").string();
    tagSyncResult result = {};
    std::snprintf(result.szSerial, sizeof(result.szSerial), "%s", "vx0001");
    std::string error;
    {
        C_SendLog log;
        ASSERT_TRUE(log.Open(path, 400, &error)) << error;
        for (int second = 1; second <= 5; ++second) {
            result.abPayload[6] = static_cast<BYTE>(second);
            ASSERT_TRUE(log.Write(result));
        }
    }
    // Each line is about 200 bytes: two lines a file, the newest in the log itself.
    const std::vector<json> current = LogLines(dir / "sends.log");
    const std::vector<json> older = LogLines(dir / "sends.log.1");
    ASSERT_EQ(current.size(), 1u);
    ASSERT_EQ(older.size(), 2u);
    EXPECT_EQ(current[0]["payload"], "00000000000005");
    EXPECT_EQ(older[0]["payload"], "00000000000003");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vxtest

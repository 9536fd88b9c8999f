// vellumark-sync sync: every gadget (or those named) set once through the engine, each result
// as the gadget itself recorded it (the time carried, when it arrived), as text and as JSON read
// back; exit codes.
#include <nlohmann/json.hpp>

#include "platform/sim/sim.h"
#include "platform/sim/volume.h"
#include "tool_fixture.h"

namespace vxtest {
namespace {

using nlohmann::json;

constexpr LONGLONG kMs = 10000;  // 100-ns units
// 2026-12-13 10:00:00.250 on the manual clock: the next boundary is 10:00:01.
constexpr SYSTEMTIME kStart = {2026, 12, 0, 13, 10, 0, 0, 250};

class SyncTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        vxsim::UseManualClock(kStart);
    }
    // A gadget whose commands take 2 ms to arrive and 1 ms to come back.
    vxsim::StorageDevice AddTimedGadget(int nPort, const std::string& strSerial) {
        vxsim::StorageDevice dev = AddGadget(nPort, strSerial);
        dev.target->SetCommandLatency(2 * kMs, 1 * kMs);
        return dev;
    }
};

const json* FindSerial(const json& list, const std::string& strSerial) {
    for (const json& item : list)
        if (item["serial"] == strSerial) return &item;
    return nullptr;
}

TEST_F(SyncTest, SetsEveryGadgetOnTheBoundaryAndReportsWhatTheGadgetSaw) {
    const vxsim::StorageDevice one = AddTimedGadget(1, "VX00000000000001");
    const vxsim::StorageDevice two = AddTimedGadget(3, "VX00000000000002");
    const vxsim::StorageDevice other = AddGadget(2, "VX00000000000003", "ZEPHARO", "");
    const ToolRun run = Run({"sync", "--json"});
    ASSERT_EQ(run.nExit, 0) << run.strErr << run.strOut;
    const json doc = json::parse(run.strOut);
    ASSERT_EQ(doc["gadgets"].size(), 2u) << run.strOut;
    EXPECT_EQ(doc["not_found"], json::array());
    EXPECT_TRUE(other.target->ClockCommands().empty());
    for (const vxsim::StorageDevice* dev : {&one, &two}) {
        const std::string serial = dev == &one ? "vx00000000000001" : "vx00000000000002";
        SCOPED_TRACE(serial);
        const json* g = FindSerial(doc["gadgets"], serial);
        ASSERT_NE(g, nullptr) << run.strOut;
        const std::vector<vxsim::ClockCommand> commands = dev->target->ClockCommands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].carried.wSecond, 1);
        EXPECT_EQ((*g)["time_set"], "2026-12-13T10:00:01");
        EXPECT_EQ((*g)["payload"], "07EA0C0D0A0001");
        EXPECT_EQ((*g)["result"], "ok");
        EXPECT_EQ((*g)["status"], 0);
        EXPECT_EQ((*g)["attempts"], 1);
        EXPECT_EQ((*g)["hub"], 1);
        EXPECT_EQ((*g)["port"], dev == &one ? 1 : 3);
        // What the tool says is what the gadget measured: 3 ms there and back, and the phase
        // error (time carried minus arrival) to the millisecond.
        EXPECT_NEAR((*g)["latency_ms"].get<double>(), 3.0, 0.5);
        EXPECT_NEAR((*g)["phase_error_ms"].get<double>(),
                    static_cast<double>(commands[0].PhaseError()) / kMs, 1.0);
        EXPECT_LE(commands[0].PhaseError(), 10 * kMs);
        EXPECT_GE(commands[0].PhaseError(), -10 * kMs);
    }
}

TEST_F(SyncTest, TextLinePerGadget) {
    AddGadget(2, "VX00000000000001");
    const ToolRun run = Run({"sync"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strOut,
              "vx00000000000001   hub 1 port 2  2026-12-13 10:00:01  ok     1 attempt  latency "
              "0.0 ms  phase error +0.0 ms\n");
}

// --serial names gadgets (letter case ignored); serial numbers no gadget has are reported.
TEST_F(SyncTest, OnlyTheNamedGadgets) {
    const vxsim::StorageDevice one = AddGadget(1, "VX00000000000001");
    const vxsim::StorageDevice two = AddGadget(2, "VX00000000000002");
    struct Case {
        std::vector<std::string> serials;
        int exit;
        size_t setOne;
        size_t setTwo;
        std::vector<std::string> notFound;
    };
    const Case cases[] = {
        {{"VX00000000000002"}, 0, 0, 1, {}},
        {{"vx00000000000001", "VX00000000000001"}, 0, 1, 1, {}},
        {{"VX00000000000002", "NOSUCHGADGET0000"}, 1, 1, 2, {"NOSUCHGADGET0000"}},
        {{"NOSUCHGADGET0000"}, 3, 1, 2, {"NOSUCHGADGET0000"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"sync", "--json"};
        for (const std::string& s : c.serials) {
            args.push_back("--serial");
            args.push_back(s);
        }
        SCOPED_TRACE(c.serials.back());
        const ToolRun run = Run(args);
        EXPECT_EQ(run.nExit, c.exit) << run.strErr;
        const json doc = json::parse(run.strOut);
        EXPECT_EQ(doc["not_found"], json(c.notFound));
        EXPECT_EQ(one.target->ClockCommands().size(), c.setOne);
        EXPECT_EQ(two.target->ClockCommands().size(), c.setTwo);
    }
}

// A gadget that refuses the command (no clock) fails after one attempt (a refusal is not
// retried); the others are still set.
TEST_F(SyncTest, AFailedGadgetSaysSoAndTheExitCodeIsOne) {
    const vxsim::StorageDevice good = AddGadget(1, "VX00000000000001");
    const vxsim::StorageDevice noClock = AddGadget(2, "VX00000000000002");
    noClock.target->SetHasClock(false);
    const ToolRun run = Run({"sync", "--json"});
    EXPECT_EQ(run.nExit, 1) << run.strErr;
    const json doc = json::parse(run.strOut);
    const json* failed = FindSerial(doc["gadgets"], "vx00000000000002");
    ASSERT_NE(failed, nullptr) << run.strOut;
    EXPECT_EQ((*failed)["result"], "failed");
    EXPECT_EQ((*failed)["status"], USBDEV_ERR_DEVICE_STATUS);
    EXPECT_EQ((*failed)["attempts"], 1);
    EXPECT_EQ((*FindSerial(doc["gadgets"], "vx00000000000001"))["result"], "ok");
    EXPECT_EQ(good.target->ClockCommands().size(), 1u);

    const ToolRun text = Run({"sync", "--serial", "VX00000000000002"});
    EXPECT_EQ(text.nExit, 1);
    EXPECT_NE(text.strOut.find("  failed 1 attempt "), std::string::npos) << text.strOut;
    EXPECT_NE(text.strOut.find("(status 4)"), std::string::npos) << text.strOut;
}

TEST_F(SyncTest, NoGadgetExitsWithThree) {
    AddGadget(1, "VX00000000000003", "ZEPHARO", "");
    const ToolRun run = Run({"sync"});
    EXPECT_EQ(run.nExit, 3);
    EXPECT_EQ(run.strOut, "No gadget of ours is connected.\n");
    const ToolRun json = Run({"sync", "--json"});
    EXPECT_EQ(json.nExit, 3);
    EXPECT_EQ(json.strOut, "{\"gadgets\":[],\"not_found\":[]}\n");
}

// Not elevated: no gadget, and the tool says why.
TEST_F(SyncTest, NoAccessIsExplained) {
    AddGadget(1, "VX00000000000001");
    vxsim::SetProcessElevated(false);
    const ToolRun run = Run({"sync"});
    EXPECT_EQ(run.nExit, 3);
    EXPECT_NE(run.strErr.find("no access"), std::string::npos) << run.strErr;
}

}  // namespace
}  // namespace vxtest

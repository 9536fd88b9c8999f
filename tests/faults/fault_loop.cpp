#include "fault_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "QXUsbDeviceTopology.h"
#include "platform/sim/faults.h"
#include "platform/sim/sim.h"

namespace vxfault {
namespace {

enum class Mode { kFail, kVanish };

// The machine as a fresh process would meet it: nothing of an earlier run left in the library's
// process-wide topology either.
std::unique_ptr<Scenario> Fresh(const ScenarioFactory& factory) {
    vxsim::Reset();
    GetUsbDeviceTopology()->Invalidate();
    std::unique_ptr<Scenario> s = factory();
    s->Build();
    return s;
}

// A run's failures are reported for a handful of N; past that the loop stops (one fault tends to
// show at many N, and a flood hides the first report).
constexpr int kMaxFailingRuns = 5;

int Loop(const char* name, const ScenarioFactory& factory, Mode mode) {
    const char* modeName = mode == Mode::kFail ? "fail the Nth call" : "device vanishes at call N";
    std::vector<std::string> expected;
    int calls = 0;
    {
        SCOPED_TRACE(std::string(name) + ": clean run");
        std::unique_ptr<Scenario> s = Fresh(factory);
        const vxsim::OpenHandleCount before = vxsim::OpenHandles();
        vxsim::CountFallibleCalls();
        s->Run();
        vxsim::StopFallibleCalls();
        calls = vxsim::FallibleCalls();
        EXPECT_EQ(before.Describe(), vxsim::OpenHandles().Describe()) << "open handles";
        s->CheckOutcome(true);
        expected = s->Recovered();
        EXPECT_FALSE(expected.empty());
        s->Cleanup();
        if (::testing::Test::HasFailure()) return 0;
        std::map<std::string, int> points;
        for (const std::string& call : vxsim::FallibleCallNames()) ++points[call];
        std::string list;
        for (const auto& p : points) list += " " + p.first + " x" + std::to_string(p.second);
        std::printf("[fault loop] %s, %s: K = %d calls at %zu points:%s\n", name, modeName, calls,
                    points.size(), list.c_str());
    }
    int failingRuns = 0;
    for (int n = 1; n <= calls; ++n) {
        const int failuresBefore = ::testing::UnitTest::GetInstance()
                                       ->current_test_info()
                                       ->result()
                                       ->total_part_count();
        std::unique_ptr<Scenario> s = Fresh(factory);
        const vxsim::OpenHandleCount before = vxsim::OpenHandles();
        if (mode == Mode::kFail) {
            vxsim::FailNthFallibleCall(n);
        } else {
            Scenario* raw = s.get();
            vxsim::AtNthFallibleCall(n, [raw] { raw->Vanish(); });
        }
        s->Run();
        vxsim::StopFallibleCalls();
        const std::string picked = vxsim::PickedCall();
        SCOPED_TRACE(std::string(name) + ", " + modeName + ": N = " + std::to_string(n) + " (" +
                     (picked.empty() ? std::string("not reached") : picked) + ")");
        EXPECT_EQ(before.Describe(), vxsim::OpenHandles().Describe()) << "open handles";
        s->CheckOutcome(false);
        s->Restore();
        std::vector<std::string> recovered = s->Recovered();
        if (mode == Mode::kVanish) {
            // A gadget plugged in again is enumerated after those that stayed, on Windows too:
            // the same devices, in the order of the machine as it is now.
            std::sort(recovered.begin(), recovered.end());
            std::vector<std::string> sorted = expected;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, recovered) << "a clean refresh after the gadget came back";
        } else {
            EXPECT_EQ(expected, recovered) << "a clean refresh after the fault";
        }
        s->Cleanup();
        const int failuresAfter = ::testing::UnitTest::GetInstance()
                                      ->current_test_info()
                                      ->result()
                                      ->total_part_count();
        if (failuresAfter != failuresBefore && ++failingRuns >= kMaxFailingRuns) {
            ADD_FAILURE() << "stopped after " << kMaxFailingRuns << " failing runs";
            break;
        }
    }
    return calls;
}

}  // namespace

int RunFailLoop(const char* name, const ScenarioFactory& factory) {
    return Loop(name, factory, Mode::kFail);
}

int RunVanishLoop(const char* name, const ScenarioFactory& factory) {
    return Loop(name, factory, Mode::kVanish);
}

}  // namespace vxfault

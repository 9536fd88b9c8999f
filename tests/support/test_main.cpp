// Test main shared by every suite. In the linux build each test starts on a fresh simulated
// machine (real clock, no devices, empty debug capture), whatever the previous test left behind.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "platform/sim/sim.h"

namespace {
class FreshMachine : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { vxsim::Reset(); }
};
}  // namespace
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#if !defined(_WIN32)
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshMachine);
#endif
    return RUN_ALL_TESTS();
}

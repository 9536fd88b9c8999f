// The simulated debugger: OutputDebugStringA lines are kept for tests, one entry per call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim.h"

namespace {

// The same type as the lists compared with vxsim::DebugOutput().
typedef std::vector<std::string> Lines;

TEST(DebugOutput, KeepsEachCallInOrder) {
    OutputDebugStringA("[QXUSB] first");
    OutputDebugStringA("second\n");
    // An empty string is kept as an entry, unlike a null pointer.
    OutputDebugStringA("");
    OutputDebugStringA(nullptr);  // ignored, as Windows does
    // Text is stored exactly as passed, with any trailing newline kept.
    EXPECT_EQ((Lines{"[QXUSB] first", "second\n", ""}), vxsim::DebugOutput());

    vxsim::ClearDebugOutput();
    EXPECT_TRUE(vxsim::DebugOutput().empty());

    OutputDebugStringA("again");
    // Reset also empties the kept lines.
    vxsim::Reset();
    EXPECT_TRUE(vxsim::DebugOutput().empty());
}

TEST(DebugOutput, TakesLinesFromManyThreads) {
    const int kThreads = 4;
    const int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                OutputDebugStringA(("thread " + std::to_string(t)).c_str());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    Lines lines = vxsim::DebugOutput();
    // 4 threads × 500 calls gives 2000 entries, so no call was lost under contention.
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    for (const std::string& line : lines) {
        EXPECT_EQ(0u, line.rfind("thread ", 0)) << line;
        // "thread " plus one digit is 8 characters, so no entry was split or merged with another
        // thread's text.
        EXPECT_EQ(8u, line.size()) << line;
    }
}

TEST(DebugOutput, KeepsTheLatestLinesOfALongRun) {
    // 100025 calls overflow the store. The oldest lines are dropped, and at least 50000 of the
    // newest remain. For example, with 100000 kept, the front is "25".
    const int kWritten = 100000 + 25;
    for (int i = 0; i < kWritten; ++i) OutputDebugStringA(std::to_string(i).c_str());
    Lines lines = vxsim::DebugOutput();
    EXPECT_LE(lines.size(), 100000u);
    EXPECT_GE(lines.size(), 50000u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::to_string(kWritten - 1), lines.back());
    // Still one unbroken run of the newest lines.
    EXPECT_EQ(std::to_string(kWritten - static_cast<int>(lines.size())), lines.front());
}

TEST(DebugOutput, MirrorsToStderrOnlyWhenAsked) {
    // With the variable unset, nothing reaches stderr.
    unsetenv("VELLUMARK_DEBUG_STDERR");
    testing::internal::CaptureStderr();
    OutputDebugStringA("quiet");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    setenv("VELLUMARK_DEBUG_STDERR", "1", 1);
    testing::internal::CaptureStderr();
    OutputDebugStringA("line one");
    OutputDebugStringA("line two\n");  // not doubled
    std::string mirrored = testing::internal::GetCapturedStderr();
    unsetenv("VELLUMARK_DEBUG_STDERR");
    // A newline is added only to a line that lacks one.
    EXPECT_EQ("line one\nline two\n", mirrored);
    // Lines are kept whether or not they are mirrored.
    EXPECT_EQ((Lines{"quiet", "line one", "line two\n"}), vxsim::DebugOutput());
}

}  // namespace

// The simulated machine's clock: manual time for deterministic tests.
#include "platform/sim/clock.h"

#include <gtest/gtest.h>

#include "platform/sim/sim.h"

namespace {

ULONGLONG LocalNow() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

TEST(ManualClock, StandsStillUntilAdvanced) {
    const SYSTEMTIME start = {2024, 2, 4, 29, 23, 59, 58, 500};
    vxsim::UseManualClock(start);
    EXPECT_TRUE(vxsim::IsManualClock());

    SYSTEMTIME st;
    GetLocalTime(&st);
    EXPECT_EQ(2024, st.wYear);
    EXPECT_EQ(2, st.wMonth);
    EXPECT_EQ(29, st.wDay);
    EXPECT_EQ(4, st.wDayOfWeek);
    EXPECT_EQ(23, st.wHour);
    EXPECT_EQ(59, st.wMinute);
    EXPECT_EQ(58, st.wSecond);
    EXPECT_EQ(500, st.wMilliseconds);
    DWORD ticks = GetTickCount();

    vxsim::AdvanceClock(1600);  // across midnight into March
    GetLocalTime(&st);
    EXPECT_EQ(3, st.wMonth);
    EXPECT_EQ(1, st.wDay);
    EXPECT_EQ(5, st.wDayOfWeek);
    EXPECT_EQ(0, st.wHour);
    EXPECT_EQ(0, st.wMinute);
    EXPECT_EQ(0, st.wSecond);
    EXPECT_EQ(100, st.wMilliseconds);
    EXPECT_EQ(ticks + 1600, GetTickCount());

    SYSTEMTIME utc;
    GetSystemTime(&utc);
    EXPECT_EQ(st.wDay, utc.wDay);
    EXPECT_EQ(st.wHour, utc.wHour);
}

TEST(ManualClock, SleepAdvancesItAtOnce) {
    vxsim::UseManualClock({2024, 1, 1, 1, 8, 0, 0, 0});
    ULONGLONG before = LocalNow();
    DWORD ticks = GetTickCount();
    Sleep(3600 * 1000);  // an hour, returned at once
    EXPECT_EQ(before + 3600ULL * 10000000ULL, LocalNow());
    EXPECT_EQ(ticks + 3600 * 1000, GetTickCount());
}

TEST(ManualClock, ResetReturnsToRealTime) {
    vxsim::UseManualClock({2001, 1, 1, 1, 0, 0, 0, 0});
    vxsim::Reset();
    EXPECT_FALSE(vxsim::IsManualClock());
    SYSTEMTIME st;
    GetLocalTime(&st);
    EXPECT_GE(st.wYear, 2024);

    vxsim::UseManualClock({2001, 1, 1, 1, 0, 0, 0, 0});
    vxsim::UseRealClock();
    EXPECT_FALSE(vxsim::IsManualClock());
    GetLocalTime(&st);
    EXPECT_GE(st.wYear, 2024);
}

TEST(ManualClock, InvalidStartFallsBackToAValidMoment) {
    vxsim::UseManualClock({2023, 2, 0, 30, 25, 0, 0, 0});
    SYSTEMTIME st;
    GetLocalTime(&st);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ(2000, st.wYear);
}

// The clock moves by less than a millisecond (a command's latency, a wait for a moment): the
// precise time follows at once, the tick count once a whole millisecond has gone by, and a
// moment passed already leaves the clock where it is.
TEST(ManualClock, MovesByLessThanAMillisecondAndTheTickCountKeepsUp) {
    vxsim::UseManualClock({2026, 12, 0, 13, 10, 0, 0, 0});
    const DWORD dwTicks = GetTickCount();
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    const ULONGLONG qwStart = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    ASSERT_TRUE(vxsim::clock::ManualAdvanceTo(qwStart + 6000));  // 0.6 ms
    EXPECT_EQ(dwTicks, GetTickCount());
    EXPECT_EQ(qwStart + 6000, vxsim::clock::LocalNow());
    ASSERT_TRUE(vxsim::clock::ManualAdvanceTo(qwStart + 12000));  // 1.2 ms
    EXPECT_EQ(dwTicks + 1, GetTickCount());
    ASSERT_TRUE(vxsim::clock::ManualAdvanceTo(qwStart));  // in the past: stays
    EXPECT_EQ(qwStart + 12000, vxsim::clock::LocalNow());
    Sleep(5);
    EXPECT_EQ(dwTicks + 6, GetTickCount());
    EXPECT_EQ(qwStart + 62000, vxsim::clock::LocalNow());
}

}  // namespace

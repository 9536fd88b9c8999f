// The engine's clock against the operating system itself (linux: the stand-in on real time;
// win32: Windows' or Wine's own timers).
#include <gtest/gtest.h>

#include "sync/SyncClock.h"

namespace {

// A wait for a moment ends at it or after it, never before (the engine reads the time right
// after the wait and would carry the wrong second), and not long after; a moment passed
// already does not wait.
TEST(SyncClock, AWaitEndsAtItsMomentNotBefore) {
    C_SyncClock clock;
    // Which wait the system gave (Windows 10 1803 and later: a high-resolution timer).
    RecordProperty("high_resolution_timer", clock.IsHighResolution() ? 1 : 0);
    for (LONGLONG llAhead : {20 * kSyncTicksPerMillisecond, 3 * kSyncTicksPerMillisecond}) {
        SCOPED_TRACE(llAhead);
        const LONGLONG llMoment = clock.Now() + llAhead;
        clock.WaitUntil(llMoment);
        const LONGLONG llLate = clock.Now() - llMoment;
        EXPECT_GE(llLate, 0);
        // Generous: a loaded machine may run the thread late; a wait of the wrong kind (the
        // system's 15.6 ms tick rounded up, a relative time read as absolute) is later still.
        EXPECT_LT(llLate, 500 * kSyncTicksPerMillisecond);
    }
    const LONGLONG llBefore = clock.Now();
    clock.WaitUntil(llBefore - kSyncTicksPerSecond);
    EXPECT_LT(clock.Now() - llBefore, 100 * kSyncTicksPerMillisecond);
}

TEST(SyncClock, ReadsUtcAndGivesLocalTimeWithTheSystemsBias) {
    C_SyncClock clock;
    FILETIME ft = {};
    GetSystemTimeAsFileTime(&ft);
    const LONGLONG llSystem =
        static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    const LONGLONG llNow = clock.Now();
    EXPECT_LT(llNow - llSystem, kSyncTicksPerSecond);
    EXPECT_GT(llNow - llSystem, -kSyncTicksPerSecond);
    FILETIME ftLocal = {};
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &ftLocal));
    const LONGLONG llLocal = static_cast<LONGLONG>(
        (static_cast<ULONGLONG>(ftLocal.dwHighDateTime) << 32) | ftLocal.dwLowDateTime);
    EXPECT_EQ(llLocal - llSystem, clock.ToLocal(llNow) - llNow);
}

}  // namespace

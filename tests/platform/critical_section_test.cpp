// Critical sections: re-entrant for the owner, exclusive against every other thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win32.h"

namespace {

class CriticalSection : public ::testing::Test {
protected:
    CriticalSection() { InitializeCriticalSection(&m_cs); }
    ~CriticalSection() override { DeleteCriticalSection(&m_cs); }

    // Probes from a fresh thread and joins before returning, so the answer is settled; on success
    // it leaves at once, so the probe never keeps the section held.
    bool TryFromOtherThread() {
        bool bEntered = false;
        std::thread other([&] {
            bEntered = TryEnterCriticalSection(&m_cs) != FALSE;
            if (bEntered) LeaveCriticalSection(&m_cs);
        });
        other.join();
        return bEntered;
    }

    CRITICAL_SECTION m_cs;
};

TEST_F(CriticalSection, OwnerMayEnterAgainAndMustLeaveAsOften) {
    EnterCriticalSection(&m_cs);
    EnterCriticalSection(&m_cs);
    // The owner's try succeeds and counts as a third entry, so three leaves follow before another
    // thread may get in.
    EXPECT_TRUE(TryEnterCriticalSection(&m_cs));
    EXPECT_FALSE(TryFromOtherThread());

    LeaveCriticalSection(&m_cs);
    LeaveCriticalSection(&m_cs);
    EXPECT_FALSE(TryFromOtherThread());  // still held once

    LeaveCriticalSection(&m_cs);
    EXPECT_TRUE(TryFromOtherThread());
}

TEST_F(CriticalSection, OtherThreadWaitsUntilFullyLeft) {
    EnterCriticalSection(&m_cs);
    EnterCriticalSection(&m_cs);
    std::atomic<bool> bEntered(false);
    std::thread other([&] {
        EnterCriticalSection(&m_cs);
        bEntered = true;
        LeaveCriticalSection(&m_cs);
    });
    // One entry still remains, so the other thread stays blocked in its enter.
    LeaveCriticalSection(&m_cs);
    // Give the other thread ample time to get in if it wrongly could; it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bEntered);
    // This last leave frees the section; the join then waits until the other thread has entered
    // and set the flag.
    LeaveCriticalSection(&m_cs);
    other.join();
    EXPECT_TRUE(bEntered);
}

TEST_F(CriticalSection, KeepsNestedUpdatesFromTwoThreadsApart) {
    long nCounter = 0;  // deliberately not atomic: the section is the only guard
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            EnterCriticalSection(&m_cs);
            EnterCriticalSection(&m_cs);
            // The read sits under both entries and the write under only the outer one; if the
            // inner leave freed the section, the threads could interleave and lose increments.
            long value = nCounter;
            LeaveCriticalSection(&m_cs);
            nCounter = value + 1;
            LeaveCriticalSection(&m_cs);
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    // Two threads times 20000 iterations each.
    EXPECT_EQ(40000, nCounter);
}

}  // namespace

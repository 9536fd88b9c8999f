// Threads, events, mutexes and WaitForSingleObject: what a thread sees of them in every build,
// the stand-in held against Windows (Wine).
#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

// RunThread and the tests wait on this bound instead of INFINITE, so a wait that never ends fails
// the test instead of hanging the whole run.
const DWORD kBounded = 10000;  // ms: a wait that must end long before this

// Shared between a test and WaitForGate. The thread writes dwSeenId before it blocks, and the test
// reads it only after waiting on the thread handle, so the write is done before the read.
struct GateParam {
    HANDLE hGate;
    DWORD dwSeenId;
};

// The exit code tells the test which way the gate wait went: 41 when the gate was signalled, 40 on
// any other wait result.
DWORD WINAPI WaitForGate(LPVOID pParam) {
    GateParam* p = static_cast<GateParam*>(pParam);
    p->dwSeenId = GetCurrentThreadId();
    return WaitForSingleObject(p->hGate, INFINITE) == WAIT_OBJECT_0 ? 41 : 40;
}

// Takes the mutex and returns without releasing it, so the mutex is left owned by a thread that
// has ended. That is what makes the test's next wait report it as abandoned.
DWORD WINAPI TakeAndKeep(LPVOID pMutex) {
    return WaitForSingleObject(static_cast<HANDLE>(pMutex), INFINITE);
}

// Polls with a zero timeout from a second thread. It returns WAIT_TIMEOUT while another thread
// owns the mutex. On success the thread ends still holding it, so a successful try also abandons
// the mutex.
DWORD WINAPI TryMutex(LPVOID pMutex) {
    return WaitForSingleObject(static_cast<HANDLE>(pMutex), 0);
}

// Exits with 0 on success, otherwise with the last-error code, so the caller can compare the
// result with ERROR_NOT_OWNER.
DWORD WINAPI ReleaseForeign(LPVOID pMutex) {
    return ReleaseMutex(static_cast<HANDLE>(pMutex)) ? 0 : GetLastError();
}

// Runs the routine on a thread of its own and returns its exit code.
DWORD RunThread(LPTHREAD_START_ROUTINE pfn, LPVOID pParam) {
    HANDLE hThread = CreateThread(nullptr, 0, pfn, pParam, 0, nullptr);
    // 0xDEAD (creation failed) and 0xBAD (no exit within kBounded) match no wait result, so either
    // one fails the caller's expectation.
    if (hThread == nullptr) return 0xDEAD;
    DWORD dwCode = 0xBAD;
    if (WaitForSingleObject(hThread, kBounded) == WAIT_OBJECT_0)
        GetExitCodeThread(hThread, &dwCode);
    CloseHandle(hThread);
    return dwCode;
}

TEST(Waits, ThreadIsStillActiveUntilItsRoutineReturnsWithItsExitCode) {
    // Manual-reset and created unset, so the thread stays blocked until SetEvent and the test can
    // watch it while it is running.
    GateParam param = {CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
    DWORD dwId = 0;
    HANDLE hThread = CreateThread(nullptr, 0, WaitForGate, &param, 0, &dwId);
    ASSERT_NE(nullptr, hThread);
    EXPECT_NE(0u, dwId);
    DWORD dwCode = 0;
    EXPECT_TRUE(GetExitCodeThread(hThread, &dwCode));
    EXPECT_EQ(STILL_ACTIVE, dwCode);
    // Times out because the thread is still blocked on the gate.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hThread, 20));

    EXPECT_TRUE(SetEvent(param.hGate));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, kBounded));
    EXPECT_TRUE(GetExitCodeThread(hThread, &dwCode));
    EXPECT_EQ(41u, dwCode);
    EXPECT_EQ(dwId, param.dwSeenId);
    // A finished thread stays signalled.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 0));
    CloseHandle(hThread);
    CloseHandle(param.hGate);
}

TEST(Waits, ManualResetEventsStaySetAutoResetEventsReleaseOneWait) {
    HANDLE hManual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE hAuto = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(nullptr, hManual);
    ASSERT_NE(nullptr, hAuto);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hManual, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hManual, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hAuto, 0));
    // The first wait on the auto-reset event consumed its signal.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hAuto, 0));

    EXPECT_TRUE(ResetEvent(hManual));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hManual, 10));
    EXPECT_TRUE(SetEvent(hAuto));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hAuto, kBounded));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hAuto, 0));
    CloseHandle(hManual);
    CloseHandle(hAuto);
}

TEST(Waits, MutexLeftByAThreadThatEndedIsAbandoned) {
    HANDLE hMutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(nullptr, hMutex);
    ASSERT_EQ(WAIT_OBJECT_0, RunThread(TakeAndKeep, hMutex));

    // An abandoned wait still hands ownership to the waiter.
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(hMutex, kBounded));
    // The abandoning wait took it: it is ours now, re-entrantly.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hMutex, 0));
    EXPECT_EQ(WAIT_TIMEOUT, RunThread(TryMutex, hMutex));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), RunThread(ReleaseForeign, hMutex));
    // The recursion count is two after the abandoned wait and the re-entrant wait, so two releases
    // free the mutex and a third fails.
    EXPECT_TRUE(ReleaseMutex(hMutex));
    EXPECT_TRUE(ReleaseMutex(hMutex));
    EXPECT_FALSE(ReleaseMutex(hMutex));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());
    // Once the mutex is fully released, another thread can take it.
    EXPECT_EQ(WAIT_OBJECT_0, RunThread(TryMutex, hMutex));
    CloseHandle(hMutex);
}

TEST(Waits, MutexCreatedOwnedBelongsToItsCreator) {
    HANDLE hMutex = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(nullptr, hMutex);
    EXPECT_EQ(WAIT_TIMEOUT, RunThread(TryMutex, hMutex));
    EXPECT_TRUE(ReleaseMutex(hMutex));
    // The thread takes the mutex and ends without releasing it.
    EXPECT_EQ(WAIT_OBJECT_0, RunThread(TryMutex, hMutex));
    // That thread ended holding it.
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(hMutex, kBounded));
    EXPECT_TRUE(ReleaseMutex(hMutex));
    CloseHandle(hMutex);
}

TEST(Waits, HandlesThatAreNoWaitableObjectFail) {
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // After closing, the handle value no longer names an object.
    CloseHandle(hEvent);
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(hEvent, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(SetEvent(hEvent));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    DWORD dwCode = 0;
    EXPECT_FALSE(GetExitCodeThread(hEvent, &dwCode));
}

}  // namespace

// Threads, events, mutexes and waits of the kernel32 stand-in. Every object lives in the handle
// table; its state changes under the one wait lock (platform/sim/waits.h), which every waiter
// watches.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/posix/kernel32_objects.h"
#include "platform/sim/clock.h"
#include "platform/sim/faults.h"
#include "platform/sim/waits.h"
#include "platform/win32.h"

namespace vxsim {
namespace kernel {

// Returns null when the handle names no Event; SetEvent and ResetEvent turn that into
// ERROR_INVALID_HANDLE.
std::shared_ptr<Event> EventOf(HANDLE handle) {
    return handles::LookupAs<Event>(handle);
}

}  // namespace kernel
}  // namespace vxsim

namespace {

using vxsim::kernel::Event;
using vxsim::kernel::Waitable;

// Signaled holds while the mutex is free or already held by the asking thread, so a second wait by
// the owner never blocks and only bumps the count in Acquire.
class Mutex : public Waitable, public std::enable_shared_from_this<Mutex> {
public:
    bool Signaled(DWORD self) const override { return owner == 0 || owner == self; }
    DWORD Acquire(DWORD self) override;
    void TakeBy(DWORD self);

    DWORD owner = 0;  // thread id, 0 when free
    // Number of unreleased acquisitions by the owner; ReleaseMutex frees the mutex only when this
    // reaches zero, so a mutex taken three times needs three releases.
    LONG count = 0;
    // Set by OwnedMutexes::Abandon and cleared by the first Acquire afterwards, so exactly one
    // waiter gets WAIT_ABANDONED.
    bool abandoned = false;
};

// Once done is set, Acquire changes nothing, so every waiter on a finished thread succeeds,
// however many there are.
class Thread : public Waitable {
public:
    bool Signaled(DWORD) const override { return done; }
    DWORD Acquire(DWORD) override { return WAIT_OBJECT_0; }

    // Zero until the new thread stores its own id; CreateThread waits on this when the caller asks
    // for the id.
    DWORD id = 0;
    bool done = false;
    DWORD exitCode = STILL_ACTIVE;
};

// The mutexes a thread owns, so that they are abandoned when it ends, whichever way it was
// started. Touched only by its own thread.
struct OwnedMutexes {
    // Weak pointers keep this list from holding a mutex alive once its handles are gone; expired
    // entries are skipped by Abandon.
    std::vector<std::weak_ptr<Mutex>> mutexes;
    // For threads started through CreateThread the list is already empty here, because the thread
    // body calls Abandon itself.
    ~OwnedMutexes() {
        if (!mutexes.empty()) Abandon();
    }
    void Abandon();
};

thread_local OwnedMutexes t_owned;

// Only mutexes this thread still owns are touched; each is freed with count 0 and marked
// abandoned. NotifyAll runs after the wait lock is dropped so blocked waiters re-check their
// predicates.
void OwnedMutexes::Abandon() {
    {
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        const DWORD self = GetCurrentThreadId();
        for (auto& weak : mutexes) {
            auto mutex = weak.lock();
            if (mutex && mutex->owner == self) {
                mutex->owner = 0;
                mutex->count = 0;
                mutex->abandoned = true;
            }
        }
        mutexes.clear();
    }
    vxsim::waits::NotifyAll();
}

// Caller must hold the wait lock, and self must be the calling thread, because the mutex is
// recorded in that thread's own t_owned; a recursive take goes through Acquire's first branch and
// adds no second entry.
void Mutex::TakeBy(DWORD self) {
    owner = self;
    count = 1;
    t_owned.mutexes.push_back(shared_from_this());
}

// Runs under the wait lock right after Signaled held, so owner is either self or 0. If the
// previous owner ended without releasing, the taker gets count 1 and WAIT_ABANDONED once; later
// waits return WAIT_OBJECT_0.
DWORD Mutex::Acquire(DWORD self) {
    if (owner == self) {
        ++count;
        return WAIT_OBJECT_0;
    }
    TakeBy(self);
    if (abandoned) {
        abandoned = false;
        return WAIT_ABANDONED;
    }
    return WAIT_OBJECT_0;
}

// UTC now on the machine's clock, FILETIME units.
ULONGLONG UtcNow() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    // FILETIME counts 100-ns ticks since 1601 in two 32-bit halves; they are joined into one
    // 64-bit value.
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// fired latches once the due time is reached and armed is then cleared. Nothing notifies waiters
// when the due time passes, since Signaled only reads the clock; WaitForTimer therefore sleeps to
// the due time itself.
class WaitableTimer : public Waitable {
public:
    explicit WaitableTimer(bool manual) : manualReset(manual) {}
    bool Signaled(DWORD) const override { return fired || (armed && UtcNow() >= due); }
    // Auto-reset example: armed, due 100, now 150: armed becomes false, fired true, then fired
    // false again, and WAIT_OBJECT_0 is returned, so the next wait finds the timer neither armed
    // nor fired.
    DWORD Acquire(DWORD) override {
        if (armed && UtcNow() >= due) {
            armed = false;
            fired = true;
        }
        // A manual-reset timer stays fired until SetWaitableTimer re-arms it.
        if (!manualReset) fired = false;
        return WAIT_OBJECT_0;
    }
    const bool manualReset;
    bool armed = false;
    bool fired = false;
    ULONGLONG due = 0;  // UTC, FILETIME units
};

// Sleeps until a moment of UTC (FILETIME units) on the machine's clock.
void SleepUntilUtc(ULONGLONG qwUntil) {
    // The manual clock's machine keeps local time = UTC.
    if (vxsim::clock::ManualAdvanceTo(qwUntil)) {
        // When the manual clock takes the request, no real sleep is done; the yield gives other
        // runnable threads a turn first.
        sched_yield();
        return;
    }
    constexpr ULONGLONG kTicksPerSecond = 10000000;
    constexpr ULONGLONG kSecondsFrom1601To1970 = 11644473600ULL;
    // A moment before 1970 would give a negative tv_sec; such a moment is long past, so there is
    // nothing to wait for.
    if (qwUntil < kSecondsFrom1601To1970 * kTicksPerSecond) return;
    struct timespec ts;
    // Example: qwUntil = 11644473600 × 10^7 + 15,000,000 gives tv_sec 1 and tv_nsec 5,000,000 ×
    // 100 = 500,000,000.
    ts.tv_sec = static_cast<time_t>(qwUntil / kTicksPerSecond - kSecondsFrom1601To1970);
    ts.tv_nsec = static_cast<long>(qwUntil % kTicksPerSecond) * 100;
    // clock_nanosleep returns the error number instead of setting errno; on EINTR it is retried
    // with the same absolute target, so interruptions add no drift.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The timer state is read under the wait lock, but any sleep happens with the lock released so
// other threads can still set, cancel or wait.
DWORD WaitForTimer(const std::shared_ptr<WaitableTimer>& timer, DWORD dwMilliseconds) {
    ULONGLONG qwDue = 0;
    {
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        // Already fired: the wait succeeds at once, and Acquire clears fired for an auto-reset
        // timer.
        if (timer->fired || !timer->armed) {
            if (timer->fired) return timer->Acquire(GetCurrentThreadId());
            qwDue = 0;
        } else {
            qwDue = timer->due;
        }
    }
    if (qwDue == 0) {
        // Never set: nothing will signal it (Windows waits out the time-out).
        std::unique_lock<std::mutex> lock(vxsim::waits::Lock());
        if (!vxsim::waits::WaitUntil(lock, dwMilliseconds,
                                     [&] { return timer->Signaled(GetCurrentThreadId()); }))
            return WAIT_TIMEOUT;
        return timer->Acquire(GetCurrentThreadId());
    }
    // Example: now 1,000,000,000 and dwMilliseconds 50 (500,000 ticks) with due 1,000,800,000: the
    // sleep ends at 1,000,500,000, Signaled is still false, and WAIT_TIMEOUT is returned.
    const ULONGLONG qwNow = UtcNow();
    ULONGLONG qwUntil = qwDue;
    if (dwMilliseconds != INFINITE && qwNow + ULONGLONG(dwMilliseconds) * 10000 < qwDue)
        qwUntil = qwNow + ULONGLONG(dwMilliseconds) * 10000;
    // A due time already past skips the sleep and falls straight to the check below.
    if (qwUntil > qwNow) SleepUntilUtc(qwUntil);
    std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
    // Re-checked under the lock because the timer may have been set again or cancelled while this
    // thread slept.
    if (!timer->Signaled(GetCurrentThreadId())) return WAIT_TIMEOUT;
    return timer->Acquire(GetCurrentThreadId());
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Raised before the std::thread is made and lowered when its routine has returned, so
// RunningThreads counts a thread from creation through to its end.
size_t g_running = 0;  // under the wait lock

}  // namespace

namespace vxsim {
size_t RunningThreads() {
    std::lock_guard<std::mutex> guard(waits::Lock());
    return g_running;
}
}  // namespace vxsim

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Any flag other than STACK_SIZE_PARAM_IS_A_RESERVATION is refused, CREATE_SUSPENDED included;
    // the stack size argument is ignored.
    if (dwCreationFlags & ~static_cast<DWORD>(STACK_SIZE_PARAM_IS_A_RESERVATION)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (DWORD e = vxsim::faults::Point("CreateThread", ERROR_NOT_ENOUGH_MEMORY)) {
        SetLastError(e);
        return nullptr;
    }
    // The lambda holds its own shared_ptr, so the Thread record outlives a closed handle until the
    // routine has finished.
    auto thread = std::make_shared<Thread>();
    {
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        ++g_running;
    }
    try {
        // std::thread throws std::system_error when it cannot start a thread; the catch below
        // undoes the count.
        std::thread([thread, lpStartAddress, lpParameter] {
            {
                std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
                thread->id = GetCurrentThreadId();
            }
            vxsim::waits::NotifyAll();
            const DWORD code = lpStartAddress(lpParameter);
            // Abandoning before done is set means a waiter woken by the thread's handle already
            // sees its mutexes abandoned.
            t_owned.Abandon();
            {
                std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
                thread->exitCode = code;
                thread->done = true;
                --g_running;
            }
            vxsim::waits::NotifyAll();
        }).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
            --g_running;
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Only when the caller wants the id does it block until the new thread has stored it; the
    // handle itself is returned without that wait.
    if (lpThreadId != nullptr) {
        std::unique_lock<std::mutex> lock(vxsim::waits::Lock());
        vxsim::waits::WaitUntil(lock, INFINITE, [&] { return thread->id != 0; });
        *lpThreadId = thread->id;
    }
    return vxsim::handles::Insert(thread);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto thread = vxsim::handles::LookupAs<Thread>(hThread);
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    if (lpExitCode == nullptr) return Fail(ERROR_NOACCESS);
    std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
    *lpExitCode = thread->exitCode;
    return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
    if (lpName != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (DWORD e = vxsim::faults::Point("CreateEventA", ERROR_NOT_ENOUGH_MEMORY)) {
        SetLastError(e);
        return nullptr;
    }
    // Success clears the last error.
    SetLastError(ERROR_SUCCESS);
    return vxsim::handles::Insert(
        std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    auto event = vxsim::kernel::EventOf(hEvent);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    {
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        event->signaled = true;
    }
    // NotifyAll comes after the lock is released so that woken waiters can take it at once.
    vxsim::waits::NotifyAll();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto event = vxsim::kernel::EventOf(hEvent);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
    // No notify: clearing a signal can wake no one.
    event->signaled = false;
    return TRUE;
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
    if (lpName != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (DWORD e = vxsim::faults::Point("CreateMutexA", ERROR_NOT_ENOUGH_MEMORY)) {
        SetLastError(e);
        return nullptr;
    }
    auto mutex = std::make_shared<Mutex>();
    // The initial owner takes it through TakeBy, so it is recorded in the creating thread's owned
    // list and abandoned if that thread ends holding it.
    if (bInitialOwner) {
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        mutex->TakeBy(GetCurrentThreadId());
    }
    SetLastError(ERROR_SUCCESS);
    return vxsim::handles::Insert(mutex);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    auto mutex = vxsim::handles::LookupAs<Mutex>(hMutex);
    if (!mutex) return Fail(ERROR_INVALID_HANDLE);
    const DWORD self = GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        if (mutex->owner != self) return Fail(ERROR_NOT_OWNER);
        // Inner releases of a recursive hold only lower the count and wake no one.
        if (--mutex->count > 0) return TRUE;
        mutex->owner = 0;
        // Removing the entry keeps a later thread exit from marking a mutex it no longer owns as
        // abandoned.
        auto& owned = t_owned.mutexes;
        owned.erase(
            std::remove_if(owned.begin(), owned.end(),
                           [&](const std::weak_ptr<Mutex>& weak) { return weak.lock() == mutex; }),
            owned.end());
    }
    vxsim::waits::NotifyAll();
    return TRUE;
}

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpTimerName, DWORD dwFlags,
                                     DWORD) {
    if (lpTimerName != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION is accepted but has no effect; dwDesiredAccess is not
    // looked at.
    if (dwFlags & ~(CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (DWORD e = vxsim::faults::Point("CreateWaitableTimerExW", ERROR_NOT_ENOUGH_MEMORY)) {
        SetLastError(e);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return vxsim::handles::Insert(
        std::make_shared<WaitableTimer>((dwFlags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0));
}

BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                             PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID, BOOL) {
    auto timer = vxsim::handles::LookupAs<WaitableTimer>(hTimer);
    if (!timer) return Fail(ERROR_INVALID_HANDLE);
    if (lpDueTime == nullptr) return Fail(ERROR_NOACCESS);
    if (lPeriod != 0 || pfnCompletionRoutine != nullptr) return Fail(ERROR_NOT_SUPPORTED);
    const LONGLONG llDue = lpDueTime->QuadPart;
    // A negative due time is relative: -10,000,000 means one second after now.
    const ULONGLONG qwDue =
        llDue >= 0 ? static_cast<ULONGLONG>(llDue) : UtcNow() + static_cast<ULONGLONG>(-llDue);
    {
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        // Re-arming clears an earlier firing, so a manual-reset timer goes back to unsignalled
        // until the new due time.
        timer->fired = false;
        timer->armed = true;
        timer->due = qwDue;
    }
    // Wakes waiters blocked in the never-set branch of WaitForTimer.
    vxsim::waits::NotifyAll();
    return TRUE;
}

BOOL WINAPI CancelWaitableTimer(HANDLE hTimer) {
    auto timer = vxsim::handles::LookupAs<WaitableTimer>(hTimer);
    if (!timer) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
    // Only disarms; a timer that has already fired stays signalled, and nothing is notified.
    timer->armed = false;
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    if (DWORD e = vxsim::faults::Point("WaitForSingleObject", ERROR_INVALID_HANDLE)) {
        SetLastError(e);
        return WAIT_FAILED;
    }
    // Timers are checked first because they need the clock-driven path of WaitForTimer.
    if (auto timer = vxsim::handles::LookupAs<WaitableTimer>(hHandle))
        return WaitForTimer(timer, dwMilliseconds);
    auto object = vxsim::handles::LookupAs<Waitable>(hHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(vxsim::waits::Lock());
    // Signaled and Acquire both run under the one wait lock, so two waiters on an auto-reset
    // object cannot both take the same signal.
    if (!vxsim::waits::WaitUntil(lock, dwMilliseconds, [&] { return object->Signaled(self); }))
        return WAIT_TIMEOUT;
    return object->Acquire(self);
}

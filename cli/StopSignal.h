// A request to end a long run (watch, the service) from another thread or a signal handler:
// Ctrl-C, the service's stop handler, a test. The run looks at it between short waits, so it
// ends within a fraction of a second once asked.
#pragma once

#include <atomic>

#include "platform/win32.h"

class C_StopSignal {
public:
    C_StopSignal() = default;
    C_StopSignal(const C_StopSignal&) = delete;
    C_StopSignal& operator=(const C_StopSignal&) = delete;

    // Safe from a signal handler (a lock-free flag).
    void Request() { m_bStop.store(true); }
    bool IsRequested() const { return m_bStop.load(); }

    // Waits dwMilliseconds (by GetTickCount) in steps of at most kStepMs, handing the thread's
    // messages on meanwhile (what the system posts to it, and the simulated machine's plug and
    // unplug). True as soon as a stop is requested, false when the time is over.
    bool Wait(DWORD dwMilliseconds);

    static constexpr DWORD kStepMs = 50;

private:
    std::atomic<bool> m_bStop{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may set the flag");
};

// Ctrl-C (SIGINT) and SIGTERM request a stop of pStop; null gives them their default meaning
// back.
void StopOnInterrupt(C_StopSignal* pStop);

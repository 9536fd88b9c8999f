/*
 * Keeps the single lock and condition variable that every waitable object changes state under,
 * plus counts of blocked threads that tests poll. WaitUntil first looks at ready(), then blocks.
 * An untimed wait uses the predicate form. A timed wait loops: on the manual clock it compares
 * elapsed ticks with the time-out and sleeps until NotifyAll, and on real time it sleeps until a
 * steady_clock deadline.
 */
#include "platform/sim/waits.h"

#include <chrono>
#include <condition_variable>

#include "platform/sim/clock.h"

namespace vxsim {
namespace waits {
namespace {

struct WaitState {
    std::mutex lock;
    std::condition_variable changed;
    size_t timedWaiters = 0;
    size_t waiters = 0;
};

WaitState& State() {
    static WaitState* state = new WaitState;  // never destroyed: usable from static destructors
    return *state;
}

}  // namespace

std::mutex& Lock() {
    return State().lock;
}

void NotifyAll() {
    WaitState& s = State();
    // Taking the lock orders this wake-up after any waiter's last look at its object, so no
    // waiter can miss it.
    { std::lock_guard<std::mutex> guard(s.lock); }
    s.changed.notify_all();
}

bool WaitUntil(std::unique_lock<std::mutex>& lock, DWORD dwMilliseconds,
               const std::function<bool()>& ready) {
    if (ready()) return true;
    if (dwMilliseconds == 0) return false;
    WaitState& s = State();
    // The counts change only with the lock held, which TimedWaiters and Waiters also take, so they
    // read a settled value.
    ++s.waiters;
    if (dwMilliseconds == INFINITE) {
        s.changed.wait(lock, ready);
        --s.waiters;
        return true;
    }

    DWORD dwStartTick = 0;
    const bool bManual = clock::ManualNow(nullptr, &dwStartTick);
    const auto realDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    ++s.timedWaiters;
    bool bReady = false;
    for (;;) {
        if (ready()) {
            bReady = true;
            break;
        }
        DWORD dwNow = 0;
        const bool bManualNow = clock::ManualNow(nullptr, &dwNow);
        // The start tick belongs to the other clock, so elapsed time can no longer be measured.
        if (bManualNow != bManual) break;
        if (bManual) {
            // Unsigned subtraction survives a tick wrap: a start of 0xFFFFFFF0 and a now of 0x10
            // give 0x20 elapsed.
            if (dwNow - dwStartTick >= dwMilliseconds) break;
            // There is no deadline here, because only NotifyAll from a clock advance can make time
            // pass.
            s.changed.wait(lock);
        } else {
            if (std::chrono::steady_clock::now() >= realDeadline) break;
            s.changed.wait_until(lock, realDeadline);
        }
    }
    --s.timedWaiters;
    --s.waiters;
    return bReady;
}

}  // namespace waits

size_t TimedWaiters() {
    std::lock_guard<std::mutex> guard(waits::Lock());
    return waits::State().timedWaiters;
}

size_t Waiters() {
    std::lock_guard<std::mutex> guard(waits::Lock());
    return waits::State().waiters;
}

}  // namespace vxsim

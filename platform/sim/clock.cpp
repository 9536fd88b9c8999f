#include "platform/sim/clock.h"

#include <mutex>

#include "platform/sim/sim.h"
#include "platform/sim/waits.h"

namespace vxsim {
namespace {

// A fresh manual clock's tick count: some time after boot, like a machine that has been up.
constexpr DWORD kManualTickStart = 60000;
constexpr ULONGLONG kTicksPerMillisecond = 10000;

struct ClockState {
    std::mutex lock;
    bool bManual = false;
    ULONGLONG qwLocalTime = 0;  // 100-ns units since 1601-01-01
    DWORD dwTickCount = 0;
};

ClockState& State() {
    static ClockState* state = new ClockState;  // never destroyed: usable from static destructors
    return *state;
}

}  // namespace

void UseManualClock(const SYSTEMTIME& start) {
    FILETIME ft;
    if (!SystemTimeToFileTime(&start, &ft)) {
        // Out-of-range fields: start at a plain, valid moment instead of an undefined one.
        SYSTEMTIME fallback = {2000, 1, 6, 1, 0, 0, 0, 0};
        SystemTimeToFileTime(&fallback, &ft);
    }
    ClockState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.bManual = true;
        s.qwLocalTime = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        s.dwTickCount = kManualTickStart;
    }
    waits::NotifyAll();  // timed waits now count on this clock
}

void AdvanceClock(DWORD milliseconds) {
    clock::ManualSleep(milliseconds);
}

void UseRealClock() {
    clock::ResetClock();
}

bool IsManualClock() {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.bManual;
}

namespace clock {

bool ManualNow(ULONGLONG* pLocalTime, DWORD* pTickCount) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.bManual) return false;
    if (pLocalTime) *pLocalTime = s.qwLocalTime;
    if (pTickCount) *pTickCount = s.dwTickCount;
    return true;
}

bool ManualSleep(DWORD dwMilliseconds) {
    ClockState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.bManual) return false;
        s.qwLocalTime += dwMilliseconds * kTicksPerMillisecond;
        s.dwTickCount += dwMilliseconds;  // wraps after 49.7 days, as Windows' does
    }
    waits::NotifyAll();  // timed waits whose deadline passed end now
    return true;
}

void ResetClock() {
    ClockState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.bManual = false;
        s.qwLocalTime = 0;
        s.dwTickCount = 0;
    }
    waits::NotifyAll();
}

}  // namespace clock
}  // namespace vxsim

#include "platform/sim/clock.h"

#include <mutex>

#include "platform/sim/sim.h"
#include "platform/sim/waits.h"

namespace vxsim {
namespace {

// A fresh manual clock's tick count: some time after boot, like a machine that has been up.
constexpr DWORD kManualTickStart = 60000;
constexpr ULONGLONG kTicksPerMillisecond = 10000;

// The tick count follows the local time in whole milliseconds, so that the clock can move by
// less than a millisecond (a device's command latency) without the two parting.
struct ClockState {
    std::mutex lock;
    bool bManual = false;
    ULONGLONG qwLocalTime = 0;  // 100-ns units since 1601-01-01
    ULONGLONG qwStartTime = 0;  // the local time the manual clock started at
    DWORD TickCount() const {
        // Wraps after 49.7 days, as Windows' does.
        return kManualTickStart +
               static_cast<DWORD>((qwLocalTime - qwStartTime) / kTicksPerMillisecond);
    }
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
        s.qwStartTime = s.qwLocalTime;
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
    if (pTickCount) *pTickCount = s.TickCount();
    return true;
}

bool ManualSleep(DWORD dwMilliseconds) {
    ClockState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.bManual) return false;
        s.qwLocalTime += dwMilliseconds * kTicksPerMillisecond;
    }
    waits::NotifyAll();  // timed waits whose deadline passed end now
    return true;
}

bool ManualAdvanceTo(ULONGLONG qwLocalTime) {
    ClockState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.bManual) return false;
        if (qwLocalTime <= s.qwLocalTime) return true;
        s.qwLocalTime = qwLocalTime;
    }
    waits::NotifyAll();
    return true;
}

ULONGLONG LocalNow() {
    ULONGLONG qwNow = 0;
    if (ManualNow(&qwNow, nullptr)) return qwNow;
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    FileTimeToLocalFileTime(&ft, &ft);
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void ResetClock() {
    ClockState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.bManual = false;
        s.qwLocalTime = 0;
        s.qwStartTime = 0;
    }
    waits::NotifyAll();
}

}  // namespace clock
}  // namespace vxsim

// The simulated machine's clock, as the kernel32 stand-in sees it. Real time unless a test (or
// the demo) switched to the manual clock, which stands still until advanced.
#pragma once

#include "platform/win32.h"

namespace vxsim {
namespace clock {

// When the manual clock is on: its local time in 100-ns units since 1601-01-01 and its tick
// count, and true. False (outputs untouched) on real time.
bool ManualNow(ULONGLONG* pLocalTime, DWORD* pTickCount);

// When the manual clock is on, advances it by the given time and returns true: Sleep then
// returns at once. False on real time.
bool ManualSleep(DWORD dwMilliseconds);

// When the manual clock is on, moves it on to the given local time (100-ns units since
// 1601-01-01) unless it is there already, and returns true: a thread waiting for a moment on the
// manual clock is the one that moves it, as Sleep is. False on real time.
bool ManualAdvanceTo(ULONGLONG qwLocalTime);

// The machine's local time in 100-ns units since 1601-01-01, on whichever clock runs: what a
// device of the machine reads as "now" (the manual clock's machine keeps local time = UTC).
ULONGLONG LocalNow();

// Back to real time.
void ResetClock();

}  // namespace clock
}  // namespace vxsim

// The clock the engine sets gadgets by: the PC's time read as finely as the system offers, and a
// wait for a moment that ends as close to it as the system allows.
#pragma once

#include "platform/win32.h"

// FILETIME units: 100 ns.
constexpr LONGLONG kSyncTicksPerMillisecond = 10000;
constexpr LONGLONG kSyncTicksPerSecond = 10000000;

class C_SyncClock {
public:
    C_SyncClock();
    ~C_SyncClock();
    C_SyncClock(const C_SyncClock&) = delete;
    C_SyncClock& operator=(const C_SyncClock&) = delete;

    // UTC now, 100-ns units since 1601-01-01: the precise system time where Windows has it
    // (8 and later), the plain one (as fine as the clock tick) on Windows 7.
    LONGLONG Now();
    // A UTC moment as local time, with the bias in force now.
    LONGLONG ToLocal(LONGLONG llUtc);
    // Returns at the moment (UTC) or just after it: a waitable timer, high-resolution where the
    // system offers one (Windows 10 1803 and later), else with the system timer at 1 ms for the
    // wait. A moment passed already returns at once.
    void WaitUntil(LONGLONG llUtc);
    // Whether the waits use a high-resolution timer.
    bool IsHighResolution() const { return m_bHighResolution; }

private:
    typedef void(WINAPI* PFN_GETTIME)(LPFILETIME);

    PFN_GETTIME m_pfnGetTime;
    HANDLE m_hTimer;  // null: none could be made; waits then sleep
    bool m_bHighResolution;
};

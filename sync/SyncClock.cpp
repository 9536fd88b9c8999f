#include "sync/SyncClock.h"

namespace {

LONGLONG ToTicks(const FILETIME& ft) {
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) |
                                 ft.dwLowDateTime);
}

// The generic entry point GetProcAddress hands out, as the function it names.
template <typename TFunction>
TFunction AsFunction(FARPROC pfn) {
    return reinterpret_cast<TFunction>(reinterpret_cast<void (*)(void)>(pfn));
}

}  // namespace

C_SyncClock::C_SyncClock()
    : m_pfnGetTime(&GetSystemTimeAsFileTime), m_hTimer(nullptr), m_bHighResolution(false) {
    // Looked up, not imported: Windows 7 has no precise time and would refuse to load the program.
    HMODULE hKernel = GetModuleHandleA("kernel32.dll");
    if (hKernel != nullptr) {
        FARPROC pfn = GetProcAddress(hKernel, "GetSystemTimePreciseAsFileTime");
        if (pfn != nullptr) m_pfnGetTime = AsFunction<PFN_GETTIME>(pfn);
    }
    m_hTimer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                      TIMER_ALL_ACCESS);
    m_bHighResolution = m_hTimer != nullptr;
    if (m_hTimer == nullptr)
        m_hTimer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

C_SyncClock::~C_SyncClock() {
    if (m_hTimer != nullptr) CloseHandle(m_hTimer);
}

LONGLONG C_SyncClock::Now() {
    FILETIME ft;
    m_pfnGetTime(&ft);
    return ToTicks(ft);
}

LONGLONG C_SyncClock::ToLocal(LONGLONG llUtc) {
    FILETIME ftUtc, ftLocal;
    ftUtc.dwLowDateTime = static_cast<DWORD>(llUtc);
    ftUtc.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(llUtc) >> 32);
    if (!FileTimeToLocalFileTime(&ftUtc, &ftLocal)) return llUtc;
    return ToTicks(ftLocal);
}

void C_SyncClock::WaitUntil(LONGLONG llUtc) {
    LONGLONG llLeft = llUtc - Now();
    if (llLeft <= 0) return;
    // Without a high-resolution timer the system's timers run on its clock tick (15.6 ms by
    // default): ask for 1 ms while this wait lasts.
    const bool bPeriod = !m_bHighResolution && timeBeginPeriod(1) == TIMERR_NOERROR;
    bool bWaited = false;
    if (m_hTimer != nullptr) {
        // A relative due time: high-resolution timers take no absolute one.
        LARGE_INTEGER due;
        due.QuadPart = -llLeft;
        if (SetWaitableTimer(m_hTimer, &due, 0, nullptr, nullptr, FALSE)) {
            // Bounded: a clock set back while waiting must not hold the caller.
            const DWORD dwBound = static_cast<DWORD>(llLeft / kSyncTicksPerMillisecond) + 1000;
            bWaited = WaitForSingleObject(m_hTimer, dwBound) == WAIT_OBJECT_0;
        }
    }
    if (!bWaited) {
        // No timer: sleep in whole milliseconds until the moment has passed.
        for (int i = 0; i < 100000 && (llLeft = llUtc - Now()) > 0; ++i)
            Sleep(static_cast<DWORD>((llLeft + kSyncTicksPerMillisecond - 1) /
                                     kSyncTicksPerMillisecond));
    }
    if (bPeriod) timeEndPeriod(1);
}

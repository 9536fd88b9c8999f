// kernel32 stand-in: errors, time, threads, critical sections, debug output, module name.
// The private-profile reader and the multibyte string functions live in their own files.
#include "platform/posix/kernel32.h"

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/sim/clock.h"
#include "platform/sim/debug_output.h"
#include "platform/sim/desktop.h"

namespace {

// Each thread keeps its own last error, starting at ERROR_SUCCESS, so SetLastError on one thread
// never shows through GetLastError on another.
thread_local DWORD t_dwLastError = ERROR_SUCCESS;

// ---- calendar -----------------------------------------------------------------------------
constexpr ULONGLONG kTicksPerSecond = 10000000;  // FILETIME units: 100 ns
constexpr ULONGLONG kTicksPerMillisecond = 10000;
constexpr LONGLONG kSecondsPerDay = 86400;
constexpr LONGLONG kDaysFrom1601To1970 = 134774;
// The largest FILETIME Windows converts: values with the high bit set are rejected.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

bool IsLeapYear(LONGLONG year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(LONGLONG year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12 to index kDays. SystemTimeToFileTime checks this, and the month walk
    // in CivilFromDays stays in range.
    return (month == 2 && IsLeapYear(year)) ? 29 : kDays[month - 1];
}

// Days since 1601-01-01 of a proleptic Gregorian date. 1601 starts a 400-year cycle.
LONGLONG DaysFromCivil(LONGLONG year, int month, int day) {
    LONGLONG y = year - 1601;
    // Whole years since 1601 plus their leap days: y/4 adds every fourth year, y/100 removes
    // century years and y/400 restores every fourth century. For 1970-01-01, y = 369 gives 134685
    // + 92 - 3 + 0 = 134774, the kDaysFrom1601To1970 constant.
    LONGLONG days = y * 365 + y / 4 - y / 100 + y / 400;
    // Adds the full months already past in the given year, using that year's February.
    for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
    return days + day - 1;
}

void CivilFromDays(LONGLONG days, LONGLONG* pYear, int* pMonth, int* pDay) {
    const LONGLONG kDaysPer400Years = 146097;
    LONGLONG year = 1601 + 400 * (days / kDaysPer400Years);
    days %= kDaysPer400Years;
    // Centuries and four-year blocks; the last of each is one day longer, hence the clamps.
    LONGLONG centuries = days / 36524;
    // A cycle's last century is one day longer, so its final day would divide to 4; the clamp
    // keeps it in century 3. Example: day 146096 leaves 36524 days in 1901, then 24 quads leave
    // 1460 days in 1997. Years clamp from 4 to 3, leaving 365 days in 2000, a leap year, which
    // gives 31 December 2000.
    if (centuries > 3) centuries = 3;
    days -= centuries * 36524;
    year += 100 * centuries;
    LONGLONG quads = days / 1461;
    days -= quads * 1461;
    year += 4 * quads;
    LONGLONG years = days / 365;
    if (years > 3) years = 3;
    days -= years * 365;
    year += years;
    int month = 1;
    // What remains is the day of the year, below that year's length, so the walk stops by
    // December.
    while (days >= DaysInMonth(year, month)) {
        days -= DaysInMonth(year, month);
        ++month;
    }
    *pYear = year;
    *pMonth = month;
    *pDay = static_cast<int>(days) + 1;
}

ULONGLONG ToQuad(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void QuadToSystemTime(ULONGLONG q, SYSTEMTIME* st) {
    ULONGLONG seconds = q / kTicksPerSecond;
    // Whole days and the second within the day; milliseconds are taken from the ticks separately
    // below.
    LONGLONG days = static_cast<LONGLONG>(seconds / kSecondsPerDay);
    LONGLONG secondOfDay = static_cast<LONGLONG>(seconds % kSecondsPerDay);
    LONGLONG year;
    int month, day;
    CivilFromDays(days, &year, &month, &day);
    st->wYear = static_cast<WORD>(year);
    st->wMonth = static_cast<WORD>(month);
    st->wDay = static_cast<WORD>(day);
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(secondOfDay / 3600);
    st->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    st->wSecond = static_cast<WORD>(secondOfDay % 60);
    // Example: q = 12345678 ticks is 1234 whole milliseconds, and % 1000 leaves 234.
    st->wMilliseconds = static_cast<WORD>(q / kTicksPerMillisecond % 1000);
}

// Real time as FILETIME units; local when bLocal.
ULONGLONG RealNow(bool bLocal) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    LONGLONG seconds = ts.tv_sec;
    if (bLocal) {
        struct tm tmLocal;
        time_t now = ts.tv_sec;
        // tm_gmtoff is the local offset from UTC in seconds for this instant, daylight saving
        // included. If localtime_r fails, the UTC seconds stay unchanged.
        if (localtime_r(&now, &tmLocal) != nullptr) seconds += tmLocal.tm_gmtoff;
    }
    // Unix seconds are moved to the 1601 epoch and scaled to 100 ns ticks, then the nanoseconds
    // add their own ticks. For example, tv_sec 0 and tv_nsec 500 give 134774 * 86400 * 10000000 +
    // 5.
    return static_cast<ULONGLONG>(seconds + kDaysFrom1601To1970 * kSecondsPerDay) *
               kTicksPerSecond +
           static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

// ---- critical sections --------------------------------------------------------------------
struct CriticalSectionImpl {
    std::mutex mutex;
};

// The acquire load pairs with the compare-exchange, so a thread that sees another thread's fresh
// pointer also sees its constructed mutex.
CriticalSectionImpl* ImplOf(LPCRITICAL_SECTION cs) {
    CriticalSectionImpl* impl =
        static_cast<CriticalSectionImpl*>(__atomic_load_n(&cs->Impl, __ATOMIC_ACQUIRE));
    if (impl != nullptr) return impl;
    // Never initialised (e.g. zero-filled): make one now rather than crash; first one wins.
    CriticalSectionImpl* fresh = new CriticalSectionImpl;
    void* expected = nullptr;
    // Only one racing thread installs its object. A losing thread finds the winner's pointer in
    // expected and deletes its own, which no other thread has seen.
    if (__atomic_compare_exchange_n(&cs->Impl, &expected, static_cast<void*>(fresh), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return fresh;
    }
    delete fresh;
    return static_cast<CriticalSectionImpl*>(expected);
}

// The owner field is read without the mutex to detect re-entry, so it is loaded and stored
// atomically. RecursionCount is changed only by the owning thread.
DWORD OwnerOf(LPCRITICAL_SECTION cs) {
    return __atomic_load_n(&cs->OwningThread, __ATOMIC_ACQUIRE);
}

void TakeOwnership(LPCRITICAL_SECTION cs, DWORD self) {
    __atomic_store_n(&cs->OwningThread, self, __ATOMIC_RELEASE);
    cs->RecursionCount = 1;
}

}  // namespace

// ---- errors -------------------------------------------------------------------------------
DWORD WINAPI GetLastError(void) {
    return t_dwLastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    t_dwLastError = dwErrCode;
}

// ---- time ---------------------------------------------------------------------------------
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG q = ToQuad(*lpFileTime);
    // Values with the high bit set are refused before conversion, the same bound
    // SystemTimeToFileTime enforces in the other direction.
    if (q > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    QuadToSystemTime(q, lpSystemTime);
    return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    if (lpSystemTime == nullptr || lpFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& st = *lpSystemTime;
    // The day of the week is not checked, as on Windows. The last moment accepted is the last
    // one FileTimeToSystemTime converts, so every accepted value converts back.
    if (st.wYear < 1601 || st.wYear > 30828 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The checks above guarantee a valid month and a day that fits it, so DaysFromCivil always
    // gets a real date.
    LONGLONG days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    ULONGLONG seconds = static_cast<ULONGLONG>(days) * kSecondsPerDay + st.wHour * 3600ULL +
                        st.wMinute * 60ULL + st.wSecond;
    ULONGLONG q = seconds * kTicksPerSecond + st.wMilliseconds * kTicksPerMillisecond;
    // A date can pass the range check and still exceed kMaxFileTime; this test is what enforces
    // the upper bound exactly.
    if (q > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpFileTime->dwLowDateTime = static_cast<DWORD>(q);
    lpFileTime->dwHighDateTime = static_cast<DWORD>(q >> 32);
    return TRUE;
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime == nullptr) return;
    ULONGLONG now;
    // When ManualNow reports a manual clock it fills now; otherwise the host's real local time is
    // used.
    if (!vxsim::clock::ManualNow(&now, nullptr)) now = RealNow(true);
    QuadToSystemTime(now, lpSystemTime);
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime == nullptr) return;
    ULONGLONG now;
    // The manual clock's machine keeps its clock in UTC: local and system time agree.
    if (!vxsim::clock::ManualNow(&now, nullptr)) now = RealNow(false);
    QuadToSystemTime(now, lpSystemTime);
}

namespace {
void QuadToFileTime(ULONGLONG q, LPFILETIME pft) {
    pft->dwLowDateTime = static_cast<DWORD>(q);
    pft->dwHighDateTime = static_cast<DWORD>(q >> 32);
}
}  // namespace

void WINAPI GetSystemTimePreciseAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    if (lpSystemTimeAsFileTime == nullptr) return;
    ULONGLONG now;
    if (!vxsim::clock::ManualNow(&now, nullptr)) now = RealNow(false);
    QuadToFileTime(now, lpSystemTimeAsFileTime);
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    // Same source and resolution as the precise call.
    GetSystemTimePreciseAsFileTime(lpSystemTimeAsFileTime);
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    if (lpFileTime == nullptr || lpLocalFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ULONGLONG q =
        (static_cast<ULONGLONG>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
    LONGLONG bias = 0;
    // Under a manual clock the bias stays 0, just as local and system time agree there. Otherwise
    // the host's current UTC offset is applied, not the offset that held at the given time.
    if (!vxsim::clock::ManualNow(nullptr, nullptr)) {
        struct tm tmLocal;
        time_t now = time(nullptr);
        if (localtime_r(&now, &tmLocal) != nullptr) bias = tmLocal.tm_gmtoff;
    }
    // The offset in seconds becomes ticks and is added modulo 2^64. A negative offset such as
    // -18000 s therefore subtracts 180000000000 ticks through the unsigned wrap.
    QuadToFileTime(q + static_cast<ULONGLONG>(bias * static_cast<LONGLONG>(kTicksPerSecond)),
                   lpLocalFileTime);
    return TRUE;
}

DWORD WINAPI GetTickCount(void) {
    DWORD ticks;
    if (vxsim::clock::ManualNow(nullptr, &ticks)) return ticks;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds since an arbitrary monotonic start, cut to 32 bits, so the count wraps after
    // 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(static_cast<ULONGLONG>(ts.tv_sec) * 1000 +
                              static_cast<ULONGLONG>(ts.tv_nsec) / 1000000);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    // When ManualSleep takes the call, this thread only yields afterwards instead of waiting on
    // the host clock.
    if (vxsim::clock::ManualSleep(dwMilliseconds)) {
        sched_yield();  // let other threads run, as a real sleep would
        return;
    }
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        // INFINITE never returns; pause wakes only for a signal, and the loop goes back to
        // waiting.
        for (;;) pause();
    }
    struct timespec want;
    want.tv_sec = dwMilliseconds / 1000;
    want.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    // On EINTR, nanosleep stores the time still owed in want, so the retry sleeps only the
    // remainder. For example, 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&want, &want) != 0 && errno == EINTR) {
    }
}

// ---- processes, threads and critical sections ---------------------------------------------
DWORD WINAPI GetCurrentProcessId(void) {
    return static_cast<DWORD>(getpid());
}

DWORD WINAPI GetCurrentThreadId(void) {
    // The kernel thread ID is fetched once per thread and cached. It is unique among live threads,
    // so it serves as the owner tag in critical sections.
    thread_local DWORD t_dwId = static_cast<DWORD>(syscall(SYS_gettid));
    return t_dwId;
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr) return;
    lpCriticalSection->Impl = new CriticalSectionImpl;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = 0;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr) return;
    delete static_cast<CriticalSectionImpl*>(lpCriticalSection->Impl);
    lpCriticalSection->Impl = nullptr;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = 0;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr) return;
    DWORD self = GetCurrentThreadId();
    // Re-entry by the owner only bumps the count. This test is sound without the lock, because
    // only this thread ever writes its own ID there.
    if (OwnerOf(lpCriticalSection) == self) {
        ++lpCriticalSection->RecursionCount;
        return;
    }
    // Ownership is recorded only after the mutex is held, so the count starts at 1 under the lock.
    ImplOf(lpCriticalSection)->mutex.lock();
    TakeOwnership(lpCriticalSection, self);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr) return FALSE;
    DWORD self = GetCurrentThreadId();
    if (OwnerOf(lpCriticalSection) == self) {
        ++lpCriticalSection->RecursionCount;
        return TRUE;
    }
    // A failed try_lock means another thread holds the section; nothing is changed and FALSE is
    // returned.
    if (!ImplOf(lpCriticalSection)->mutex.try_lock()) return FALSE;
    TakeOwnership(lpCriticalSection, self);
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr) return;
    // Leaving a section this thread does not hold is a caller fault; ignore it rather than
    // release someone else's lock.
    if (OwnerOf(lpCriticalSection) != GetCurrentThreadId()) return;
    // Nested leaves just count down. For example, after three enters the first two leaves return
    // here and the third releases.
    if (--lpCriticalSection->RecursionCount > 0) return;
    lpCriticalSection->RecursionCount = 0;
    // The owner is cleared before the unlock. Clearing it afterwards could overwrite the ID that
    // the next thread's TakeOwnership had just stored.
    __atomic_store_n(&lpCriticalSection->OwningThread, 0, __ATOMIC_RELEASE);
    ImplOf(lpCriticalSection)->mutex.unlock();
}

// ---- debug output, module name, temporary folder ------------------------------------------
void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    vxsim::debug::Capture(lpOutputString);
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    // Only the program itself is a module here.
    if (hModule != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    char path[PATH_MAX + 1];
    ssize_t got = 0;
    std::string given;
    DWORD givenError = 0;
    // A program path set through the simulated desktop takes precedence over the host executable.
    // A non-zero givenError makes the lookup fail with that chosen code.
    if (vxsim::desktop::GivenProgramPath(&given, &givenError)) {
        // A test's program "installed" elsewhere, or one whose path cannot be had.
        if (givenError != 0) {
            SetLastError(givenError);
            return 0;
        }
        got = static_cast<ssize_t>(given.copy(path, PATH_MAX));
    } else {
        // readlink writes no terminator and returns the length, at most PATH_MAX, which leaves
        // room in path.
        got = readlink("/proc/self/exe", path, PATH_MAX);
    }
    if (got <= 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    DWORD len = static_cast<DWORD>(got);
    // The path is resolved before the buffer is checked, so a missing path reports
    // ERROR_FILE_NOT_FOUND even when no buffer was given.
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A path that fits with its terminator returns its length without the terminator; a len equal
    // to nSize falls through to truncation. Example: a 10-character path with nSize 5 copies 4
    // characters, terminates them and returns 5.
    if (len < nSize) {
        std::memcpy(lpFilename, path, len);
        lpFilename[len] = '\0';
        return len;
    }
    // Windows' rule: truncated to nSize characters with the terminator, nSize returned.
    std::memcpy(lpFilename, path, nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

DWORD WINAPI GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
    const char* dir = std::getenv("TMPDIR");
    // An unset, empty or over-long TMPDIR falls back to /tmp, which also keeps len at least 1 for
    // the index below.
    if (dir == nullptr || dir[0] == '\0' || std::strlen(dir) > PATH_MAX) dir = "/tmp";
    size_t len = std::strlen(dir);
    bool bAddSlash = dir[len - 1] != '/';
    // need counts characters without the terminator. Example: /tmp gives len 4 plus a slash, so
    // need is 5. A buffer of 5 gets 6 back and stays untouched, while one of 6 receives /tmp/ and
    // 5 is returned.
    DWORD need = static_cast<DWORD>(len + (bAddSlash ? 1 : 0));
    // Too small: the size needed, terminator included, and nothing written.
    if (lpBuffer == nullptr || nBufferLength <= need) return need + 1;
    std::memcpy(lpBuffer, dir, len);
    if (bAddSlash) lpBuffer[len] = '/';
    lpBuffer[need] = '\0';
    return need;
}

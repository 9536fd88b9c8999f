// Time on the operating system: calendar conversions and the local clock.
#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

FILETIME MakeFileTime(ULONGLONG q) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(q);
    ft.dwHighDateTime = static_cast<DWORD>(q >> 32);
    return ft;
}

ULONGLONG Quad(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

struct KnownTime {
    ULONGLONG qwFileTime;
    SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, milliseconds
};

// Values checked independently (Python datetime) from the 100-ns count since 1601-01-01 (a Monday).
const KnownTime kKnownTimes[] = {
    {0ULL, {1601, 1, 1, 1, 0, 0, 0, 0}},
    {10000ULL * 1001, {1601, 1, 1, 1, 0, 0, 1, 1}},
    {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},   // the Unix epoch, a Thursday
    {125962560000000000ULL, {2000, 2, 2, 29, 0, 0, 0, 0}},  // leap day of a 400-year leap year
    // 2024-02-29 12:34:56.789, a Thursday
    {133536836967890000ULL, {2024, 2, 4, 29, 12, 34, 56, 789}},
    {133801631990000000ULL, {2024, 12, 2, 31, 23, 59, 59, 0}},
};

TEST(FileTimeToSystemTime, ConvertsKnownValues) {
    for (const KnownTime& k : kKnownTimes) {
        SCOPED_TRACE(k.qwFileTime);
        FILETIME ft = MakeFileTime(k.qwFileTime);
        SYSTEMTIME st = {};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(k.st.wYear, st.wYear);
        EXPECT_EQ(k.st.wMonth, st.wMonth);
        EXPECT_EQ(k.st.wDayOfWeek, st.wDayOfWeek);
        EXPECT_EQ(k.st.wDay, st.wDay);
        EXPECT_EQ(k.st.wHour, st.wHour);
        EXPECT_EQ(k.st.wMinute, st.wMinute);
        EXPECT_EQ(k.st.wSecond, st.wSecond);
        EXPECT_EQ(k.st.wMilliseconds, st.wMilliseconds);

        FILETIME back = {};
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
        EXPECT_EQ(k.qwFileTime, Quad(back));
    }
}

TEST(FileTimeToSystemTime, RejectsValuesWithTheHighBitSet) {
    const ULONGLONG bad[] = {0x8000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL};
    for (ULONGLONG q : bad) {
        FILETIME ft = MakeFileTime(q);
        SYSTEMTIME st = {};
        EXPECT_FALSE(FileTimeToSystemTime(&ft, &st)) << q;
    }
    // The largest value accepted lies in the year 30828.
    FILETIME ft = MakeFileTime(0x7FFFFFFFFFFFFFFFULL);
    SYSTEMTIME st = {};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(30828, st.wYear);
    EXPECT_EQ(9, st.wMonth);
    EXPECT_EQ(14, st.wDay);
}

TEST(SystemTimeToFileTime, RejectsOutOfRangeFields) {
    const SYSTEMTIME bad[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0},  // before 1601
        {2023, 2, 0, 30, 0, 0, 0, 0},  {2024, 13, 0, 1, 0, 0, 0, 0}, {2024, 0, 0, 1, 0, 0, 0, 0},
        {2024, 4, 0, 31, 0, 0, 0, 0},  {2024, 1, 0, 0, 0, 0, 0, 0},  {2024, 1, 0, 1, 24, 0, 0, 0},
        {2024, 1, 0, 1, 0, 60, 0, 0},  {2024, 1, 0, 1, 0, 0, 60, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME ft = {};
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft))
            << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":"
            << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds;
    }
    // The day of the week is not checked.
    SYSTEMTIME st = {2024, 2, 6, 29, 0, 0, 0, 0};
    FILETIME ft = {};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
}

TEST(GetLocalTime, GivesAPlausibleDateThatRoundTrips) {
    SYSTEMTIME st = {};
    GetLocalTime(&st);
    EXPECT_GE(st.wYear, 2024);
    EXPECT_LE(st.wYear, 2200);
    EXPECT_GE(st.wMonth, 1);
    EXPECT_LE(st.wMonth, 12);
    EXPECT_GE(st.wDay, 1);
    EXPECT_LE(st.wDay, 31);
    EXPECT_LE(st.wDayOfWeek, 6);
    EXPECT_LE(st.wHour, 23);
    EXPECT_LE(st.wMinute, 59);
    EXPECT_LE(st.wSecond, 59);
    EXPECT_LE(st.wMilliseconds, 999);

    FILETIME ft = {};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    SYSTEMTIME back = {};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(st.wYear, back.wYear);
    EXPECT_EQ(st.wMonth, back.wMonth);
    EXPECT_EQ(st.wDay, back.wDay);
    EXPECT_EQ(st.wDayOfWeek, back.wDayOfWeek);  // GetLocalTime's weekday matches the calendar
    EXPECT_EQ(st.wHour, back.wHour);
    EXPECT_EQ(st.wMinute, back.wMinute);
    EXPECT_EQ(st.wSecond, back.wSecond);
    EXPECT_EQ(st.wMilliseconds, back.wMilliseconds);
}

// The precise UTC clock is looked up at run time (Windows 7 has none); it agrees with the plain
// one, and local time is UTC plus the bias GetLocalTime and GetSystemTime show.
TEST(SystemTime, PreciseTimeIsFoundAtRunTimeAndAgreesWithTheLocalClock) {
    HMODULE hKernel = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(nullptr, hKernel);
    FARPROC pfn = GetProcAddress(hKernel, "GetSystemTimePreciseAsFileTime");
    ASSERT_NE(nullptr, pfn);
    EXPECT_EQ(nullptr, GetProcAddress(hKernel, "NoSuchEntryPointAnywhere"));
    typedef void(WINAPI * PFN)(LPFILETIME);
    FILETIME ftPrecise = {}, ftPlain = {}, ftLocal = {};
    reinterpret_cast<PFN>(reinterpret_cast<void (*)(void)>(pfn))(&ftPrecise);
    GetSystemTimeAsFileTime(&ftPlain);
    const LONGLONG llApart = static_cast<LONGLONG>(Quad(ftPlain) - Quad(ftPrecise));
    EXPECT_GE(llApart, -200000);  // the plain clock may lag by a tick (15.6 ms)
    EXPECT_LT(llApart, 10000000);

    SYSTEMTIME stLocal = {}, stUtc = {};
    GetLocalTime(&stLocal);
    GetSystemTime(&stUtc);
    FILETIME ftA = {}, ftB = {};
    SystemTimeToFileTime(&stLocal, &ftA);
    SystemTimeToFileTime(&stUtc, &ftB);
    const LONGLONG llBias = static_cast<LONGLONG>(Quad(ftA) - Quad(ftB));
    ASSERT_TRUE(FileTimeToLocalFileTime(&ftPlain, &ftLocal));
    const LONGLONG llLocalBias = static_cast<LONGLONG>(Quad(ftLocal) - Quad(ftPlain));
    // The same bias, whole minutes (GetLocalTime and GetSystemTime read a few ms apart).
    EXPECT_NEAR(static_cast<double>(llBias), static_cast<double>(llLocalBias), 1e7);
    EXPECT_EQ(0, llLocalBias % 600000000);
}

// A waitable timer set a time from now is signalled once that time has passed, not before; a
// wait shorter than that times out; a timer never set signals nothing.
TEST(WaitableTimer, SignalsAtItsDueTimeAndNotBefore) {
    HANDLE hTimer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    ASSERT_NE(nullptr, hTimer);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hTimer, 10));

    LARGE_INTEGER due;
    due.QuadPart = -300000;  // 30 ms
    FILETIME ftBefore = {}, ftAfter = {};
    GetSystemTimeAsFileTime(&ftBefore);
    ASSERT_TRUE(SetWaitableTimer(hTimer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hTimer, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hTimer, 5000));
    GetSystemTimeAsFileTime(&ftAfter);
    // The plain clock ticks in up to 15.6 ms steps: 30 ms can read as 15.
    EXPECT_GE(Quad(ftAfter) - Quad(ftBefore), 150000u);
    EXPECT_LT(Quad(ftAfter) - Quad(ftBefore), 50000000u);
    // A synchronisation timer is reset by the wait it satisfied.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hTimer, 0));

    // A due time passed already signals at once.
    due.QuadPart = static_cast<LONGLONG>(Quad(ftBefore));
    ASSERT_TRUE(SetWaitableTimer(hTimer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hTimer, 0));
    EXPECT_TRUE(CloseHandle(hTimer));
}

// Asking for a 1 ms system timer and giving it back; a period of 0 is refused.
TEST(TimerResolution, APeriodIsAskedForAndGivenBack) {
    EXPECT_EQ(static_cast<MMRESULT>(TIMERR_NOERROR), timeBeginPeriod(1));
    EXPECT_EQ(static_cast<MMRESULT>(TIMERR_NOERROR), timeEndPeriod(1));
    EXPECT_EQ(static_cast<MMRESULT>(TIMERR_NOCANDO), timeBeginPeriod(0));
}

}  // namespace

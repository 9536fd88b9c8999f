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

}  // namespace

/*
 * Checks C_CLTime, a date-time held as separate fields with two display texts: "YYYY/MM/DD AM
 * hh:mm:ss" and the same text with milliseconds appended. Each setter must replace every field and
 * rebuild both texts: SYSTEMTIME, struct tm, DOS date and time words, time_t and FILETIME. A null
 * or unconvertible input leaves the earlier time as it was. GetTimeT reads the fields as local
 * time. GetLocalTimeNow reads the clock, which off Windows is the simulated machine's, and the
 * last test drives it by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "foundation/CLTime.h"

#if !defined(_WIN32)
#include "platform/sim/sim.h"
#endif

namespace {

// Fills every field, so no test depends on leftover values; the day of week stays 0 unless a case
// gives one.
SYSTEMTIME MakeSystemTime(WORD wYear, WORD wMonth, WORD wDay, WORD wHour, WORD wMinute,
                          WORD wSecond, WORD wMilliseconds, WORD wDayOfWeek = 0) {
    SYSTEMTIME st;
    st.wYear = wYear;
    st.wMonth = wMonth;
    st.wDayOfWeek = wDayOfWeek;
    st.wDay = wDay;
    st.wHour = wHour;
    st.wMinute = wMinute;
    st.wSecond = wSecond;
    st.wMilliseconds = wMilliseconds;
    return st;
}

// Compares all eight fields, so a failure shows which field a setter got wrong.
void ExpectFields(const I_CLTime& iTime, int nYear, int nMonth, int nDay, int nHour, int nMinute,
                  int nSecond, int nMilliseconds, int nDayOfWeek) {
    EXPECT_EQ(nYear, iTime.GetYear());
    EXPECT_EQ(nMonth, iTime.GetMonth());
    EXPECT_EQ(nDay, iTime.GetDay());
    EXPECT_EQ(nHour, iTime.GetHour());
    EXPECT_EQ(nMinute, iTime.GetMinute());
    EXPECT_EQ(nSecond, iTime.GetSecond());
    EXPECT_EQ(nMilliseconds, iTime.GetMilliseconds());
    EXPECT_EQ(nDayOfWeek, iTime.GetDayOfWeek());
}

TEST(CLTime, DefaultTimeIsAllZero) {
    C_CLTime tmZero;
    ExpectFields(tmZero, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_STREQ("0000/00/00 AM 00:00:00", tmZero.GetTimeString());
    EXPECT_STREQ("0000/00/00 AM 00:00:00:00", tmZero.GetTimeStringMs());

    // The cast selects the SYSTEMTIME pointer constructor, and null must give the same all-zero
    // time as the default.
    C_CLTime tmFromNull(static_cast<const SYSTEMTIME*>(nullptr));
    EXPECT_STREQ("0000/00/00 AM 00:00:00:00", tmFromNull.GetTimeStringMs());
}

// Twelve-hour display: hour 0 shows as 00 AM, 12 as 12 PM, 13 as 01 PM; the milliseconds take
// at least two digits.
TEST(CLTime, TextsFollowEverySet) {
    struct Case {
        WORD wHour, wMinute, wSecond, wMilliseconds;
        const char* pszShort;
        const char* pszLong;
    };
    const Case cases[] = {
        {0, 30, 0, 0, "2024/03/05 AM 00:30:00", "2024/03/05 AM 00:30:00:00"},
        {11, 59, 59, 5, "2024/03/05 AM 11:59:59", "2024/03/05 AM 11:59:59:05"},
        {12, 0, 0, 0, "2024/03/05 PM 12:00:00", "2024/03/05 PM 12:00:00:00"},
        {13, 0, 0, 45, "2024/03/05 PM 01:00:00", "2024/03/05 PM 01:00:00:45"},
        {14, 7, 9, 45, "2024/03/05 PM 02:07:09", "2024/03/05 PM 02:07:09:45"},
        {23, 59, 59, 999, "2024/03/05 PM 11:59:59", "2024/03/05 PM 11:59:59:999"},
    };
    C_CLTime tmTime;  // one object for all: each set must rebuild both texts
    for (const Case& c : cases) {
        // Only the hour, minute, second and milliseconds vary; the date and day of week 2 stay
        // fixed.
        const SYSTEMTIME st =
            MakeSystemTime(2024, 3, 5, c.wHour, c.wMinute, c.wSecond, c.wMilliseconds, 2);
        tmTime.SetSystemTime(&st);
        EXPECT_STREQ(c.pszShort, tmTime.GetTimeString());
        EXPECT_STREQ(c.pszLong, tmTime.GetTimeStringMs());
        // A freshly constructed object must build the same text as the one that is set again and
        // again.
        EXPECT_STREQ(c.pszLong, C_CLTime(&st).GetTimeStringMs());
        // GetHour stays on the 24-hour clock while the texts show 12-hour values: 13 reads back as
        // 13 beside "PM 01".
        EXPECT_EQ(c.wHour, tmTime.GetHour());
    }
}

TEST(CLTime, CopyKeepsItsOwnTexts) {
    const SYSTEMTIME st = MakeSystemTime(2024, 3, 5, 14, 7, 9, 45, 2);
    C_CLTime tmOriginal(&st);
    const C_CLTime tmCopy(tmOriginal);
    tmOriginal.SetSystemTime(nullptr);  // ignored
    EXPECT_STREQ("2024/03/05 PM 02:07:09:45", tmOriginal.GetTimeStringMs());
    const SYSTEMTIME stOther = MakeSystemTime(1999, 12, 31, 0, 0, 0, 0, 5);
    tmOriginal.SetSystemTime(&stOther);
    // The copy still shows 2024 after the original moved to 1999, so the copy holds texts of its
    // own.
    EXPECT_STREQ("2024/03/05 PM 02:07:09", tmCopy.GetTimeString());
    EXPECT_STREQ("1999/12/31 AM 00:00:00", tmOriginal.GetTimeString());
}

TEST(CLTime, SetTmTakesEveryFieldAndZeroesMilliseconds) {
    // Starting at 999 ms shows that SetTm sets the milliseconds to 0.
    const SYSTEMTIME st = MakeSystemTime(2001, 1, 1, 1, 1, 1, 999, 1);
    C_CLTime tmTime(&st);
    struct tm tmValue;
    std::memset(&tmValue, 0, sizeof(tmValue));
    // struct tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 2 become 2024
    // and 3.
    tmValue.tm_year = 124;
    tmValue.tm_mon = 2;
    tmValue.tm_mday = 5;
    tmValue.tm_wday = 2;
    tmValue.tm_hour = 14;
    tmValue.tm_min = 7;
    tmValue.tm_sec = 9;
    tmTime.SetTm(&tmValue);
    ExpectFields(tmTime, 2024, 3, 5, 14, 7, 9, 0, 2);
    EXPECT_STREQ("2024/03/05 PM 02:07:09:00", tmTime.GetTimeStringMs());
}

// The DOS words count seconds in twos and carry no day of week; it is computed from the date.
TEST(CLTime, SetDosDateTime) {
    struct Case {
        WORD wDate, wTime;
        int nYear, nMonth, nDay, nHour, nMinute, nSecond, nDayOfWeek;
    };
    // The zero date word gives 1980 with month and day 0, and then day of week 0. The seconds come
    // out even, as 30 and 58 show.
    const Case cases[] = {
        {0x5865, 0x7A2F, 2024, 3, 5, 15, 17, 30, 2},
        {0x0021, 0x0000, 1980, 1, 1, 0, 0, 0, 2},
        {0xFF9F, 0xBF7D, 2107, 12, 31, 23, 59, 58, 6},
        {0x0000, 0x0000, 1980, 0, 0, 0, 0, 0, 0},  // no month: no day of week either
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wDate);
        // Each case starts from a time with 500 ms and other values, so every field must be
        // overwritten and the milliseconds set to 0.
        const SYSTEMTIME st = MakeSystemTime(2001, 1, 1, 1, 1, 1, 500, 1);
        C_CLTime tmTime(&st);
        tmTime.SetDosDateTime(c.wDate, c.wTime, 0);
        ExpectFields(tmTime, c.nYear, c.nMonth, c.nDay, c.nHour, c.nMinute, c.nSecond, 0,
                     c.nDayOfWeek);
    }
    C_CLTime tmTime;
    // With the third argument at 1, the same words still give 2024/03/05 15:17:30, shown as PM
    // 03:17:30.
    tmTime.SetDosDateTime(0x5865, 0x7A2F, 1);
    EXPECT_STREQ("2024/03/05 PM 03:17:30", tmTime.GetTimeString());
}

// UTC breakdown, leap days and the century rule included.
TEST(CLTime, SetTimeTBreaksDownAsUtc) {
    struct Case {
        long long nValue;
        int nYear, nMonth, nDay, nHour, nMinute, nSecond, nDayOfWeek;
    };
    // 951827696 lands on 29 February 2000, a century leap year. 4107542400 lands on 1 March 2100,
    // which is not a leap year.
    const Case cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4},
        {946684799, 1999, 12, 31, 23, 59, 59, 5},
        {951827696, 2000, 2, 29, 12, 34, 56, 2},
        {1709647629, 2024, 3, 5, 14, 7, 9, 2},
        {2147483648LL, 2038, 1, 19, 3, 14, 8, 2},
        {4107542400LL, 2100, 3, 1, 0, 0, 0, 1},
        {253402300799LL, 9999, 12, 31, 23, 59, 59, 5},
    };
    for (const Case& c : cases) {
        // Values that do not survive a round trip through time_t are skipped, as 2147483648 would
        // be with a 32-bit time_t.
        if (static_cast<long long>(static_cast<time_t>(c.nValue)) != c.nValue) continue;
        SCOPED_TRACE(c.nValue);
        const time_t tValue = static_cast<time_t>(c.nValue);
        C_CLTime tmTime;
        tmTime.SetTimeT(&tValue);
        ExpectFields(tmTime, c.nYear, c.nMonth, c.nDay, c.nHour, c.nMinute, c.nSecond, 0,
                     c.nDayOfWeek);
    }
}

TEST(CLTime, SetTimeTLeavesTheTimeForAValueItCannotBreakDown) {
    const SYSTEMTIME st = MakeSystemTime(2024, 3, 5, 14, 7, 9, 45, 2);
    C_CLTime tmTime(&st);
    // Three inputs that cannot be broken down: a negative value, a null pointer and, with a 64-bit
    // time_t, a value past year 65535. None of them may change the time.
    const time_t tNegative = -1;
    tmTime.SetTimeT(&tNegative);
    tmTime.SetTimeT(nullptr);
    if (sizeof(time_t) >= 8) {
        const time_t tFar = static_cast<time_t>(4000000000000000LL);  // beyond year 65535
        tmTime.SetTimeT(&tFar);
    }
    EXPECT_STREQ("2024/03/05 PM 02:07:09:45", tmTime.GetTimeStringMs());
}

TEST(CLTime, GetTimeTReadsTheFieldsAsLocalTime) {
    const time_t tValue = 1709647629;
    // Fields made by localtime must turn back into the same value, since GetTimeT reads them as
    // local time in whatever zone the test runs.
    const struct tm tmLocal = *std::localtime(&tValue);
    C_CLTime tmTime;
    tmTime.SetTm(&tmLocal);
    EXPECT_EQ(tValue, tmTime.GetTimeT());
}

TEST(CLTime, SetFileTimeKeepsTheZoneAndMilliseconds) {
    const unsigned long long nTicks = 133541212290450000ULL;  // 2024-03-05 14:07:09.045
    FILETIME ft;
    // FILETIME splits the 64-bit tick count into low and high 32-bit words.
    ft.dwLowDateTime = static_cast<DWORD>(nTicks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(nTicks >> 32);
    C_CLTime tmTime;
    tmTime.SetFileTime(&ft);
    // The fields equal the time in the tick comment exactly: no zone shift is applied, and the 45
    // ms survive.
    ExpectFields(tmTime, 2024, 3, 5, 14, 7, 9, 45, 2);
    EXPECT_STREQ("2024/03/05 PM 02:07:09:45", tmTime.GetTimeStringMs());

    // Beyond what the platform converts: the time stays.
    FILETIME ftBad;
    ftBad.dwLowDateTime = 0;
    ftBad.dwHighDateTime = 0x80000000u;
    tmTime.SetFileTime(&ftBad);
    tmTime.SetFileTime(nullptr);
    EXPECT_STREQ("2024/03/05 PM 02:07:09:45", tmTime.GetTimeStringMs());
}

TEST(CLTime, LocalTimeNowLiesBetweenTwoReadings) {
    SYSTEMTIME stBefore;
    GetLocalTime(&stBefore);
    const C_CLTime tmNow = GetLocalTimeNow();
    SYSTEMTIME stAfter;
    GetLocalTime(&stAfter);
    // Each comparison allows equality, because all three readings may fall in the same second.
    EXPECT_LE(C_CLTime(&stBefore).GetTimeT(), tmNow.GetTimeT());
    EXPECT_LE(tmNow.GetTimeT(), C_CLTime(&stAfter).GetTimeT());
    EXPECT_LT(tmNow.GetMilliseconds(), 1000);
}

#if !defined(_WIN32)
// On the simulated machine's manual clock the time read is the clock's, to the millisecond.
TEST(CLTime, LocalTimeNowReadsTheMachinesClock) {
    // The manual clock does not move by itself, so the reading equals what was set, 250 ms
    // included.
    vxsim::UseManualClock(MakeSystemTime(2011, 12, 31, 23, 59, 59, 250));
    EXPECT_STREQ("2011/12/31 PM 11:59:59:250", GetLocalTimeNow().GetTimeStringMs());
    // 750 ms more carries 23:59:59.250 on 31 December into 2012/01/01 00:00:00.000, which the
    // milliseconds text prints as 00.
    vxsim::AdvanceClock(750);
    const C_CLTime tmNow = GetLocalTimeNow();
    EXPECT_STREQ("2012/01/01 AM 00:00:00:00", tmNow.GetTimeStringMs());
    EXPECT_EQ(2012, tmNow.GetYear());
}
#endif

}  // namespace

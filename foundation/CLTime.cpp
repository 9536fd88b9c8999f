/*
 * Holds one SYSTEMTIME and keeps two display texts in step with it: every constructor and setter
 * ends in RebuildTexts. FILETIME, struct tm, DOS date and time words and time_t are converted into
 * SYSTEMTIME, and time_t goes through a day-count calendar conversion that needs no shared C
 * library buffer. GetTimeT goes the other way through mktime, as local time.
 */
#include "foundation/CLTime.h"

#include <cstring>

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
long long DaysFromCivil(long long nYear, unsigned nMonth, unsigned nDay) {
    // January and February count as months 11 and 12 of the year before, so a leap day falls at
    // the end of a year. E.g. 2000-03-01: era 5, year of era 0, day of year 0, 5 * 146097 - 719468
    // = 11017.
    nYear -= nMonth <= 2 ? 1 : 0;
    // Subtracting 399 makes the division round down for negative years.
    const long long nEra = (nYear >= 0 ? nYear : nYear - 399) / 400;
    const unsigned nYearOfEra = static_cast<unsigned>(nYear - nEra * 400);
    const unsigned nDayOfYear = (153 * (nMonth > 2 ? nMonth - 3 : nMonth + 9) + 2) / 5 + nDay - 1;
    const unsigned nDayOfEra = nYearOfEra * 365 + nYearOfEra / 4 - nYearOfEra / 100 + nDayOfYear;
    return nEra * 146097 + static_cast<long long>(nDayOfEra) - 719468;
}

// 1970-01-01 was a Thursday (4).
int WeekdayFromDays(long long nDays) {
    // For days before the epoch % can be negative; -5 (1969-12-27) gives -1, corrected to 6,
    // Saturday.
    const long long nWeekday = (nDays + 4) % 7;
    return static_cast<int>(nWeekday < 0 ? nWeekday + 7 : nWeekday);
}

// Breaks a non-negative count of seconds since 1970 down as UTC, as the C library's gmtime does,
// without its shared buffer.
bool BreakDownUtc(long long nSeconds, struct tm* ptm) {
    // Negative times are refused, and the caller then leaves its time unchanged.
    if (nSeconds < 0) return false;
    const long long nDays = nSeconds / 86400;
    const long long nSecOfDay = nSeconds % 86400;
    // Civil date from day count (inverse of DaysFromCivil).
    const long long z = nDays + 719468;
    const long long nEra = z / 146097;
    const unsigned nDayOfEra = static_cast<unsigned>(z - nEra * 146097);
    // Worked example 86399 s: days 0, z 719468, era 4, day of era 135080, year of era (135080 - 92
    // + 3 - 0) / 365 = 369.
    const unsigned nYearOfEra =
        (nDayOfEra - nDayOfEra / 1460 + nDayOfEra / 36524 - nDayOfEra / 146096) / 365;
    long long nYear = static_cast<long long>(nYearOfEra) + nEra * 400;
    const unsigned nDayOfYear = nDayOfEra - (365 * nYearOfEra + nYearOfEra / 4 - nYearOfEra / 100);
    // Months counted from March: 10 is January. In the example, day of year 306 gives 10, day 1,
    // month 1, and then year 1970, time 23:59:59.
    const unsigned nMp = (5 * nDayOfYear + 2) / 153;
    const unsigned nDay = nDayOfYear - (153 * nMp + 2) / 5 + 1;
    const unsigned nMonth = nMp < 10 ? nMp + 3 : nMp - 9;
    if (nMonth <= 2) ++nYear;
    if (nYear > 65535) return false;  // SYSTEMTIME holds a 16-bit year

    // Zeroes tm_isdst and any fields not set below.
    std::memset(ptm, 0, sizeof(*ptm));
    ptm->tm_year = static_cast<int>(nYear - 1900);
    ptm->tm_mon = static_cast<int>(nMonth) - 1;
    ptm->tm_mday = static_cast<int>(nDay);
    ptm->tm_hour = static_cast<int>(nSecOfDay / 3600);
    ptm->tm_min = static_cast<int>(nSecOfDay / 60 % 60);
    ptm->tm_sec = static_cast<int>(nSecOfDay % 60);
    ptm->tm_wday = WeekdayFromDays(nDays);
    // Day of year, from 0, measured from January 1 of the computed year.
    ptm->tm_yday = static_cast<int>(nDays - DaysFromCivil(nYear, 1, 1));
    return true;
}

}  // namespace

// m_stTime() zero-fills the struct, so the texts read "0000/00/00 AM 00:00:00".
C_CLTime::C_CLTime() : m_stTime() {
    RebuildTexts();
}

C_CLTime::C_CLTime(const SYSTEMTIME* pstTime) : m_stTime() {
    if (pstTime != nullptr) m_stTime = *pstTime;
    RebuildTexts();
}

C_CLTime::~C_CLTime() = default;

WORD C_CLTime::GetYear() const {
    return m_stTime.wYear;
}
WORD C_CLTime::GetMonth() const {
    return m_stTime.wMonth;
}
WORD C_CLTime::GetDayOfWeek() const {
    return m_stTime.wDayOfWeek;
}
WORD C_CLTime::GetDay() const {
    return m_stTime.wDay;
}
WORD C_CLTime::GetHour() const {
    return m_stTime.wHour;
}
WORD C_CLTime::GetMinute() const {
    return m_stTime.wMinute;
}
WORD C_CLTime::GetSecond() const {
    return m_stTime.wSecond;
}
WORD C_CLTime::GetMilliseconds() const {
    return m_stTime.wMilliseconds;
}
const char* C_CLTime::GetTimeString() const {
    return m_strTime.GetText();
}
const char* C_CLTime::GetTimeStringMs() const {
    return m_strTimeMs.GetText();
}

void C_CLTime::SetSystemTime(const SYSTEMTIME* pstTime) {
    if (pstTime == nullptr) return;
    m_stTime = *pstTime;
    RebuildTexts();
}

void C_CLTime::SetFileTime(const FILETIME* pftTime) {
    SYSTEMTIME stTime;
    // A FILETIME the platform cannot convert leaves the time as it was.
    if (pftTime == nullptr || !FileTimeToSystemTime(pftTime, &stTime)) return;
    SetSystemTime(&stTime);
}

void C_CLTime::SetTm(const struct tm* ptmTime) {
    if (ptmTime == nullptr) return;
    // struct tm counts years from 1900 and months from 0.
    m_stTime.wYear = static_cast<WORD>(ptmTime->tm_year + 1900);
    m_stTime.wMonth = static_cast<WORD>(ptmTime->tm_mon + 1);
    m_stTime.wDayOfWeek = static_cast<WORD>(ptmTime->tm_wday);
    m_stTime.wDay = static_cast<WORD>(ptmTime->tm_mday);
    m_stTime.wHour = static_cast<WORD>(ptmTime->tm_hour);
    m_stTime.wMinute = static_cast<WORD>(ptmTime->tm_min);
    m_stTime.wSecond = static_cast<WORD>(ptmTime->tm_sec);
    m_stTime.wMilliseconds = 0;
    RebuildTexts();
}

void C_CLTime::SetDosDateTime(WORD wDosDate, WORD wDosTime, int nDaylight) {
    struct tm tmTime;
    std::memset(&tmTime, 0, sizeof(tmTime));
    // Seconds are stored in units of 2. E.g. time 28905 gives 14:07:18, and date 22629 gives
    // 2024-03-05 (year bits 44 plus 80).
    tmTime.tm_sec = (wDosTime & 0x1F) * 2;
    tmTime.tm_min = (wDosTime >> 5) & 0x3F;
    tmTime.tm_hour = (wDosTime >> 11) & 0x1F;
    tmTime.tm_mday = wDosDate & 0x1F;
    tmTime.tm_mon = ((wDosDate >> 5) & 0x0F) - 1;
    tmTime.tm_year = ((wDosDate >> 9) & 0x7F) + 80;
    tmTime.tm_isdst = nDaylight;
    // A month of 0 or above 12, or a day of 0, leaves tm_wday at the 0 from memset.
    if (tmTime.tm_mon >= 0 && tmTime.tm_mon <= 11 && tmTime.tm_mday >= 1) {
        tmTime.tm_wday = WeekdayFromDays(DaysFromCivil(tmTime.tm_year + 1900,
                                                       static_cast<unsigned>(tmTime.tm_mon + 1),
                                                       static_cast<unsigned>(tmTime.tm_mday)));
    }
    SetTm(&tmTime);
}

void C_CLTime::SetTimeT(const time_t* ptTime) {
    struct tm tmTime;
    // Broken down as UTC, not local time.
    if (ptTime == nullptr || !BreakDownUtc(static_cast<long long>(*ptTime), &tmTime)) return;
    SetTm(&tmTime);
}

time_t C_CLTime::GetTimeT() const {
    struct tm tmTime;
    std::memset(&tmTime, 0, sizeof(tmTime));
    tmTime.tm_year = m_stTime.wYear - 1900;
    tmTime.tm_mon = m_stTime.wMonth - 1;
    tmTime.tm_wday = m_stTime.wDayOfWeek;
    tmTime.tm_mday = m_stTime.wDay;
    tmTime.tm_hour = m_stTime.wHour;
    tmTime.tm_min = m_stTime.wMinute;
    tmTime.tm_sec = m_stTime.wSecond;
    // mktime reads the fields as local time, normalizes out-of-range ones and ignores tm_wday.
    tmTime.tm_isdst = -1;  // the C library decides
    return std::mktime(&tmTime);
}

void C_CLTime::RebuildTexts() {
    const int nHour = m_stTime.wHour;
    const char* pszMarker = nHour < 12 ? "AM" : "PM";
    // Twelve-hour display: hour 0 shows "AM 00", 12 "PM 12", 13 "PM 01".
    const int nShownHour = nHour < 13 ? nHour : nHour - 12;
    m_strTime.Format("%04d/%02d/%02d %s %02d:%02d:%02d", m_stTime.wYear, m_stTime.wMonth,
                     m_stTime.wDay, pszMarker, nShownHour, m_stTime.wMinute, m_stTime.wSecond);
    // Milliseconds take at least two digits: 45 shows "45", 450 shows "450".
    m_strTimeMs.Format("%04d/%02d/%02d %s %02d:%02d:%02d:%02d", m_stTime.wYear, m_stTime.wMonth,
                       m_stTime.wDay, pszMarker, nShownHour, m_stTime.wMinute, m_stTime.wSecond,
                       m_stTime.wMilliseconds);
}

C_CLTime GetLocalTimeNow() {
    SYSTEMTIME stNow;
    // Local time, not UTC.
    GetLocalTime(&stNow);
    return C_CLTime(&stNow);
}

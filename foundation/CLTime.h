// C_CLTime: one date and time of day with milliseconds, and its two display texts.
#pragma once

#include <ctime>

#include "foundation/CLString.h"
#include "platform/win32.h"

class I_CLTime {
public:
    virtual WORD GetYear() const = 0;
    virtual WORD GetMonth() const = 0;
    virtual WORD GetDayOfWeek() const = 0;
    virtual WORD GetDay() const = 0;
    virtual WORD GetHour() const = 0;
    virtual WORD GetMinute() const = 0;
    virtual WORD GetSecond() const = 0;
    virtual WORD GetMilliseconds() const = 0;
    virtual const char* GetTimeString() const = 0;    // "2024/03/05 PM 02:07:09"
    virtual const char* GetTimeStringMs() const = 0;  // "2024/03/05 PM 02:07:09:45"

protected:
    ~I_CLTime() = default;
};

class C_CLTime : public I_CLTime {
public:
    C_CLTime();                                    // all fields 0
    explicit C_CLTime(const SYSTEMTIME* pstTime);  // null: all fields 0

    WORD GetYear() const override;
    WORD GetMonth() const override;
    WORD GetDayOfWeek() const override;
    WORD GetDay() const override;
    WORD GetHour() const override;
    WORD GetMinute() const override;
    WORD GetSecond() const override;
    WORD GetMilliseconds() const override;
    const char* GetTimeString() const override;
    const char* GetTimeStringMs() const override;
    virtual ~C_CLTime();

    // Every setter rebuilds both texts. A setter whose input cannot be converted (null, a file
    // time the platform rejects, a time_t below 0 or beyond year 65535) leaves the time as it was.
    void SetSystemTime(const SYSTEMTIME* pstTime);
    void SetFileTime(const FILETIME* pftTime);  // no time-zone shift
    void SetTm(const struct tm* ptmTime);       // milliseconds become 0
    // DOS date and time words; the day of week is computed from the date (0 when the month or
    // day is out of range), as the words carry none.
    void SetDosDateTime(WORD wDosDate, WORD wDosTime, int nDaylight);
    void SetTimeT(const time_t* ptTime);  // broken down as UTC
    time_t GetTimeT() const;              // read as local time; -1 when not representable

private:
    void RebuildTexts();

    SYSTEMTIME m_stTime;
    C_CLString m_strTime;
    C_CLString m_strTimeMs;
};

// The current local time.
C_CLTime GetLocalTimeNow();

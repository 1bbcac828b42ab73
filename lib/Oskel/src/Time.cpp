#include "Time.h"

#include "Date.h"

Time::Time(int hour, int minute, int second, int utcOffset)
    : m_tm()
{
    m_tm.tm_year = 70;
    m_tm.tm_mon = 0;
    m_tm.tm_mday = 1;
    m_tm.tm_hour = hour;
    m_tm.tm_min = minute;
    m_tm.tm_sec = second;
    BrokenDownTime::normalise(m_tm);
    if (utcOffset != NoOffset)
        m_tm.tm_gmtoff = static_cast<long>(utcOffset) * 60;
    m_tm.tm_year = 70;
    m_tm.tm_mon = 0;
    m_tm.tm_mday = 1;
    m_tm.tm_wday = 0;
    m_tm.tm_yday = 0;
}

int Time::hour() const
{
    return m_tm.tm_hour;
}

int Time::minute() const
{
    return m_tm.tm_min;
}

int Time::second() const
{
    return m_tm.tm_sec;
}

int Time::utcOffset() const
{
    return static_cast<int>(m_tm.tm_gmtoff / 60);
}

std::string Time::toString(const char* format) const
{
    return BrokenDownTime::format(m_tm, format);
}

bool Time::operator==(const Time& other) const
{
    struct tm a = m_tm;
    struct tm b = other.m_tm;
    return ::difftime(BrokenDownTime::fromLocal(a), BrokenDownTime::fromLocal(b)) == 0;
}

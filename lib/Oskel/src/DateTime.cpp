#include "DateTime.h"

#include "Clock.h"
#include "Date.h"
#include "Time.h"

#include <iomanip>
#include <sstream>

DateTime::DateTime()
    : m_tm()
    , m_utcOffset(NoOffset)
{
    m_tm.tm_year = 70;
    m_tm.tm_mday = 1;
    normalise();
}

DateTime::DateTime(const Date& date, const Time& time)
    : m_tm()
    , m_utcOffset(time.utcOffset() * 60)
{
    m_tm.tm_year = date.year() - 1900;
    m_tm.tm_mon = date.month() - 1;
    m_tm.tm_mday = date.day();
    m_tm.tm_hour = time.hour();
    m_tm.tm_min = time.minute();
    m_tm.tm_sec = time.second();
    normalise();
}

DateTime::DateTime(const struct tm& fields, int32_t utcOffset)
    : m_tm(fields)
    , m_utcOffset(utcOffset)
{
}

void DateTime::normalise()
{
    BrokenDownTime::normalise(m_tm);
    if (m_utcOffset != NoOffset)
        m_tm.tm_gmtoff = m_utcOffset;
}

DateTime& DateTime::addDays(int n)
{
    m_tm.tm_mday += n;
    normalise();
    return *this;
}

DateTime& DateTime::addSeconds(int n)
{
    // mktime counts surplus seconds as elapsed time (not wall-clock time, as
    // it does for the other fields), so a large n is added in two halves
    // rather than moved into the day field; that keeps the result and keeps
    // the seconds field from overflowing.
    int sum = 0;
    if (__builtin_add_overflow(m_tm.tm_sec, n, &sum)) {
        m_tm.tm_sec += n / 2;
        normalise();
        n -= n / 2;
    }
    m_tm.tm_sec += n;
    normalise();
    return *this;
}

int DateTime::utcOffset() const
{
    return m_utcOffset != NoOffset ? m_utcOffset : static_cast<int>(m_tm.tm_gmtoff);
}

DateTime& DateTime::setUtcOffset(int seconds)
{
    m_utcOffset = seconds;
    normalise();
    return *this;
}

std::string DateTime::toString(const char* format) const
{
    return BrokenDownTime::format(m_tm, format);
}

struct tm DateTime::toCTime() const
{
    return m_tm;
}

time_t DateTime::toUnixTime() const
{
    struct tm copy = m_tm;
    return m_utcOffset == 0 ? BrokenDownTime::fromUtc(copy) : BrokenDownTime::fromLocal(copy);
}

DateTime DateTime::toLocal(const std::string& zone) const
{
    std::string wanted = zone.empty() ? Clock::timezone() : zone;
    DateTime result(*this);
    // timegm reads the fields as UTC without touching TZ, so no other thread
    // ever sees the process switched to UTC for a moment.
    struct tm utc = m_tm;
    result.m_tm = BrokenDownTime::inZone(BrokenDownTime::fromUtc(utc), wanted);
    return result;
}

DateTime DateTime::fromUnixTime(long seconds)
{
    return DateTime(BrokenDownTime::utc(static_cast<time_t>(seconds)), NoOffset);
}

DateTime DateTime::currentDateTime()
{
    DateTime result(Clock::getTime(), NoOffset);
    result.normalise();
    return result;
}

DateTime DateTime::currentDateTimeUTC()
{
    DateTime result(Clock::getTimeUTC(), 0);
    result.normalise();
    return result;
}

DateTime DateTime::fromString(const std::string& text, const char* format)
{
    DateTime result;
    if (!text.empty() && format != nullptr) {
        std::istringstream in(text);
        in >> std::get_time(&result.m_tm, format);
    }
    result.normalise();
    return result;
}

bool DateTime::fromStringUTC(const std::string& text, const char* format, DateTime& out)
{
    if (format == nullptr)
        return false;
    struct tm fields = DateTime().m_tm;
    std::istringstream in(text);
    in >> std::get_time(&fields, format);
    if (in.fail())
        return false;
    // get_time reports no error for a text that ends before the format
    // does, nor for one that goes on after it, and timegm moves a day that
    // does not exist (February 30th, a leap second) elsewhere. The text
    // counts only when it is exactly what the format writes for the moment
    // it was read as.
    struct tm utc = fields;
    BrokenDownTime::fromUtc(utc);
    if (BrokenDownTime::format(utc, format) != text)
        return false;
    // Not normalised in the local zone, which would move an hour that it
    // skips at a change to summer time.
    out = DateTime(utc, 0);
    return true;
}

double DateTime::diff(const DateTime& a, const DateTime& b)
{
    struct tm left = a.m_tm;
    struct tm right = b.m_tm;
    return ::difftime(BrokenDownTime::fromLocal(left), BrokenDownTime::fromLocal(right));
}

std::vector<std::pair<DateTime, DateTime>> DateTime::splitRangeBy(const DateTime& from,
                                                                  const DateTime& to,
                                                                  const Time& step)
{
    std::vector<std::pair<DateTime, DateTime>> pieces;
    pieces.emplace_back(from, DateTime());
    if (!(step == Time(0, 0, 0, Time::NoOffset))) {
        for (;;) {
            DateTime cur = pieces.back().first;
            // Seconds, minutes and hours are added and normalised one after
            // the other: mktime counts surplus seconds as elapsed time but
            // minutes and hours as wall-clock time, so a step across a
            // daylight-saving change keeps the wall-clock length.
            cur.m_tm.tm_sec += step.second();
            cur.normalise();
            cur.m_tm.tm_min += step.minute();
            cur.normalise();
            cur.m_tm.tm_hour += step.hour();
            cur.normalise();
            if (cur >= to)
                break;
            pieces.back().second = cur;
            pieces.emplace_back(cur, DateTime());
        }
    }
    pieces.back().second = to;
    return pieces;
}

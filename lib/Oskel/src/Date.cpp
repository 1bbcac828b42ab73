#include "Date.h"

#include "Clock.h"

#include <cstdlib>
#include <mutex>

namespace BrokenDownTime {

namespace {

std::mutex g_zoneMutex;

} // namespace

void normalise(struct tm& fields)
{
    fields.tm_isdst = -1;
    fromLocal(fields);
}

time_t fromLocal(struct tm& fields)
{
    std::lock_guard<std::mutex> lock(g_zoneMutex);
    return ::mktime(&fields);
}

time_t fromUtc(struct tm& fields)
{
    std::lock_guard<std::mutex> lock(g_zoneMutex);
    return ::timegm(&fields);
}

struct tm local(time_t instant)
{
    struct tm fields {};
    std::lock_guard<std::mutex> lock(g_zoneMutex);
    ::localtime_r(&instant, &fields);
    return fields;
}

struct tm utc(time_t instant)
{
    struct tm fields {};
    std::lock_guard<std::mutex> lock(g_zoneMutex);
    ::gmtime_r(&instant, &fields);
    return fields;
}

struct tm inZone(time_t instant, const std::string& zone)
{
    struct tm fields {};
    std::lock_guard<std::mutex> lock(g_zoneMutex);
    const char* current = ::getenv("TZ");
    if (current == nullptr || zone != current)
        ::setenv("TZ", zone.c_str(), 1);
    // Also when TZ was already right: someone may have set it without tzset,
    // and localtime_r does not reload the zone by itself.
    ::tzset();
    ::localtime_r(&instant, &fields);
    return fields;
}

std::string format(const struct tm& fields, const char* format)
{
    if (format == nullptr)
        return std::string();
    char buffer[128] = {};
    // Under the lock: %Z may make strftime look at the zone.
    std::lock_guard<std::mutex> lock(g_zoneMutex);
    // strftime returns 0 and leaves the buffer undefined when the text does not
    // fit. A cut time stamp ("2024-01-0") could be read back as another time,
    // so an oversized result is the empty text rather than a truncated one.
    size_t length = ::strftime(buffer, sizeof(buffer), format, &fields);
    return std::string(buffer, length);
}

} // namespace BrokenDownTime

Date::Date(int year, int month, int day)
    : m_tm()
{
    m_tm.tm_year = year - 1900;
    m_tm.tm_mon = month <= 0 ? 0 : month - 1;
    m_tm.tm_mday = day <= 0 ? 1 : day;
    BrokenDownTime::normalise(m_tm);
}

Date::Date(const struct tm& fields)
    : m_tm(fields)
{
    BrokenDownTime::normalise(m_tm);
}

Date& Date::addMonths(int n)
{
    m_tm.tm_mon += n % 12;
    m_tm.tm_year += n / 12;
    BrokenDownTime::normalise(m_tm);
    return *this;
}

int Date::year() const
{
    return m_tm.tm_year + 1900;
}

int Date::month() const
{
    return m_tm.tm_mon + 1;
}

int Date::day() const
{
    return m_tm.tm_mday;
}

int Date::daysInMonth() const
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A normalisation that failed (a year beyond time_t) leaves the month as
    // given, so keep the index in range.
    int month = ((m_tm.tm_mon % 12) + 12) % 12;
    int y = year();
    if (month == 1 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0))
        return 29;
    return days[month];
}

std::string Date::toString(const char* format) const
{
    return BrokenDownTime::format(m_tm, format);
}

Date Date::currentDate()
{
    return Date(Clock::getTime());
}

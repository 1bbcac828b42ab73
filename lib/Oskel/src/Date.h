#pragma once

#include <ctime>
#include <string>

// Helpers shared by Date, Time, DateTime and Clock, which all wrap a
// broken-down time. Every conversion that reads the time zone goes through
// here, under the one lock that a change of TZ (inZone) takes: the C library
// orders them with a lock of its own, which ThreadSanitizer cannot see, and
// a change of TZ between a conversion's steps would mix two zones.
namespace BrokenDownTime {

// Leaves daylight saving to the C library and lets mktime carry overflowing or
// negative fields, in the process's current zone.
void normalise(struct tm& fields);

// mktime and timegm: the fields read in the current zone or as UTC, and
// normalised as those do.
time_t fromLocal(struct tm& fields);
time_t fromUtc(struct tm& fields);

// localtime_r and gmtime_r.
struct tm local(time_t instant);
struct tm utc(time_t instant);

// The instant in `zone`, which stays the process's zone (TZ) afterwards.
struct tm inZone(time_t instant, const std::string& zone);

// strftime into a 128-byte buffer: at most 127 characters.
std::string format(const struct tm& fields, const char* format);

} // namespace BrokenDownTime

// A calendar day, normally at 00:00:00.
class Date
{
public:
    // A day or month of 0 or less becomes 1 / January; larger values roll over.
    Date(int year, int month, int day);
    Date(const Date&) = default;
    Date& operator=(const Date&) = default;

    // The day of month stays, so 31 March minus one month is 3 March.
    Date& addMonths(int n);

    int year() const;
    int month() const;   // 1-12
    int day() const;     // 1-31
    int daysInMonth() const;

    std::string toString(const char* format) const;

    // Today, keeping the current time of day.
    static Date currentDate();

private:
    explicit Date(const struct tm& fields);

    struct tm m_tm;
};

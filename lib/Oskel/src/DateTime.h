#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

class Date;
class Time;

// A calendar date and time with an optional UTC offset. Without an offset the
// value is a local time of the process's zone. The default value,
// 1970-01-01 00:00:00 local, marks a time not yet recorded.
class DateTime
{
public:
    static constexpr int32_t NoOffset = 65535;

    DateTime();
    DateTime(const Date& date, const Time& time);
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;

    DateTime& addDays(int n);
    DateTime& addSeconds(int n);

    // Seconds east of UTC: the offset of its own, or else the one the last
    // normalisation found in the local zone.
    int utcOffset() const;
    // NoOffset makes the value a local time again.
    DateTime& setUtcOffset(int seconds);

    std::string toString(const char* format) const;
    struct tm toCTime() const;
    // Only an offset of 0 makes the fields read as UTC; any other offset is
    // not applied and the fields read as local time.
    time_t toUnixTime() const;

    // These fields read as UTC, returned as local time of zone (empty: the
    // system zone). Leaves TZ set to that zone for the whole process.
    DateTime toLocal(const std::string& zone) const;

    static DateTime fromUnixTime(long seconds);
    static DateTime currentDateTime();
    static DateTime currentDateTimeUTC();
    // Fields the text does not supply keep the values of DateTime(); a
    // mismatch is not reported.
    static DateTime fromString(const std::string& text, const char* format);
    // For text from outside, where "2024" or 2024-02-30 must not pass for a
    // time: true, with out the time read as UTC (offset 0), only when the
    // text is exactly what format writes for a real moment (every field
    // present, in its range, nothing left over); false, with out
    // untouched, for anything else.
    static bool fromStringUTC(const std::string& text, const char* format, DateTime& out);

    // a - b in seconds, both read as local times; offsets ignored.
    static double diff(const DateTime& a, const DateTime& b);

    // Consecutive (start, end) pieces of [from, to), each one step long
    // except the last, which ends at to. A zero step, or from at or after
    // to, gives the single pair (from, to).
    static std::vector<std::pair<DateTime, DateTime>> splitRangeBy(const DateTime& from,
                                                                   const DateTime& to,
                                                                   const Time& step);

    bool operator<(const DateTime& other) const { return diff(*this, other) < 0; }
    bool operator>(const DateTime& other) const { return diff(*this, other) > 0; }
    bool operator<=(const DateTime& other) const { return diff(*this, other) <= 0; }
    bool operator>=(const DateTime& other) const { return diff(*this, other) >= 0; }
    bool operator==(const DateTime& other) const { return diff(*this, other) == 0; }
    bool operator!=(const DateTime& other) const { return diff(*this, other) != 0; }

private:
    explicit DateTime(const struct tm& fields, int32_t utcOffset);
    void normalise();

    struct tm m_tm;
    int32_t m_utcOffset;
};

#pragma once

#include <ctime>
#include <string>

// A time of day, always dated 1970-01-01, with a UTC offset.
class Time
{
public:
    static constexpr int NoOffset = 65535;

    // utcOffset in minutes east of UTC, NoOffset for none. Overflowing and
    // negative fields wrap within the day: (25, 0, 0) is 01:00:00.
    Time(int hour, int minute, int second, int utcOffset = NoOffset);
    Time(const Time&) = default;
    Time& operator=(const Time&) = default;

    int hour() const;
    int minute() const;
    int second() const;
    // Minutes east of UTC; without an offset of its own, the local zone's
    // offset on 1970-01-01.
    int utcOffset() const;

    std::string toString(const char* format) const;

    // The same time of day; offsets are not compared.
    bool operator==(const Time& other) const;

private:
    struct tm m_tm;
};

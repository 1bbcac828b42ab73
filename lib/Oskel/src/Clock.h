#pragma once

#include <ctime>
#include <functional>
#include <string>

// Static access to the system clock and the system time zone.
class Clock
{
public:
    // Sets CLOCK_REALTIME; returns 0 or -1 with errno, as clock_settime does.
    using Setter = std::function<int(const struct timespec&)>;

    // Milliseconds since the epoch on the real-time clock, fractions kept.
    // It follows the wall clock and jumps when the clock is set.
    static double millis();
    static double elapsedMillis(double since);

    static struct tm getTime();
    static struct tm getTimeUTC();

    // Reads the fields as local time and sets the system clock to those whole
    // seconds. False (with a line on standard error) when refused.
    static bool setTime(const struct tm& local);

    // Replaces the one function through which the system clock is set and
    // returns the previous one. An empty setter restores the real one.
    static Setter setSetter(Setter setter);

    // The system zone name from the first line of the timezone file;
    // "Unknown" when the file cannot be opened.
    static std::string timezone();
};

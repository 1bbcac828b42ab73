#include "Clock.h"
#include "SystemPaths.h"
#include "TestHooks.h"
#include "TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace testsupport;

namespace {

// CAP_SYS_TIME in the effective set of this process, read from
// /proc/self/status; when in doubt, assume it is there.
bool mayMoveTheClock()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            const int capSysTime = 25;
            return (caps >> capSysTime) & 1ULL;
        }
    }
    return true;
}

struct tm localFields(int year, int month, int day, int hour, int minute, int second)
{
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return fields;
}

} // namespace

TEST(Clock, MillisFollowsTheRealTimeClock)
{
    struct timespec before {};
    ::clock_gettime(CLOCK_REALTIME, &before);
    double ms = Clock::millis();
    struct timespec after {};
    ::clock_gettime(CLOCK_REALTIME, &after);
    double low = before.tv_sec * 1000.0 + before.tv_nsec / 1e6;
    double high = after.tv_sec * 1000.0 + after.tv_nsec / 1e6;
    EXPECT_GE(ms, low);
    EXPECT_LE(ms, high);

    double since = Clock::millis() - 1500.25;
    double elapsed = Clock::elapsedMillis(since);
    EXPECT_GE(elapsed, 1500.25);
    EXPECT_LT(elapsed, 1500.25 + 1000);
    // Fractions of a millisecond are kept.
    bool sawFraction = false;
    for (int i = 0; i < 100 && !sawFraction; ++i) {
        double m = Clock::millis();
        sawFraction = m != static_cast<double>(static_cast<long long>(m));
    }
    EXPECT_TRUE(sawFraction);
}

TEST(Clock, LocalAndUtcTimesOfNow)
{
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    time_t now = ::time(nullptr);
    struct tm local = Clock::getTime();
    struct tm utc = Clock::getTimeUTC();
    EXPECT_EQ(local.tm_gmtoff, 19800);
    EXPECT_EQ(utc.tm_gmtoff, 0);
    EXPECT_LE(std::labs(::timegm(&utc) - now), 2);
    EXPECT_LE(std::labs(::mktime(&local) - now), 2);
}

TEST(Clock, SetTimeGoesThroughTheSetter)
{
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // The test hooks have put a recorder in place of the real setter.
    EXPECT_TRUE(Clock::setTime(localFields(2024, 7, 1, 14, 0, 0)));
    EXPECT_TRUE(Clock::setTime(localFields(2024, 1, 15, 13, 0, 0)));
    auto sets = recordedClockSets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].tv_sec, 1719835200) << "read as local time";
    EXPECT_EQ(sets[0].tv_nsec, 0);
    EXPECT_EQ(sets[1].tv_sec, 1705320000);

    // A refusal is reported on standard error and as false.
    Clock::Setter recorder = Clock::setSetter([](const struct timespec&) {
        errno = EPERM;
        return -1;
    });
    ASSERT_TRUE(recorder);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Clock::setTime(localFields(2024, 7, 1, 14, 0, 0)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("ERROR: Clock::setTime() failed : ") + std::strerror(EPERM) + "\n");

    // setSetter hands back what it replaced, so the recorder can come back.
    Clock::Setter failing = Clock::setSetter(recorder);
    ASSERT_TRUE(failing);
    struct timespec probe {};
    EXPECT_EQ(failing(probe), -1);
    EXPECT_TRUE(Clock::setTime(localFields(2024, 7, 1, 14, 0, 1)));
    EXPECT_EQ(recordedClockSets().size(), 3u);
}

TEST(Clock, RealSetterIsRefusedWithoutTheRight)
{
    if (mayMoveTheClock())
        GTEST_SKIP() << "this process holds CAP_SYS_TIME; the real setter is not tried";
    Clock::Setter recorder = Clock::setSetter(Clock::Setter());
    testing::internal::CaptureStderr();
    bool result = Clock::setTime(Clock::getTime());
    std::string err = testing::internal::GetCapturedStderr();
    Clock::setSetter(recorder);
    EXPECT_FALSE(result);
    EXPECT_EQ(err, std::string("ERROR: Clock::setTime() failed : ") + std::strerror(EPERM) + "\n");
    EXPECT_TRUE(recordedClockSets().empty());
}

TEST(Clock, TimezoneFromTheConfiguredFile)
{
    const std::string path = tempPath("etc/timezone");
    EXPECT_EQ(SystemPaths::get(SystemPaths::Timezone), path);
    struct Row { const char* content; const char* expected; } rows[] = {
        {"Europe/Berlin\n", "Europe/Berlin"},
        {"Europe/Berlin \t\r\n", "Europe/Berlin"},
        {"Asia/Tokyo\nsecond line\n", "Asia/Tokyo"},
        {"Etc/UTC", "Etc/UTC"},
        {"  America/New_York", "  America/New_York"},
        {"\n", ""},
        {"", ""},
    };
    for (const Row& r : rows) {
        writeFile(path, r.content);
        EXPECT_EQ(Clock::timezone(), r.expected) << '"' << r.content << '"';
    }
    ::unlink(path.c_str());
    EXPECT_EQ(Clock::timezone(), "Unknown");
    SystemPaths::set(SystemPaths::Timezone, tempPath("nowhere/timezone"));
    EXPECT_EQ(Clock::timezone(), "Unknown");
}

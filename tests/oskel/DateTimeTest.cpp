#include "Clock.h"
#include "Date.h"
#include "DateTime.h"
#include "Time.h"
#include "TestSupport.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

const char* const kStamp = "%Y-%m-%d %H:%M:%S";

// Each test runs in a process of its own, so changing TZ cannot leak.
void useZone(const char* zone)
{
    if (zone == nullptr)
        ::unsetenv("TZ");
    else
        ::setenv("TZ", zone, 1);
    ::tzset();
}

bool haveZoneData()
{
    return ::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0;
}

#define REQUIRE_ZONE_DATA()                                      \
    do {                                                         \
        if (!haveZoneData())                                     \
            GTEST_SKIP() << "no time zone data in /usr/share/zoneinfo"; \
    } while (0)

DateTime at(const char* text)
{
    return DateTime::fromString(text, kStamp);
}

const char* const kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata",
                              "Pacific/Kiritimati"};

} // namespace

TEST(Date, ConstructionNormalises)
{
    REQUIRE_ZONE_DATA();
    struct Row { int y, m, d; const char* expected; } rows[] = {
        {2024, 0, 0, "2024-01-01 00:00:00"},   {2023, 2, 29, "2023-03-01 00:00:00"},
        {2024, 2, 29, "2024-02-29 00:00:00"},  {2023, 13, 1, "2024-01-01 00:00:00"},
        {2023, -5, 10, "2023-01-10 00:00:00"}, {2023, 12, 32, "2024-01-01 00:00:00"},
        {2023, 4, 31, "2023-05-01 00:00:00"},
    };
    for (const char* zone : kZones) {
        useZone(zone);
        for (const Row& r : rows)
            EXPECT_EQ(Date(r.y, r.m, r.d).toString(kStamp), r.expected)
                << zone << " " << r.y << "/" << r.m << "/" << r.d;
    }
}

TEST(Date, AddMonthsKeepsTheDayAndRollsOver)
{
    struct Row { int y, m, d, add; const char* expected; } rows[] = {
        {2023, 3, 31, -1, "2023-03-03"}, {2024, 3, 31, -1, "2024-03-02"},
        {2023, 11, 15, 3, "2024-02-15"}, {2023, 1, 31, 1, "2023-03-03"},
        {2023, 1, 15, -25, "2020-12-15"}, {2023, 6, 30, 0, "2023-06-30"},
        {2023, 6, 30, 120, "2033-06-30"},
    };
    for (const Row& r : rows) {
        Date d(r.y, r.m, r.d);
        EXPECT_EQ(d.addMonths(r.add).toString("%Y-%m-%d"), r.expected) << r.add;
        EXPECT_EQ(d.toString("%Y-%m-%d"), r.expected) << "the value itself changes";
    }
}

TEST(Date, FieldsAndDaysInMonth)
{
    struct Row { int y, m, days; } rows[] = {
        {1900, 2, 28}, {2023, 2, 28}, {2000, 2, 29}, {2024, 2, 29}, {2100, 2, 28},
        {2023, 1, 31}, {2023, 4, 30}, {2023, 9, 30}, {2023, 12, 31},
    };
    for (const Row& r : rows) {
        Date d(r.y, r.m, 1);
        EXPECT_EQ(d.daysInMonth(), r.days) << r.y << "-" << r.m;
        EXPECT_EQ(d.year(), r.y);
        EXPECT_EQ(d.month(), r.m);
        EXPECT_EQ(d.day(), 1);
    }
}

TEST(Date, CurrentDateKeepsTheTimeOfDay)
{
    time_t before = ::time(nullptr);
    Date today = Date::currentDate();
    struct tm now {};
    ::localtime_r(&before, &now);
    EXPECT_EQ(today.year(), now.tm_year + 1900);
    EXPECT_EQ(today.month(), now.tm_mon + 1);
    // Within a second or two of "now", not midnight.
    std::string hm = today.toString("%H:%M");
    char expected[8];
    ::strftime(expected, sizeof(expected), "%H:%M", &now);
    if (now.tm_sec < 58) {
        EXPECT_EQ(hm, expected);
    }
}

TEST(Time, FieldsWrapWithinTheDay)
{
    REQUIRE_ZONE_DATA();
    struct Row { int h, m, s; const char* expected; } rows[] = {
        {25, 0, 0, "01:00:00"}, {0, -30, 0, "23:30:00"}, {24, 0, 0, "00:00:00"},
        {0, 0, -1, "23:59:59"}, {1, 90, 0, "02:30:00"},  {-1, 0, 0, "23:00:00"},
        {12, 34, 56, "12:34:56"}, {0, 0, 86400 + 61, "00:01:01"},
    };
    for (const char* zone : kZones) {
        useZone(zone);
        for (const Row& r : rows) {
            Time t(r.h, r.m, r.s, Time::NoOffset);
            EXPECT_EQ(t.toString("%H:%M:%S"), r.expected) << zone << " " << r.h << ":" << r.m << ":" << r.s;
            EXPECT_EQ(t.toString("%Y-%m-%d"), "1970-01-01") << zone;
        }
    }
    EXPECT_EQ(Time(25, 0, 0, 65535).hour(), 1);
}

TEST(Time, OffsetsAndEquality)
{
    REQUIRE_ZONE_DATA();
    useZone("Europe/Berlin");
    EXPECT_EQ(Time(0, 0, 0, 120).utcOffset(), 120);
    EXPECT_EQ(Time(0, 0, 0, -330).utcOffset(), -330);
    EXPECT_EQ(Time(0, 0, 0, 65535).utcOffset(), 60) << "Berlin's offset on 1970-01-01";
    EXPECT_EQ(Time(0, 0, 0, 120).toString("%z"), "+0200");
    useZone("Asia/Kolkata");
    EXPECT_EQ(Time(5, 0, 0, 65535).utcOffset(), 330);

    struct Row { Time a, b; bool equal; } rows[] = {
        {Time(24, 0, 0, 65535), Time(0, 0, 0, 65535), true},
        {Time(1, 0, 0, 65535), Time(2, 0, 0, 65535), false},
        {Time(1, 0, 0, 60), Time(1, 0, 0, 120), true},
        {Time(0, 0, 59, 65535), Time(0, 1, -1, 65535), true},
        {Time(0, 0, 1, 65535), Time(0, 0, 0, 65535), false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.a == r.b, r.equal) << r.a.toString("%T") << " == " << r.b.toString("%T");
}

TEST(DateTime, DefaultIsTheEpochInLocalTimeEverywhere)
{
    REQUIRE_ZONE_DATA();
    for (const char* zone : kZones) {
        useZone(zone);
        DateTime marker;
        EXPECT_EQ(marker.toString(kStamp), "1970-01-01 00:00:00") << zone;
        EXPECT_TRUE(marker == DateTime());
        EXPECT_FALSE(marker != DateTime());
    }
}

TEST(DateTime, UnixTimeConversions)
{
    REQUIRE_ZONE_DATA();
    struct Row { const char* zone; long withoutOffset; } rows[] = {
        {"UTC", 0}, {"Europe/Berlin", -3600}, {"America/New_York", 5 * 3600}, {"Asia/Kolkata", -19800},
    };
    for (const Row& r : rows) {
        useZone(r.zone);
        EXPECT_EQ(DateTime::fromUnixTime(0).setUtcOffset(0).toUnixTime(), 0) << r.zone;
        EXPECT_EQ(DateTime::fromUnixTime(0).toUnixTime(), r.withoutOffset) << r.zone;
        EXPECT_EQ(DateTime::fromUnixTime(1709251199).toString(kStamp), "2024-02-29 23:59:59") << r.zone;
        // A non-zero offset of its own is not applied: the fields read as local.
        EXPECT_EQ(DateTime::fromUnixTime(0).setUtcOffset(7200).toUnixTime(), r.withoutOffset) << r.zone;
        EXPECT_EQ(DateTime::fromUnixTime(0).setUtcOffset(7200).toString("%z"), "+0200") << r.zone;
    }
}

TEST(DateTime, CurrentTimesAndOffsets)
{
    REQUIRE_ZONE_DATA();
    useZone("Asia/Kolkata");
    EXPECT_EQ(DateTime::currentDateTimeUTC().utcOffset(), 0);
    EXPECT_EQ(DateTime::currentDateTime().utcOffset(), 19800);
    useZone("Europe/Berlin");
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    DateTime current = DateTime::currentDateTime();
    EXPECT_EQ(current.utcOffset(), local.tm_gmtoff);
    EXPECT_LE(std::labs(current.toUnixTime() - now), 2);
    EXPECT_LE(std::labs(DateTime::currentDateTimeUTC().toUnixTime() - now), 2);
}

TEST(DateTime, ArithmeticAndComparison)
{
    REQUIRE_ZONE_DATA();
    useZone("Europe/Berlin");
    struct Row { const char* start; int days; int seconds; const char* expected; } rows[] = {
        {"2024-02-28 12:00:00", 1, 0, "2024-02-29 12:00:00"},
        {"2024-03-01 00:00:00", -1, 0, "2024-02-29 00:00:00"},
        {"2023-12-31 23:59:59", 0, 1, "2024-01-01 00:00:00"},
        {"2024-01-01 00:00:00", 0, -1, "2023-12-31 23:59:59"},
        // Days move the wall clock; seconds are elapsed time across the change.
        {"2024-03-30 12:00:00", 1, 0, "2024-03-31 12:00:00"},
        {"2024-03-30 12:00:00", 0, 86400, "2024-03-31 13:00:00"},
        // Far beyond the seconds field, without overflowing it.
        {"2000-01-01 00:00:00", 0, INT_MAX, "2068-01-19 03:14:07"},
        {"2068-01-19 03:14:07", 0, INT_MIN + 1, "2000-01-01 00:00:00"},
    };
    for (const Row& r : rows) {
        DateTime value = at(r.start);
        value.addDays(r.days).addSeconds(r.seconds);
        EXPECT_EQ(value.toString(kStamp), r.expected) << r.start << " +" << r.days << "d +" << r.seconds << "s";
    }

    DateTime early = at("2024-05-06 10:00:00");
    DateTime late = at("2024-05-06 11:00:00");
    EXPECT_EQ(DateTime::diff(late, early), 3600);
    EXPECT_EQ(DateTime::diff(early, late), -3600);
    EXPECT_TRUE(early < late && late > early && early <= late && late >= early && early != late);
    EXPECT_TRUE(early <= early && early >= early && early == early);
    EXPECT_FALSE(early < early || early > early);
    // Offsets are ignored: both read as local times.
    DateTime withOffset(early);
    withOffset.setUtcOffset(0);
    EXPECT_TRUE(withOffset == early);
}

TEST(DateTime, FromDateAndTime)
{
    REQUIRE_ZONE_DATA();
    useZone("Europe/Berlin");
    DateTime value(Date(2024, 7, 1), Time(13, 14, 15, 120));
    EXPECT_EQ(value.toString("%Y-%m-%d %H:%M:%S %z"), "2024-07-01 13:14:15 +0200");
    EXPECT_EQ(value.utcOffset(), 7200);
    DateTime utc(Date(2024, 7, 1), Time(13, 14, 15, 0));
    EXPECT_EQ(utc.toUnixTime(), 1719839655);
}

TEST(DateTime, FromStringReadsOverTheDefault)
{
    REQUIRE_ZONE_DATA();
    useZone("Europe/Berlin");
    for (const char* format : {kStamp, "%Y-%m-%d", "%H:%M", ""})
        EXPECT_TRUE(DateTime::fromString("", format) == DateTime()) << format;

    // Round trips of texts the system writes, including the hour that
    // repeats when daylight saving ends.
    for (const char* text : {"2024-02-29 23:59:59", "1999-12-31 00:00:00", "2024-07-01 12:00:00",
                             "2024-10-27 02:30:00", "2038-01-19 03:14:08"})
        EXPECT_EQ(at(text).toString(kStamp), text);

    struct Row { const char* text; const char* format; const char* expected; } rows[] = {
        {"2024-05-06T07:08:09Z", "%Y-%m-%dT%H:%M:%SZ", "2024-05-06 07:08:09"},
        {"2024-05-xx 10:00:00", kStamp, "2024-05-01 00:00:00"},
        {"2024-05-06", kStamp, "2024-05-06 00:00:00"},
        {"garbage", kStamp, "1970-01-01 00:00:00"},
        {"2024-02-30 10:00:00", kStamp, "2024-03-01 10:00:00"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(DateTime::fromString(r.text, r.format).toString(kStamp), r.expected) << r.text;
}

// Text from outside: a time only when it matches whole and names a real
// moment; the lenient fromString above would read "2024" as January 1st.
TEST(DateTime, FromStringUtcTakesOnlyWholeTimes)
{
    REQUIRE_ZONE_DATA();
    useZone("Europe/Berlin");
    const char* const iso = "%Y-%m-%dT%H:%M:%SZ";
    const long long NoTime = -1;
    struct Row { const char* text; const char* format; long long seconds; } rows[] = {
        {"2024-05-06T07:08:09Z", iso, 1714979289},
        {"2024-02-29T23:59:59Z", iso, 1709251199},
        // An hour Berlin skips is no obstacle to a UTC time.
        {"2024-03-31T02:30:00Z", iso, 1711852200},
        {"2024-05-06 07:08:09", kStamp, 1714979289},
        {"2024", iso, NoTime},
        {"2024-05-06", iso, NoTime},
        {"2024-05-06T07:08:09", iso, NoTime},
        {"2024-05-06T07:08:09Zjunk", iso, NoTime},
        {"2024-05-06T07:08:09Z ", iso, NoTime},
        {"2024-02-30T10:00:00Z", iso, NoTime},
        {"2023-02-29T10:00:00Z", iso, NoTime},
        {"2024-04-31T10:00:00Z", iso, NoTime},
        {"2024-02-30T25:61:61Z", iso, NoTime},
        {"2024-05-06T24:00:00Z", iso, NoTime},
        {"2024-05-06T07:60:00Z", iso, NoTime},
        {"2024-05-06T07:08:60Z", iso, NoTime},
        {"2024-13-06T07:08:09Z", iso, NoTime},
        {"2024-00-06T07:08:09Z", iso, NoTime},
        {"2024-05-00T07:08:09Z", iso, NoTime},
        {"garbage", iso, NoTime},
        {"", iso, NoTime},
    };
    for (const Row& r : rows) {
        DateTime out = at("2000-01-01 00:00:00");
        const bool read = DateTime::fromStringUTC(r.text, r.format, out);
        EXPECT_EQ(read, r.seconds != NoTime) << r.text;
        if (read) {
            EXPECT_EQ(out.utcOffset(), 0) << r.text;
            EXPECT_EQ(static_cast<long long>(out.toUnixTime()), r.seconds) << r.text;
        } else {
            EXPECT_EQ(out.toString(kStamp), "2000-01-01 00:00:00") << r.text;
        }
    }
    DateTime out;
    EXPECT_FALSE(DateTime::fromStringUTC("2024-05-06T07:08:09Z", nullptr, out));
}

TEST(DateTime, ToStringOfOversizedTextIsEmpty)
{
    std::string fits(127, 'x');
    std::string tooLong(128, 'x');
    DateTime value = at("2024-05-06 07:08:09");
    EXPECT_EQ(value.toString(fits.c_str()), fits);
    EXPECT_EQ(value.toString(tooLong.c_str()), "");
    EXPECT_EQ(value.toString((std::string(125, 'x') + "%Y").c_str()), "");
    EXPECT_EQ(Date(2024, 5, 6).toString(tooLong.c_str()), "");
    EXPECT_EQ(Time(1, 2, 3, 65535).toString(tooLong.c_str()), "");
    EXPECT_EQ(Time(1, 2, 3, 65535).toString(fits.c_str()), fits);
    EXPECT_EQ(value.toString(""), "");
    EXPECT_EQ(value.toString("%Y%m%d_%H%M%S"), "20240506_070809");
    EXPECT_EQ(value.toString("%Y-%m-%dT%H:%M:%S"), "2024-05-06T07:08:09");
}

TEST(DateTime, SplitRangeBy)
{
    useZone("UTC");
    struct Row {
        const char* from;
        const char* to;
        Time step;
        std::vector<const char*> expected; // start of each piece, then the final end
    } rows[] = {
        {"2024-05-06 10:00:00", "2024-05-06 12:30:00", Time(1, 0, 0, 65535),
         {"10:00", "11:00", "12:00", "12:30"}},
        {"2024-05-06 10:00:00", "2024-05-06 12:00:00", Time(1, 0, 0, 65535),
         {"10:00", "11:00", "12:00"}},
        {"2024-05-06 10:00:00", "2024-05-06 11:30:00", Time(0, 45, 0, 65535),
         {"10:00", "10:45", "11:30"}},
        {"2024-05-06 10:00:00", "2024-05-06 12:30:00", Time(0, 0, 0, 65535), {"10:00", "12:30"}},
        {"2024-05-06 10:00:00", "2024-05-06 12:30:00", Time(24, 0, 0, 65535), {"10:00", "12:30"}},
        {"2024-05-06 12:30:00", "2024-05-06 10:00:00", Time(1, 0, 0, 65535), {"12:30", "10:00"}},
        {"2024-05-06 10:00:00", "2024-05-06 10:00:00", Time(1, 0, 0, 65535), {"10:00", "10:00"}},
        {"2024-05-06 23:00:00", "2024-05-07 01:30:00", Time(1, 0, 0, 65535),
         {"23:00", "00:00", "01:00", "01:30"}},
    };
    for (const Row& r : rows) {
        auto pieces = DateTime::splitRangeBy(at(r.from), at(r.to), r.step);
        std::vector<std::string> got;
        for (size_t i = 0; i < pieces.size(); ++i) {
            got.push_back(pieces[i].first.toString("%H:%M"));
            if (i + 1 < pieces.size()) {
                EXPECT_TRUE(pieces[i].second == pieces[i + 1].first) << "pieces must join";
            }
        }
        if (!pieces.empty())
            got.push_back(pieces.back().second.toString("%H:%M"));
        EXPECT_EQ(got, std::vector<std::string>(r.expected.begin(), r.expected.end()))
            << r.from << " .. " << r.to << " by " << r.step.toString("%T");
    }
}

TEST(DateTime, SplitRangeByAcrossDaylightSavingChanges)
{
    REQUIRE_ZONE_DATA();
    useZone("Europe/Berlin");
    struct Row {
        const char* from;
        int hours;
        Time step;
        std::vector<const char*> expected;
    } rows[] = {
        // Spring forward: 02:00 does not exist, every piece is still an hour.
        {"2024-03-31 00:00:00", 4, Time(1, 0, 0, 65535),
         {"00:00 CET", "01:00 CET", "03:00 CEST", "04:00 CEST", "05:00 CEST"}},
        {"2024-03-31 01:00:00", 2, Time(0, 30, 0, 65535),
         {"01:00 CET", "01:30 CET", "03:00 CEST", "03:30 CEST", "04:00 CEST"}},
        // Fall back: steps move the wall clock, so the repeated hour lands
        // in one piece of two real hours.
        {"2024-10-27 00:00:00", 5, Time(1, 0, 0, 65535),
         {"00:00 CEST", "01:00 CEST", "02:00 CEST", "03:00 CET", "04:00 CET"}},
    };
    for (const Row& r : rows) {
        DateTime from = at(r.from);
        DateTime to(from);
        to.addSeconds(r.hours * 3600);
        auto pieces = DateTime::splitRangeBy(from, to, r.step);
        std::vector<std::string> got;
        double total = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            got.push_back(pieces[i].first.toString("%H:%M %Z"));
            EXPECT_GT(DateTime::diff(pieces[i].second, pieces[i].first), 0) << "piece " << i;
            total += DateTime::diff(pieces[i].second, pieces[i].first);
            if (i + 1 < pieces.size()) {
                EXPECT_TRUE(pieces[i].second == pieces[i + 1].first);
            }
        }
        got.push_back(pieces.back().second.toString("%H:%M %Z"));
        EXPECT_EQ(got, std::vector<std::string>(r.expected.begin(), r.expected.end())) << r.from;
        EXPECT_EQ(total, r.hours * 3600.0) << "the pieces cover the range exactly";
    }
}

TEST(DateTime, ToLocalConvertsAndLeavesTheZoneSet)
{
    REQUIRE_ZONE_DATA();
    useZone("UTC");
    writeFile(tempPath("etc/timezone"), "Asia/Tokyo\n");
    struct Row { const char* utc; const char* zone; const char* expected; const char* tzAfter; } rows[] = {
        {"2024-07-01 12:00:00", "Europe/Berlin", "2024-07-01 14:00:00 CEST +0200", "Europe/Berlin"},
        {"2024-01-15 12:00:00", "Europe/Berlin", "2024-01-15 13:00:00 CET +0100", "Europe/Berlin"},
        {"2024-01-15 23:30:00", "Asia/Kolkata", "2024-01-16 05:00:00 IST +0530", "Asia/Kolkata"},
        {"2024-03-10 06:59:59", "America/New_York", "2024-03-10 01:59:59 EST -0500", "America/New_York"},
        {"2024-03-10 07:00:00", "America/New_York", "2024-03-10 03:00:00 EDT -0400", "America/New_York"},
        {"2024-01-15 12:00:00", "", "2024-01-15 21:00:00 JST +0900", "Asia/Tokyo"},
    };
    for (const Row& r : rows) {
        // The fields read as UTC whatever the zone was before.
        DateTime utc = at(r.utc);
        DateTime local = utc.toLocal(r.zone);
        EXPECT_EQ(local.toString("%Y-%m-%d %H:%M:%S %Z %z"), r.expected) << r.utc << " in '" << r.zone << "'";
        ASSERT_NE(::getenv("TZ"), nullptr);
        EXPECT_STREQ(::getenv("TZ"), r.tzAfter);
        EXPECT_EQ(utc.toString(kStamp), r.utc) << "the source is unchanged";
    }

    // The zone stays in force for the whole process afterwards.
    DateTime::fromUnixTime(0).toLocal("Asia/Kolkata");
    DateTime now = DateTime::currentDateTime();
    EXPECT_EQ(now.utcOffset(), 19800);
    EXPECT_LE(std::labs(now.toUnixTime() - ::time(nullptr)), 2);

    // The offset field of the source is kept.
    DateTime withOffset = at("2024-07-01 12:00:00");
    withOffset.setUtcOffset(0);
    EXPECT_EQ(withOffset.toLocal("Europe/Berlin").utcOffset(), 0);
}

TEST(DateTime, ToLocalFromSeveralThreads)
{
    REQUIRE_ZONE_DATA();
    struct Case { const char* zone; const char* expected; } cases[] = {
        {"Europe/Berlin", "14:00"}, {"Asia/Tokyo", "21:00"},
        {"America/New_York", "08:00"}, {"Asia/Kolkata", "17:30"},
    };
    DateTime utc = at("2024-07-01 12:00:00");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const Case& c : cases) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < 1000; ++i)
                if (utc.toLocal(c.zone).toString("%H:%M") != c.expected) {
                    ++wrong;
                }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A change of zone on one thread beside every other conversion on others
// (mktime, localtime_r, timegm, gmtime_r, strftime with %Z): each sees the
// zone before or after the change, never half of it, and ThreadSanitizer
// sees them ordered. The checks here hold in any zone.
TEST(DateTime, ZoneChangesBesideOtherConversions)
{
    REQUIRE_ZONE_DATA();
    const DateTime utc = at("2024-07-01 12:00:00");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread changer([&] {
        for (int i = 0; i < 300; ++i)
            if (utc.toLocal(kZones[i % 5]).toUnixTime() != 1719835200)
                ++wrong;
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                const time_t now = ::time(nullptr);
                const DateTime local = DateTime::currentDateTime();
                if (std::labs(local.toUnixTime() - now) > 86400 || local.toString("%Z").empty())
                    ++wrong;
                if (DateTime::fromUnixTime(1719835200).toString(kStamp) != "2024-07-01 12:00:00")
                    ++wrong;
                DateTime stamp;
                if (!DateTime::fromStringUTC("2024-07-01 12:00:00", kStamp, stamp) ||
                    stamp.toUnixTime() != 1719835200)
                    ++wrong;
                if (Date::currentDate().year() < 2000 || Clock::getTime().tm_year < 100)
                    ++wrong;
                DateTime::diff(local, DateTime(local).addSeconds(60));
            }
        });
    changer.join();
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

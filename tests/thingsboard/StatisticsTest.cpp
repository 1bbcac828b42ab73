#include "thingsboard/Statistics.h"

#include "Log.h"
#include "TestSupport.h"
#include "Time.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using Thingsboard::Statistics;
using Entry = Statistics::Entry_;
using testsupport::readFile;
using testsupport::tempPath;
using testsupport::writeFile;

namespace {

DateTime at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0)
{
    return DateTime(Date(y, mo, d), Time(h, mi, s));
}

std::string stamp(const DateTime& t)
{
    return t.toString("%Y-%m-%d %H:%M:%S");
}

// A "now" the test moves by hand.
class FakeNow
{
public:
    explicit FakeNow(const DateTime& start) : m_now(start) {}
    void set(const DateTime& t)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now = t;
    }
    Statistics::Now provider()
    {
        return [this]() {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_now;
        };
    }

private:
    std::mutex m_mutex;
    DateTime m_now;
};

std::string day(const char* key, int disc, int failed, long long rx, const char* since, long long tx,
                const char* until)
{
    return std::string("\"") + key + "\":{\"disconnections\":" + std::to_string(disc)
        + ",\"failedConnect\":" + std::to_string(failed) + ",\"rxBytes\":" + std::to_string(rx)
        + ",\"since\":\"" + since + "\",\"txBytes\":" + std::to_string(tx) + ",\"until\":\"" + until
        + "\"}";
}

class StatisticsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        path = tempPath("stats/tb-stats.json");
    }

    // Log lines go to standard error too, where the test can read them.
    void captureLog()
    {
        Log::open("kelmon-test", true, false);
        Log::setLevel(Log::Debug);
        ::testing::internal::CaptureStderr();
    }

    std::string path;
};

} // namespace

TEST_F(StatisticsTest, FileRoundTripsByteExactly)
{
    const std::string text = "{" + day("2024-02-28", 3, 1, 2048, "2024-02-28 00:00:05", 4096, "2024-02-28 23:59:59")
        + "," + day("2024-03-01", 0, 0, 18446744073, "2024-03-01 10:00:00", 7, "2024-03-01 10:00:00") + "}";
    Utils::makePath(tempPath("stats"));
    writeFile(path, text);
    {
        FakeNow now(at(2024, 3, 1));
        Statistics stats(path, now.provider());
        const Entry e = stats.day(Date(2024, 2, 28));
        EXPECT_EQ(e.txBytes, 4096u);
        EXPECT_EQ(e.rxBytes, 2048u);
        EXPECT_EQ(e.disconnections, 3u);
        EXPECT_EQ(e.failedConnect, 1u);
        EXPECT_EQ(stamp(e.since), "2024-02-28 00:00:05");
    }
    EXPECT_EQ(readFile(path), text);
}

TEST_F(StatisticsTest, EmptyTableIsNullAndAnUpdateAddsOneCompactDay)
{
    FakeNow now(at(2024, 5, 6, 8, 30, 0));
    Statistics stats(path, now.provider());
    stats.save();
    EXPECT_EQ(readFile(path), "null");

    stats.record(10, 20, 1, 2);
    stats.save();
    EXPECT_EQ(readFile(path),
              "{" + day("2024-05-06", 1, 2, 20, "2024-05-06 08:30:00", 10, "2024-05-06 08:30:00") + "}");
}

TEST_F(StatisticsTest, UnreadableFilesAreLoggedAndRewritten)
{
    const char* contents[] = {"", "{\"2024-05-06\":{\"txBytes\":1", "not json", "[1,2]", "{} trailing"};
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        Utils::makePath(tempPath("stats"));
        writeFile(path, content);
        captureLog();
        FakeNow now(at(2024, 5, 6, 9, 0, 0));
        {
            Statistics stats(path, now.provider());
            EXPECT_EQ(stats.day(Date(2024, 5, 6)).txBytes, 0u);
            stats.record(5);
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[Thingsboard::Statistics] ERROR: Could not parse statistics file: "),
                  std::string::npos);
        EXPECT_EQ(readFile(path),
                  "{" + day("2024-05-06", 0, 0, 0, "2024-05-06 09:00:00", 5, "2024-05-06 09:00:00") + "}");
    }
}

TEST_F(StatisticsTest, MissingFileIsAWarningAndTheFolderIsCreated)
{
    captureLog();
    {
        Statistics stats(path);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("WARN: Could not open statistics file: " + path), std::string::npos);
    EXPECT_NE(log.find("Creating path : " + tempPath("stats")), std::string::npos);
    EXPECT_EQ(readFile(path), "null");
}

TEST_F(StatisticsTest, UnwritableFileIsAnErrorAndKeepsTheTable)
{
    writeFile(tempPath("blocker"), "a file, not a folder");
    const std::string blocked = tempPath("blocker/stats/tb-stats.json");
    FakeNow now(at(2024, 5, 6));
    captureLog();
    Statistics stats(blocked, now.provider());
    stats.record(7);
    stats.save();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: Could not save file: " + blocked), std::string::npos);
    EXPECT_EQ(stats.day(Date(2024, 5, 6)).txBytes, 7u);
}

TEST_F(StatisticsTest, DayValuesAreReadAsFarAsTheyAreValid)
{
    struct Row
    {
        const char* json;
        uint64_t tx;
        uint64_t rx;
        uint32_t disconnections;
        uint32_t failed;
        const char* since;
    };
    const Row rows[] = {
        {"5", 0, 0, 0, 0, "1970-01-01 00:00:00"},
        {"{\"txBytes\":1.0,\"rxBytes\":\"2\",\"disconnections\":3}", 1, 0, 0, 0, "1970-01-01 00:00:00"},
        {"{\"txBytes\":1,\"rxBytes\":2,\"disconnections\":true,\"failedConnect\":false,"
         "\"since\":\"2024-01-02 03:04:05\"}",
         1, 2, 1, 0, "2024-01-02 03:04:05"},
        // Numbers from outside are range-checked, not wrapped.
        {"{\"txBytes\":-1,\"rxBytes\":2}", 0, 0, 0, 0, "1970-01-01 00:00:00"},
        {"{\"txBytes\":1,\"disconnections\":4294967296,\"failedConnect\":1}", 1, 0, 0, 0,
         "1970-01-01 00:00:00"},
        {"{\"txBytes\":1e300}", 0, 0, 0, 0, "1970-01-01 00:00:00"},
        {"{\"rxBytes\":9,\"since\":7,\"until\":\"2024-01-01 00:00:00\"}", 0, 9, 0, 0, "1970-01-01 00:00:00"},
        // A missing member keeps its fresh value and the reading goes on.
        {"{\"failedConnect\":2,\"since\":\"2024-01-02 03:04:05\"}", 0, 0, 0, 2, "2024-01-02 03:04:05"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        const Entry e = Entry::fromJson(nlohmann::json::parse(r.json));
        EXPECT_EQ(e.txBytes, r.tx);
        EXPECT_EQ(e.rxBytes, r.rx);
        EXPECT_EQ(e.disconnections, r.disconnections);
        EXPECT_EQ(e.failedConnect, r.failed);
        EXPECT_EQ(stamp(e.since), r.since);
    }
}

TEST_F(StatisticsTest, UpdateStampsSinceOnceAndUntilEveryTime)
{
    Utils::makePath(tempPath("stats"));
    writeFile(path, "{" + day("2024-05-07", 0, 0, 0, "1970-01-01 00:00:00", 1, "1970-01-01 00:00:00") + "}");
    FakeNow now(at(2024, 5, 6, 8, 0, 0));
    Statistics stats(path, now.provider());

    stats.update().txBytes += 3;
    now.set(at(2024, 5, 6, 9, 15, 0));
    stats.record(0, 4);
    Entry e = stats.day(Date(2024, 5, 6));
    EXPECT_EQ(stamp(e.since), "2024-05-06 08:00:00");
    EXPECT_EQ(stamp(e.until), "2024-05-06 09:15:00");
    EXPECT_EQ(e.totalBytes(), 7u);

    // A loaded day still at the unset time gets a since at its next update.
    now.set(at(2024, 5, 7, 1, 2, 3));
    stats.record(1);
    e = stats.day(Date(2024, 5, 7));
    EXPECT_EQ(stamp(e.since), "2024-05-07 01:02:03");
    EXPECT_EQ(e.txBytes, 2u);
}

TEST_F(StatisticsTest, RatesAndSums)
{
    Entry busy;
    busy.since = at(2024, 5, 6, 10, 0, 0);
    busy.until = at(2024, 5, 6, 12, 0, 0);
    busy.txBytes = 7000;
    busy.rxBytes = 200;
    EXPECT_DOUBLE_EQ(busy.hourlyRate(), 3600.0);
    EXPECT_DOUBLE_EQ(busy.monthlyRate(), 2592000.0);

    Entry idle;
    idle.since = idle.until = at(2024, 5, 6);
    idle.txBytes = 5;
    EXPECT_EQ(idle.hourlyRate(), 0.0);
    EXPECT_EQ(idle.monthlyRate(), 0.0);

    Entry sum;
    sum += busy;
    sum += idle;
    EXPECT_EQ(sum.totalBytes(), 7205u);
    EXPECT_EQ(stamp(sum.since), "2024-05-06 10:00:00");
    EXPECT_EQ(stamp(sum.until), "2024-05-06 12:00:00");
}

TEST_F(StatisticsTest, SumsByDayIntervalAndMonth)
{
    std::string text = "{";
    const char* days[] = {"2023-12-31", "2024-01-15", "2024-02-01", "2024-02-29", "2024-03-02", "2024-03-30",
                          "2024-03-31", "2024-12-01"};
    int tx = 1;
    for (const char* d : days) {
        if (tx > 1)
            text += ",";
        text += day(d, 0, 0, 0, (std::string(d) + " 01:00:00").c_str(), tx,
                    (std::string(d) + " 23:00:00").c_str());
        tx *= 2;
    }
    text += "}";
    // tx: 2023-12-31=1, 01-15=2, 02-01=4, 02-29=8, 03-02=16, 03-30=32, 03-31=64, 12-01=128
    Utils::makePath(tempPath("stats"));
    writeFile(path, text);

    FakeNow now(at(2024, 3, 31, 15, 0, 0));
    Statistics stats(path, now.provider());
    struct Row
    {
        const char* what;
        Entry sum;
        uint64_t tx;
    };
    const Row rows[] = {
        {"this month", stats.month(0), 16 + 32 + 64},
        // On 31 March the month before is February, not March again.
        {"last month", stats.month(-1), 4 + 8},
        {"three months back", stats.month(-3), 1},
        {"January", stats.month(1), 2},
        {"month 13", stats.month(13), 128},
        {"December", stats.month(12), 128},
        {"interval", stats.interval(Date(2024, 2, 29), Date(2024, 3, 2)), 8 + 16},
        {"reversed interval", stats.interval(Date(2024, 3, 2), Date(2024, 2, 29)), 0},
        {"day", stats.day(Date(2024, 3, 30)), 32},
        {"empty day", stats.day(Date(2024, 3, 29)), 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.sum.txBytes, r.tx) << r.what;
    EXPECT_EQ(stamp(stats.month(-1).since), "2024-02-01 01:00:00");
    EXPECT_EQ(stamp(stats.month(-1).until), "2024-02-29 23:00:00");
    EXPECT_EQ(stats.day(Date(2024, 3, 29)).since, DateTime());

    // On the first of a month, this month is today alone.
    now.set(at(2024, 3, 2, 0, 0, 1));
    EXPECT_EQ(stats.month(0).txBytes, 16u);
}

TEST_F(StatisticsTest, ObjectsOnOneFileShareTheirCounts)
{
    FakeNow now(at(2024, 5, 6));
    auto old = std::make_unique<Statistics>(path, now.provider());
    old->record(100, 0, 0, 0);
    // The link is rebuilt: the new object comes before the old one goes.
    Statistics fresh(path, now.provider());
    fresh.record(0, 0, 1, 0);
    old.reset();
    fresh.record(1, 0, 0, 0);
    const Entry e = fresh.day(Date(2024, 5, 6));
    EXPECT_EQ(e.txBytes, 101u);
    EXPECT_EQ(e.disconnections, 1u);
    fresh.save();
    const nlohmann::json saved = nlohmann::json::parse(readFile(path));
    EXPECT_EQ(saved["2024-05-06"]["txBytes"], 101);

    // Another file is another table.
    Statistics other(tempPath("other.json"), now.provider());
    EXPECT_EQ(other.day(Date(2024, 5, 6)).txBytes, 0u);
}

namespace {

// Names, sizes and modification times of the files in a folder; empty when
// it does not exist.
std::map<std::string, std::string> snapshot(const std::string& folder)
{
    std::map<std::string, std::string> result;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return result;
    while (dirent* e = ::readdir(dir)) {
        struct stat st;
        const std::string full = folder + "/" + e->d_name;
        if (::lstat(full.c_str(), &st) == 0)
            result[e->d_name] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "."
                + std::to_string(st.st_mtim.tv_nsec);
    }
    ::closedir(dir);
    return result;
}

} // namespace

TEST_F(StatisticsTest, DefaultFileLivesUnderHomeNotTheRealOne)
{
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::string realFolder = std::string(user->pw_dir) + "/.config/kelmon";
    const auto before = snapshot(realFolder);

    EXPECT_EQ(Statistics::defaultPath(), tempPath("home") + "/.config/kelmon/tb-stats.json");
    {
        Statistics stats(Statistics::defaultPath());
        stats.record(1);
    }
    EXPECT_TRUE(Utils::fileExists(tempPath("home/.config/kelmon/tb-stats.json")));
    EXPECT_EQ(snapshot(realFolder), before);
}

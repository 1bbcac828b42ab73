#include "inspector/Journald.h"

#include "TestSupport.h"
#include "Utils.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

const char* const Format = "%Y-%m-%d %H:%M:%S";

DateTime at(const char* text)
{
    return DateTime::fromString(text, Format);
}

class JournaldTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(Utils::execute("command -v journalctl"), fakesBinDir() + "/journalctl\n");
    }
};

TEST_F(JournaldTest, CommandLineCarriesEachGivenOptionAsOneWord)
{
    const std::string pwned = tempPath("pwned");
    struct Row
    {
        DateTime since, until;
        std::string unit;
        Journald::LogLevel level;
        std::string file;
        uint64_t boot;
        std::string expected;   // as the fake logs its arguments, blank-separated
    } rows[] = {
        {DateTime(), DateTime(), "", 7, "", 0, "journalctl --no-pager --priority=7"},
        {DateTime(), DateTime(), "system", 3, "", 0, "journalctl --no-pager --priority=3"},
        {at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00"), "nginx.service", 7, "", 0,
         "journalctl --no-pager --since=2024-01-01 00:00:00 --until=2024-01-01 01:00:00 "
         "--unit=nginx.service --priority=7"},
        {at("2024-01-01 00:00:00"), DateTime(), "-.mount", 0, "", 2,
         "journalctl --no-pager --since=2024-01-01 00:00:00 --unit=-.mount --priority=0 --boot=2"},
        {DateTime(), DateTime(), "systemd-fsck@dev-disk-by\\x2dlabel-root.service", 6, "", 0,
         "journalctl --no-pager --unit=systemd-fsck@dev-disk-by\\x2dlabel-root.service --priority=6"},
        // A path with blanks and shell syntax stays one argument and runs nothing.
        {DateTime(), DateTime(), "a:b_c", 7, "/var/log/remote dir/$(touch " + pwned + ").journal", 0,
         "journalctl --no-pager --unit=a:b_c --priority=7 --file=/var/log/remote dir/$(touch " +
             pwned + ").journal"},
    };
    setFakeCommand("journalctl", "line\n");
    for (const Row& r : rows) {
        ::unlink(std::getenv("KELMON_FAKE_LOG"));
        std::string text, error;
        EXPECT_TRUE(Journald::read(r.since, r.until, r.unit, r.level, r.file, r.boot, text, error))
            << r.expected << ": " << error;
        EXPECT_EQ(text, "line\n");
        EXPECT_EQ(fakeCommandLog(), std::vector<std::string>{r.expected});
    }
    EXPECT_FALSE(Utils::fileExists(pwned));
}

TEST_F(JournaldTest, OnlyANormalExitWithZeroGivesTheText)
{
    struct Row
    {
        const char* name;
        std::string out;
        int status;
        const char* signal;
        bool ok;
        std::string error;
    } rows[] = {
        {"exit 0", readFixture("journalctl/slice.out"), 0, nullptr, true, ""},
        {"exit 0, nothing printed", "", 0, nullptr, true, ""},
        {"exit 1", "Jan 01 00:00:01 host a[1]: half\n", 1, nullptr, false, "binary exited with 1"},
        {"missing", "", 127, nullptr, false, "binary exited with 127"},
        // The shell between us and journalctl turns the signal into 128 + 15.
        {"killed", "Jan 01 00:00:01 host a[1]: cut", 0, "TERM", false, "binary exited with 143"},
    };
    for (const Row& r : rows) {
        setFakeCommand("journalctl", r.out, r.status);
        if (r.signal != nullptr)
            setFakeSignal("journalctl", r.signal);
        std::string text = "stale", error;
        bool ok = Journald::read(at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00"), "", 7, "", 0,
                                 text, error);
        EXPECT_EQ(ok, r.ok) << r.name;
        EXPECT_EQ(text, r.ok ? r.out : std::string()) << r.name;
        if (!r.ok) {
            EXPECT_EQ(error, r.error) << r.name;
        }
        EXPECT_EQ(Journald::logs(at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00"), "", 7, "", 0),
                  r.ok ? r.out : std::string())
            << r.name;
    }
}

TEST_F(JournaldTest, EmptyRangeRunsNothing)
{
    setFakeCommand("journalctl", "must not be read\n");
    for (const char* until : {"2024-01-01 05:00:00", "2024-01-01 04:59:59"}) {
        std::string text, error;
        EXPECT_TRUE(Journald::read(at("2024-01-01 05:00:00"), at(until), "", 7, "", 0, text, error));
        EXPECT_EQ(text, "");
    }
    EXPECT_TRUE(fakeCommandLog().empty());
}

TEST_F(JournaldTest, InvalidUnitOrLevelIsRefusedBeforeAnythingRuns)
{
    const std::string pwned = tempPath("pwned");
    const std::vector<std::string> units = {
        "x'; touch " + pwned + "; '", "../../etc/x", "a/b", "$(touch " + pwned + ")",
        "a b", "unit\nsecond", std::string(257, 'u'),
    };
    setFakeCommand("journalctl", "line\n");
    for (const std::string& unit : units) {
        EXPECT_FALSE(Journald::isValidUnit(unit)) << unit;
        std::string text, error;
        EXPECT_FALSE(Journald::read(DateTime(), DateTime(), unit, 7, "", 0, text, error)) << unit;
        EXPECT_EQ(error.rfind("Invalid journal unit '", 0), 0u) << error;
    }
    for (Journald::LogLevel level : {-1, 8, 1000}) {
        std::string text, error;
        EXPECT_FALSE(Journald::read(DateTime(), DateTime(), "", level, "", 0, text, error)) << level;
        EXPECT_EQ(error.rfind("Invalid journal priority", 0), 0u) << error;
    }
    const std::vector<std::string> valid = {"", "system", "-.mount", "getty@tty1.service",
                                            std::string(256, 'u')};
    for (const std::string& unit : valid)
        EXPECT_TRUE(Journald::isValidUnit(unit)) << unit;
    EXPECT_TRUE(fakeCommandLog().empty());
    EXPECT_FALSE(Utils::fileExists(pwned));
}

} // namespace

#include "inspector/NTP.h"

#include "InspectorTestSupport.h"
#include "SystemPaths.h"
#include "TestSupport.h"
#include "Utils.h"

#include <cstdlib>
#include <dirent.h>
#include <future>
#include <iterator>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace testsupport;
namespace NTP = Inspector::NTP;

namespace {

using Lines = std::vector<std::string>;

std::string confPath()
{
    return SystemPaths::get(SystemPaths::TimesyncdConf);
}

// Names in the scratch folder: the configuration copy must not outlive a call.
Lines scratchEntries()
{
    return listFolder(SystemPaths::get(SystemPaths::Scratch));
}

class NtpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The commands here change the machine's network time when real:
        // make sure each resolves to its fake before anything runs.
        for (const char* name : {"timedatectl", "systemctl", "hwclock"}) {
            std::string found = Utils::execute((std::string("command -v ") + name).c_str());
            ASSERT_EQ(found, fakesBinDir() + "/" + name + "\n");
        }
        ASSERT_EQ(confPath().rfind(tempDir(), 0), 0u);
        ASSERT_EQ(SystemPaths::get(SystemPaths::Scratch).rfind(tempDir(), 0), 0u);
    }
};

TEST_F(NtpTest, StatusFlagsOfEachReleaseAndOfANonBootedSystem)
{
    struct Row { const char* output; bool enabled; bool synced; } rows[] = {
        {"status-252.out", true, true},            // "NTP service", "System clock synchronized"
        {"status-252-inactive.out", false, false},
        {"status-252-ntp-off.out", false, true},   // switched off, still in step
        {"status-239.out", true, true},            // "systemd-timesyncd.service active"
        {"status-232.out", true, false},           // "Network time on", "NTP synchronized"
        {"not-booted.out", false, false},
    };
    for (const Row& r : rows) {
        answerTimedatectl("status", r.output);
        EXPECT_EQ(NTP::isEnabled(), r.enabled) << r.output;
        EXPECT_EQ(NTP::isSynced(), r.synced) << r.output;
    }
    EXPECT_EQ(fakeCommandLog(), Lines(2 * std::size(rows), "timedatectl status"));

    // Values that are neither "active", "inactive" nor a yes-word.
    std::string status = readFixture("timedatectl/status-252.out");
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = status;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    setFakeSubcommand("timedatectl", "status", replaced("NTP service: active", "NTP service: n/a"));
    EXPECT_FALSE(NTP::isEnabled());
    setFakeSubcommand("timedatectl", "status",
                      replaced("System clock synchronized: yes", "System clock synchronized: Yep"));
    EXPECT_TRUE(NTP::isSynced());

    // A shell without timedatectl answers one line: false, and no old error
    // is left standing.
    setFakeSubcommand("timedatectl", "set-ntp", "", 1, "Access denied\n");
    EXPECT_FALSE(NTP::disable());
    EXPECT_EQ(NTP::lastError(), "Access denied");
    setFakeSubcommand("timedatectl", "status", "sh: 1: timedatectl: not found\n");
    EXPECT_FALSE(NTP::isEnabled());
    EXPECT_FALSE(NTP::isSynced());
    EXPECT_EQ(NTP::lastError(), "");
}

TEST_F(NtpTest, SyncInfoFollowsTheVersionAndTheTimesyncStatus)
{
    struct Row { const char* version; const char* timesync; const char* server; } rows[] = {
        {"version-252.out", "timesync-status-252.out", "192.168.1.1 (0.debian.pool.ntp.org)"},
        {"version-239.out", "timesync-status-239.out", "91.189.89.198 (ntp.ubuntu.com)"},
        {"version-238.out", nullptr, ""},
        {"version-232.out", nullptr, ""},
        {"version-252.out", "not-booted.out", ""},
        {"version-252.out", "timesync-status-query-failure.out", ""},
        {"version-252.out", "timesync-status-238.out", ""},
    };
    for (const Row& r : rows) {
        Utils::removePath(tempPath("fake-commands.log"));
        answerTimedatectl("--version", r.version);
        if (r.timesync != nullptr)
            answerTimedatectl("timesync-status", r.timesync);
        NTP::SyncInfo info = NTP::syncInfo();
        EXPECT_EQ(info.server, r.server) << r.version << " " << (r.timesync ? r.timesync : "");
        Lines expected{"timedatectl --version"};
        if (r.timesync != nullptr)
            expected.push_back("timedatectl timesync-status");
        EXPECT_EQ(fakeCommandLog(), expected) << r.version;
        if (info.server.empty()) {
            EXPECT_TRUE(info.toJson().is_null());
            EXPECT_EQ(info.toString(), "null");
        }
    }

    answerTimedatectl("--version", "version-252.out");
    answerTimedatectl("timesync-status", "timesync-status-252.out");
    NTP::SyncInfo info = NTP::syncInfo();
    nlohmann::json expected = {
        {"server", "192.168.1.1 (0.debian.pool.ntp.org)"},
        {"pollInterval", "34min 8s (min: 32s; max 34min 8s)"},
        {"version", "4"}, {"stratum", "2"}, {"reference", "C0248F97"},
        {"precision", "1us (-25)"}, {"distance", "45.123ms (max: 5s)"},
        {"offset", "-1.234ms"}, {"delay", "23.456ms"}, {"jitter", "2.345ms"},
        {"packetCount", "12"}, {"frequency", "-12.345ppm"},
    };
    EXPECT_EQ(info.toJson(), expected);
    const std::string dashes(33, '-');
    EXPECT_EQ(info.toString(),
              "\n" + dashes + "\n NTP Sync Status\n" + dashes + "\n"
              " Server        : 192.168.1.1 (0.debian.pool.ntp.org)\n"
              " Poll Interval : 34min 8s (min: 32s; max 34min 8s)\n"
              " Version       : 4\n"
              " Stratum       : 2\n"
              " Reference     : C0248F97\n"
              " Precision     : 1us (-25)\n"
              " Distance      : 45.123ms (max: 5s)\n"
              " Offset        : -1.234ms\n"
              " Delay         : 23.456ms\n"
              " Jitter        : 2.345ms\n"
              " PacketCount   : 12\n"
              " Frequency     : -12.345ppm\n" + dashes);
}

TEST_F(NtpTest, SetNtpSucceedsOnlyOnExitStatusZero)
{
    answerTimedatectl("status", "status-252.out");
    setFakeSubcommand("timedatectl", "set-ntp", "");
    EXPECT_TRUE(NTP::enable());
    EXPECT_EQ(NTP::lastError(), "");
    EXPECT_TRUE(NTP::disable());
    EXPECT_EQ(fakeCommandLog(), (Lines{"timedatectl status", "timedatectl set-ntp true",
                                      "timedatectl set-ntp false"}));

    // timedatectl writes its failures to standard error only.
    const std::string denied = "Failed to set ntp: Access denied";
    setFakeSubcommand("timedatectl", "set-ntp", "", 1, denied + "\n");
    EXPECT_FALSE(NTP::enable());
    EXPECT_EQ(NTP::lastError(), denied);
    setFakeSubcommand("timedatectl", "set-ntp", "", 1, "Failed to set ntp: NTP not supported\n");
    EXPECT_FALSE(NTP::disable());
    EXPECT_EQ(NTP::lastError(), "Failed to set ntp: NTP not supported");

    // A silent failure still fails, and says how.
    setFakeSubcommand("timedatectl", "set-ntp", "", 4);
    EXPECT_FALSE(NTP::enable());
    EXPECT_EQ(NTP::lastError(), "timedatectl set-ntp true: exit status 4");
}

// The repair count lives for the whole process, so one test walks it from
// the first attempt to the limit. A query only finds the repair due: it runs
// for up to a minute, which the callers of a query must not wait for.
TEST_F(NtpTest, HardwareClockRepairStopsAfterFiveAttempts)
{
    answerTimedatectl("status", "status-rtc-failure.out");
    const Lines repair{"hwclock -w", "timedatectl set-ntp true", "systemctl restart systemd-timesyncd"};

    // Nothing is due yet, so nothing runs.
    EXPECT_FALSE(NTP::repairDue());
    EXPECT_FALSE(NTP::repairHardwareClock());
    EXPECT_EQ(fakeCommandLog(), Lines{});

    // Attempt 1: the RTC cannot be written; the rest of the repair is skipped.
    setFakeCommand("hwclock", "", 1, "hwclock: Cannot access the Hardware Clock\n");
    EXPECT_FALSE(NTP::isEnabled());
    EXPECT_TRUE(NTP::repairDue());
    EXPECT_EQ(fakeCommandLog(), Lines{"timedatectl status"});
    EXPECT_FALSE(NTP::repairHardwareClock());
    EXPECT_FALSE(NTP::repairDue());
    EXPECT_EQ(NTP::lastError(),
              "Unable to write the hardware clock: hwclock: Cannot access the Hardware Clock");
    EXPECT_EQ(fakeCommandLog(), (Lines{"timedatectl status", "hwclock -w"}));

    // Attempts 2 to 4 succeed, one for each query that found the clock
    // unreadable; a query answers false all the same.
    setFakeCommand("hwclock", "");
    Lines expected = fakeCommandLog();
    for (bool (*query)() : {&NTP::isSynced, &NTP::isEnabled, &NTP::isSynced}) {
        EXPECT_FALSE(query());
        expected.push_back("timedatectl status");
        EXPECT_TRUE(NTP::repairHardwareClock());
        expected.insert(expected.end(), repair.begin(), repair.end());
    }
    // Attempt 5: enable repairs at once and goes on to switch network time on.
    EXPECT_TRUE(NTP::enable());
    expected.push_back("timedatectl status");
    expected.insert(expected.end(), repair.begin(), repair.end());
    expected.push_back("timedatectl set-ntp true");
    EXPECT_EQ(fakeCommandLog(), expected);

    // From now on nothing runs but the status query.
    const std::string limit = "Unable to read the hardware clock (max attempts reached)";
    EXPECT_FALSE(NTP::isEnabled());
    EXPECT_EQ(NTP::lastError(), limit);
    EXPECT_FALSE(NTP::repairDue());
    EXPECT_FALSE(NTP::repairHardwareClock());
    EXPECT_FALSE(NTP::enable());
    EXPECT_EQ(NTP::lastError(), limit);
    expected.insert(expected.end(), {"timedatectl status", "timedatectl status"});
    EXPECT_EQ(fakeCommandLog(), expected);

    // A clean status clears the error again.
    answerTimedatectl("status", "status-252.out");
    EXPECT_TRUE(NTP::isEnabled());
    EXPECT_EQ(NTP::lastError(), "");
}

TEST_F(NtpTest, ConfigReadsTheFileWithDefaultsForWhatIsMissing)
{
    NTP::Config defaults;
    EXPECT_EQ(NTP::config(), defaults);   // no file at all

    writeFile(confPath(), readFixture("timesyncd/debian12.conf"));
    EXPECT_EQ(NTP::config(), defaults);   // every key commented out

    writeFile(confPath(), readFixture("timesyncd/configured.conf"));
    NTP::Config read = NTP::config();
    EXPECT_EQ(read.server, "ntp.example.org");   // " NTP = ..." is not the key
    EXPECT_EQ(read.fallback, (Lines{"0.pool.example.org", "1.pool.example.org"}));
    EXPECT_EQ(read.rootDistanceMaxSec, 16);      // 0x10
    EXPECT_EQ(read.pollIntervalMinSec, 14);      // 016
    EXPECT_EQ(read.pollIntervalMaxSec, 1024);    // 1024s
    EXPECT_TRUE(fakeCommandLog().empty());
}

TEST_F(NtpTest, SetConfigRoundTripOnTheStockFile)
{
    const std::string stock = readFixture("timesyncd/debian12.conf");
    writeFile(confPath(), stock);
    ::chmod(confPath().c_str(), 0644);

    NTP::Config wanted;
    wanted.server = "ntp.example.org";
    wanted.fallback = {"[fe80::1%eth0]", "2001:db8::1", "time_b.example.org", "10.0.0.1"};
    wanted.rootDistanceMaxSec = 7;
    wanted.pollIntervalMinSec = 64;
    wanted.pollIntervalMaxSec = 1024;
    ASSERT_TRUE(NTP::setConfig(wanted)) << NTP::lastError();
    EXPECT_EQ(NTP::config(), wanted);
    EXPECT_EQ(fakeCommandLog(), Lines{"systemctl restart systemd-timesyncd"});
    EXPECT_TRUE(scratchEntries().empty());

    // Only the five settings changed, each switched on in place.
    std::string expected = stock;
    auto set = [&](const std::string& from, const std::string& to) {
        expected.replace(expected.find(from), from.size(), to);
    };
    set("#NTP=\n", "NTP=ntp.example.org\n");
    set("#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org "
        "3.debian.pool.ntp.org\n",
        "FallbackNTP=[fe80::1%eth0] 2001:db8::1 time_b.example.org 10.0.0.1\n");
    set("#RootDistanceMaxSec=5\n", "RootDistanceMaxSec=7\n");
    set("#PollIntervalMinSec=32\n", "PollIntervalMinSec=64\n");
    set("#PollIntervalMaxSec=2048\n", "PollIntervalMaxSec=1024\n");
    EXPECT_EQ(readFile(confPath()), expected);
    struct stat st {};
    ASSERT_EQ(::stat(confPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // An empty list writes an empty value; a key without any line gets none.
    writeFile(confPath(), "[Time]\nNTP=old.example.org\n#FallbackNTP=x.example.org\n");
    NTP::Config cleared;
    cleared.rootDistanceMaxSec = 9;
    ASSERT_TRUE(NTP::setConfig(cleared)) << NTP::lastError();
    EXPECT_EQ(readFile(confPath()), "[Time]\nNTP=\nFallbackNTP=\n");
    EXPECT_EQ(NTP::config(), NTP::Config());
    EXPECT_TRUE(scratchEntries().empty());
}

TEST_F(NtpTest, SetConfigRefusesNamesThatAreNotHostsAndTouchesNothing)
{
    const std::string stock = readFixture("timesyncd/debian12.conf");
    writeFile(confPath(), stock);
    const std::string pwned = tempPath("pwned");
    const std::string hostile[] = {
        "x'; touch " + pwned + "; '",
        "$(touch " + pwned + ")",
        "`touch " + pwned + "`",
        "a/b", "a&b", "a\\1", "two words", "line\nbreak", std::string("nul\0x", 5), "caf\xc3\xa9",
    };
    for (const std::string& name : hostile) {
        for (bool asFallback : {false, true}) {
            NTP::Config config;
            if (asFallback)
                config.fallback = {"ok.example.org", name};
            else
                config.server = name;
            EXPECT_FALSE(NTP::setConfig(config)) << name;
            EXPECT_EQ(NTP::lastError().rfind("Invalid NTP server name: ", 0), 0u) << name;
        }
    }
    EXPECT_FALSE(Utils::fileExists(pwned));
    EXPECT_EQ(readFile(confPath()), stock);
    EXPECT_TRUE(scratchEntries().empty());
    EXPECT_TRUE(fakeCommandLog().empty());
}

TEST_F(NtpTest, SetConfigFailuresLeaveNoScratchFile)
{
    const std::string stock = readFixture("timesyncd/debian12.conf");
    writeFile(confPath(), stock);

    // A fallback list too long for one command line is refused, not cut.
    NTP::Config longList;
    for (int i = 0; i < 30; ++i)
        longList.fallback.push_back("server" + std::to_string(i) + ".pool.example.org");
    EXPECT_FALSE(NTP::setConfig(longList));
    EXPECT_NE(NTP::lastError().find("Command too long"), std::string::npos) << NTP::lastError();
    EXPECT_EQ(readFile(confPath()), stock);
    EXPECT_TRUE(scratchEntries().empty());
    EXPECT_TRUE(fakeCommandLog().empty());

    // A failing restart comes after the file was written.
    setFakeCommand("systemctl", "", 5, "Failed to restart systemd-timesyncd.service: Access denied\n");
    NTP::Config plain;
    plain.server = "ntp.example.org";
    EXPECT_FALSE(NTP::setConfig(plain));
    EXPECT_EQ(NTP::lastError(), "Failed to restart systemd-timesyncd.service: Access denied");
    EXPECT_EQ(NTP::config().server, "ntp.example.org");
    EXPECT_TRUE(scratchEntries().empty());

    // Without a file the copy fails with cp's own words.
    Utils::deleteFile(confPath());
    EXPECT_FALSE(NTP::setConfig(plain));
    EXPECT_NE(NTP::lastError().find("cp: "), std::string::npos) << NTP::lastError();
    EXPECT_FALSE(Utils::fileExists(confPath()));
    EXPECT_TRUE(scratchEntries().empty());

    // No scratch folder, no edit.
    writeFile(confPath(), stock);
    SystemPaths::set(SystemPaths::Scratch, tempPath("missing"));
    EXPECT_FALSE(NTP::setConfig(plain));
    EXPECT_EQ(NTP::lastError().rfind("Unable to create a scratch file in ", 0), 0u);
    EXPECT_EQ(readFile(confPath()), stock);
}

TEST_F(NtpTest, ConfigJson)
{
    NTP::Config config;
    config.server = "a.example.org";
    config.fallback = {"b", "c"};
    EXPECT_EQ(config.toJson().dump(),
              R"({"fallback":["b","c"],"pollIntervalMaxSec":2048,"pollIntervalMinSec":32,)"
              R"("rootDistanceMaxSec":5,"server":"a.example.org"})");

    NTP::Config read;
    read.fromJson(nlohmann::json::array({1, 2}));
    EXPECT_EQ(read, NTP::Config());
    read.fromJson(config.toJson());
    EXPECT_EQ(read, config);

    // Fractions are cut toward zero, booleans count, outside numbers are held
    // at the ends of the range.
    read.fromJson({{"rootDistanceMaxSec", -7.9}, {"pollIntervalMinSec", true},
                   {"pollIntervalMaxSec", 1e300}});
    EXPECT_EQ(read.rootDistanceMaxSec, -7);
    EXPECT_EQ(read.pollIntervalMinSec, 1);
    EXPECT_EQ(read.pollIntervalMaxSec, 2147483647);
    read.fromJson({{"pollIntervalMaxSec", 18446744073709551615ull}, {"rootDistanceMaxSec", -5000000000ll}});
    EXPECT_EQ(read.pollIntervalMaxSec, 2147483647);
    EXPECT_EQ(read.rootDistanceMaxSec, -2147483647 - 1);
    EXPECT_NE(read, config);

    // Keys are handled in order: the server is set before the bad list throws.
    NTP::Config partial;
    try {
        partial.fromJson({{"server", "x.example.org"}, {"fallback", "y.example.org"}});
        FAIL() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        EXPECT_NE(std::string(e.what()).find("type must be array, but is string"), std::string::npos);
    }
    EXPECT_EQ(partial.server, "x.example.org");
    EXPECT_TRUE(partial.fallback.empty());
    EXPECT_THROW(partial.fromJson({{"fallback", {"a", 1}}}), nlohmann::json::type_error);
    EXPECT_THROW(partial.fromJson({{"pollIntervalMinSec", "32"}}), nlohmann::json::type_error);
}

// The last error belongs to the whole process, and no lock is held across a
// command: a reader does not wait for an operation in progress (a hung
// timedated), and reads the text whole, before or after the operation wrote
// it.
TEST_F(NtpTest, ReadersDoNotWaitForACommand)
{
    const std::string bin = tempPath("blocking-bin");
    ASSERT_TRUE(Utils::makePath(bin));
    writeFile(bin + "/timedatectl",
              "#!/bin/sh\n"
              "echo \"timedatectl $*\" >> \"$KELMON_FAKE_LOG\"\n"
              "touch '" + tempPath("started") + "'\n"
              "i=0\n"
              "while [ ! -f '" + tempPath("release") + "' ] && [ $i -lt 1000 ]; do\n"
              "    sleep 0.01; i=$((i+1))\n"
              "done\n"
              "echo 'Failed to set ntp: blocked' >&2\n"
              "exit 1\n");
    ::chmod((bin + "/timedatectl").c_str(), 0755);
    const std::string oldPath = ::getenv("PATH");
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

    auto writer = std::async(std::launch::async, [] { return NTP::disable(); });
    ASSERT_TRUE(waitFor([&] { return Utils::fileExists(tempPath("started")); }));
    auto reader = std::async(std::launch::async, [] { return NTP::lastError(); });
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(reader.get(), "Failed to set ntp: blocked");
    writeFile(tempPath("release"), "");
    EXPECT_FALSE(writer.get());
    EXPECT_EQ(NTP::lastError(), "Failed to set ntp: blocked");
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(fakeCommandLog(), Lines{"timedatectl set-ntp false"});
}

} // namespace

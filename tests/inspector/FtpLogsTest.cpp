#include "inspector/FtpLogs.h"

#include "FakeTools.h"
#include "FtpServer.h"
#include "InspectorTestSupport.h"
#include "String.h"
#include "TestSupport.h"
#include "Time.h"
#include "Utils.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

using Names = std::vector<std::string>;

const char* const Format = "%Y-%m-%d %H:%M:%S";

DateTime at(const char* text)
{
    return DateTime::fromString(text, Format);
}

Names members(const std::string& archive)
{
    std::string listing = Utils::execute(("tar -tJf " + Utils::shellQuote(archive)).c_str());
    return String::split(String::trim(listing), "\n");
}

std::string memberText(const std::string& archive)
{
    return Utils::execute(("tar -xJOf " + Utils::shellQuote(archive)).c_str());
}

std::string zipName(const DateTime& since, const DateTime& until, const std::string& unit = "system",
                    int level = 7)
{
    return Utils::getFilenameFromFilepath(FtpLogs::composeFilenameZip(since, until, unit, level, ""));
}

class FtpLogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(Utils::execute("command -v journalctl"), fakesBinDir() + "/journalctl\n");
        // Blanks, a quote and a "$" in the folder: every path on a command
        // line must stay one word.
        staging = tempPath("stage 'in' $HOME");
        ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
        FtpLogs::setStagingPath(staging);
        FtpLogs::setFtpMode("auto");
    }

    // Uploads the range slice by slice as the inspector does: it stops at
    // the first slice that fails. The results of the slices tried.
    std::vector<bool> uploadRange(const std::string& url, const DateTime& since,
                                  const DateTime& until, Names* progress = nullptr)
    {
        std::vector<bool> results;
        auto slices = DateTime::splitRangeBy(since, until, Time(1, 0, 0));
        for (std::size_t i = 0; i < slices.size(); ++i) {
            if (progress != nullptr)
                progress->push_back(String::format("Uploading (%zu/%zu) : %s", i + 1, slices.size(),
                                                   zipName(slices[i].first, slices[i].second).c_str()));
            results.push_back(FtpLogs::upload(url, slices[i].first, slices[i].second, "system", 7, "", 0));
            if (!results.back())
                break;
        }
        return results;
    }

    std::string staging;
};

TEST_F(FtpLogsTest, ThreeHourRangeGivesThreeArchivesInTheDeviceFolder)
{
    const std::string text = readFixture("journalctl/slice.out");
    setFakeCommand("journalctl", text);
    FtpServer server;

    Names progress;
    EXPECT_EQ(uploadRange(server.url("/logs/3f1c-device"), at("2024-01-01 00:00:00"),
                          at("2024-01-01 03:00:00"), &progress),
              (std::vector<bool>{true, true, true}));

    const Names archives = {
        "system-7-20240101_000000-20240101_010000.tar.xz",
        "system-7-20240101_010000-20240101_020000.tar.xz",
        "system-7-20240101_020000-20240101_030000.tar.xz",
    };
    EXPECT_EQ(progress, (Names{"Uploading (1/3) : " + archives[0], "Uploading (2/3) : " + archives[1],
                               "Uploading (3/3) : " + archives[2]}));
    const std::string folder = server.root() + "/logs/3f1c-device";
    EXPECT_EQ(listFolder(folder), archives);   // no ".tmp" left
    for (const std::string& archive : archives) {
        std::string log = archive.substr(0, archive.size() - 7) + ".log";
        EXPECT_EQ(members(folder + "/" + archive), Names{log});
        EXPECT_EQ(memberText(folder + "/" + archive), text) << archive;
    }
    EXPECT_EQ(listFolder(staging), Names{});
    EXPECT_EQ(fakeCommandLog(),
              (Names{"journalctl --no-pager --since=2024-01-01 00:00:00 --until=2024-01-01 01:00:00 --priority=7",
                     "journalctl --no-pager --since=2024-01-01 01:00:00 --until=2024-01-01 02:00:00 --priority=7",
                     "journalctl --no-pager --since=2024-01-01 02:00:00 --until=2024-01-01 03:00:00 --priority=7"}));
}

TEST_F(FtpLogsTest, RefusedPassiveSwitchesAutoToActiveForGood)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    FtpServer::Faults faults;
    faults.noPassive = true;
    FtpServer server(faults);

    EXPECT_EQ(uploadRange(server.url("/dev"), at("2024-01-01 00:00:00"), at("2024-01-01 02:00:00")),
              (std::vector<bool>{true, true}));
    // The inspector reads the mode back to keep it in its configuration.
    EXPECT_EQ(FtpLogs::ftpMode(), "active");
    EXPECT_EQ(listFolder(server.root() + "/dev"),
              (Names{zipName(at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00")),
                     zipName(at("2024-01-01 01:00:00"), at("2024-01-01 02:00:00"))}));
    EXPECT_EQ(listFolder(staging), Names{});
}

TEST_F(FtpLogsTest, OnlyAutoModeFallsBackAndOnlyOnARefusedPassive)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    FtpServer::Faults faults;
    faults.noPassive = true;
    FtpServer refusing(faults);
    FtpServer plain;
    struct Row { const char* mode; FtpServer* server; bool ok; } rows[] = {
        {"passive", &refusing, false},
        {"pasv", &refusing, false},   // any other value is passive
        {"auto", &plain, true},
        {"active", &plain, true},
    };
    for (const Row& r : rows) {
        FtpLogs::setFtpMode(r.mode);
        EXPECT_EQ(FtpLogs::upload(r.server->url(std::string("/") + r.mode), at("2024-01-01 00:00:00"),
                                  at("2024-01-01 01:00:00"), "", 7, "", 0),
                  r.ok)
            << r.mode;
        EXPECT_EQ(FtpLogs::ftpMode(), r.mode);
        if (!r.ok) {
            EXPECT_NE(FtpLogs::getLastError().find("unknown PASV reply"), std::string::npos)
                << FtpLogs::getLastError();
        }
        EXPECT_EQ(listFolder(staging), Names{}) << r.mode;
    }
}

TEST_F(FtpLogsTest, FailedSecondSliceStopsTheRange)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    FtpServer server;
    // A folder where the second archive's temporary name goes makes the
    // server refuse that upload.
    const std::string folder = server.root() + "/dev";
    const std::string blocker = "system-7-20240101_010000-20240101_020000.tar.tmp";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder + "/" + blocker).c_str(), 0755), 0);

    EXPECT_EQ(uploadRange(server.url("/dev"), at("2024-01-01 00:00:00"), at("2024-01-01 03:00:00")),
              (std::vector<bool>{true, false}));
    EXPECT_EQ(journalctlRuns(), 2);
    EXPECT_EQ(listFolder(folder),
              (Names{"system-7-20240101_000000-20240101_010000.tar.xz", blocker}));
    const std::string error = FtpLogs::getLastError();
    EXPECT_EQ(error.rfind("Could not upload '" + staging + "/inspector.", 0), 0u) << error;
    EXPECT_NE(error.find("/system-7-20240101_010000-20240101_020000.tar.xz' at '"), std::string::npos) << error;
    EXPECT_EQ(listFolder(staging), Names{});
}

TEST_F(FtpLogsTest, FailedJournalReadFailsTheSlice)
{
    FtpServer server;
    struct Row { const char* name; int status; const char* signal; } rows[] = {
        {"exit 1", 1, nullptr},
        {"missing", 127, nullptr},
        {"killed", 0, "KILL"},
    };
    for (const Row& r : rows) {
        setFakeCommand("journalctl", "Jan 01 00:00:01 host app[1]: cut sh", r.status);
        if (r.signal != nullptr)
            setFakeSignal("journalctl", r.signal);
        EXPECT_FALSE(FtpLogs::upload(server.url("/dev"), at("2024-01-01 00:00:00"),
                                     at("2024-01-01 01:00:00"), "", 7, "", 0))
            << r.name;
        EXPECT_EQ(FtpLogs::getLastError().rfind("Could not get logs : binary exited with ", 0), 0u)
            << FtpLogs::getLastError();
    }
    EXPECT_EQ(listFolder(server.root()), Names{});
    EXPECT_EQ(listFolder(staging), Names{});
}

// An xz that never finishes holds the inspector's thread: it is given up at
// the limit, and the slice fails with the reason and leaves nothing behind.
TEST_F(FtpLogsTest, HungPackingFailsTheSliceAtItsLimit)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    FtpServer server;
    FakeTools tools{"tar"};
    setFakeSleep("tar", 20);
    // Put back for the tests that pack for real on a busy machine.
    ScopedLimit shortLimit(FtpLogs::setCompressLimitMs, 500, 10 * 60 * 1000);

    {
        LimitWatch watch("packing", std::chrono::milliseconds(500), "hung tar");
        EXPECT_FALSE(FtpLogs::upload(server.url("/dev"), at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00"),
                                     "", 7, "", 0));
    }
    const std::string error = FtpLogs::getLastError();
    const std::string end = "/system-7-20240101_000000-20240101_010000.log': "
                            "Command did not end within its time limit of 500 ms and was killed";
    EXPECT_EQ(error.rfind("Could not zip log file '" + staging + "/inspector.", 0), 0u) << error;
    EXPECT_TRUE(error.size() > end.size() && error.compare(error.size() - end.size(), end.size(), end) == 0)
        << error;
    EXPECT_EQ(listFolder(server.root()), Names{});
    EXPECT_EQ(listFolder(staging), Names{});
}

TEST_F(FtpLogsTest, HostileUnitFailsAndCreatesNothing)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    FtpServer server;
    // Two levels down, so that "../../etc/x" would reach the temp folder's etc.
    staging = tempPath("stage/in");
    ASSERT_TRUE(Utils::makePath(staging));
    FtpLogs::setStagingPath(staging);
    const std::string pwned = tempPath("pwned");
    const Names etcBefore = listFolder(tempPath("etc"));

    for (const std::string& unit : {"x'; touch " + pwned + "; '", std::string("../../etc/x")}) {
        EXPECT_FALSE(FtpLogs::upload(server.url("/dev"), at("2024-01-01 00:00:00"),
                                     at("2024-01-01 01:00:00"), unit, 7, "", 0))
            << unit;
        EXPECT_EQ(FtpLogs::getLastError().rfind("Could not get logs : Invalid journal unit", 0), 0u)
            << FtpLogs::getLastError();
    }
    EXPECT_EQ(journalctlRuns(), 0);
    EXPECT_FALSE(Utils::fileExists(pwned));
    EXPECT_EQ(listFolder(tempPath("etc")), etcBefore);
    EXPECT_EQ(listFolder(staging), Names{});
    EXPECT_EQ(listFolder(server.root()), Names{});
}

TEST_F(FtpLogsTest, OnlyNoticesCountAsNoLogs)
{
    FtpServer server;
    struct Row { const char* name; std::string out; bool sent; } rows[] = {
        {"nothing", "", false},
        {"no-entries-252", readFixture("journalctl/no-entries-252.out"), false},
        {"no-entries-239", readFixture("journalctl/no-entries-239.out"), false},
        {"boot notice", "-- Boot 6a1e7c0f4b2d4ad8b2b1e0a4c6f2e9d1 --\n", false},
        // No header since systemd 250: one line is one entry.
        {"one-entry-252", readFixture("journalctl/one-entry-252.out"), true},
        {"mentions the notice", "Jan 01 00:00:01 host app[1]: saw -- No entries -- in a test\n", true},
        {"no final newline", "Jan 01 00:00:01 host app[1]: last words", true},
    };
    int row = 0;
    for (const Row& r : rows) {
        setFakeCommand("journalctl", r.out);
        const std::string folder = "/row" + std::to_string(++row);
        EXPECT_TRUE(FtpLogs::upload(server.url(folder), at("2024-01-01 01:00:00"),
                                    at("2024-01-01 02:00:00"), "", 7, "", 0))
            << r.name;
        const Names got = listFolder(server.root() + folder);
        if (r.sent) {
            ASSERT_EQ(got.size(), 1u) << r.name;
            EXPECT_EQ(memberText(server.root() + folder + "/" + got[0]), r.out) << r.name;
        } else {
            EXPECT_EQ(got, Names{}) << r.name;
        }
    }
    EXPECT_EQ(listFolder(staging), Names{});
}

TEST_F(FtpLogsTest, EmptySliceRunsNothingAndSucceeds)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    FtpServer server;
    EXPECT_TRUE(FtpLogs::upload(server.url("/dev"), at("2024-01-01 02:00:00"), at("2024-01-01 02:00:00"),
                                "", 7, "", 0));
    EXPECT_TRUE(FtpLogs::upload(server.url("/dev"), at("2024-01-01 02:00:00"), at("2024-01-01 01:00:00"),
                                "", 7, "", 0));
    EXPECT_EQ(journalctlRuns(), 0);
    EXPECT_EQ(listFolder(server.root()), Names{});
}

TEST_F(FtpLogsTest, FileNamesOfASlice)
{
    struct Row { DateTime since, until; std::string unit; int level; std::string file; std::string name; } rows[] = {
        {at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00"), "", 7, "", "system-7-20240101_000000-20240101_010000"},
        {at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00"), "system", 3, "", "system-3-20240101_000000-20240101_010000"},
        {DateTime(), DateTime(), "cron.service", 0, "/var/log/x.journal", "remote-cron.service-0-19700101_000000-19700101_000000"},
        // File-name helpers and the FTP client split at "\".
        {at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00"), "dev-disk-by\\x2dlabel.device", 7, "",
         "dev-disk-by_x2dlabel.device-7-20240101_000000-20240101_010000"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(FtpLogs::composeFilenameLog(r.since, r.until, r.unit, r.level, r.file), r.name + ".log");
        EXPECT_EQ(FtpLogs::composeFilenameZip(r.since, r.until, r.unit, r.level, r.file), r.name + ".tar.xz");
    }
}

TEST_F(FtpLogsTest, UnusualUnitNamesUploadUnderTheirOwnNames)
{
    setFakeCommand("journalctl", readFixture("journalctl/one-entry-252.out"));
    FtpServer server;
    for (const std::string unit :
         {"-.mount", "getty@tty1.service", "systemd-fsck@dev-disk-by\\x2dlabel-root.service"}) {
        ASSERT_TRUE(FtpLogs::upload(server.url("/dev"), at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00"),
                                    unit, 7, "", 0))
            << unit << ": " << FtpLogs::getLastError();
    }
    const std::string folder = server.root() + "/dev";
    const Names names = {"-.mount-7-20240101_000000-20240101_010000.tar.xz",
                         "getty@tty1.service-7-20240101_000000-20240101_010000.tar.xz",
                         "systemd-fsck@dev-disk-by_x2dlabel-root.service-7-20240101_000000-20240101_010000.tar.xz"};
    EXPECT_EQ(listFolder(folder), names);
    EXPECT_EQ(members(folder + "/" + names[0]), Names{"-.mount-7-20240101_000000-20240101_010000.log"});
    EXPECT_EQ(listFolder(staging), Names{});
}

// The journal is staged only in a folder that keeps others from moving what
// root makes there: a missing folder, a file, another user's folder or one
// that others or the group may write without the sticky bit fail the slice
// before anything is written. What a local user left in a shared folder
// (links under the slice's names) is neither opened nor followed.
TEST_F(FtpLogsTest, StagingFolderFaults)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    FtpServer server;
    const uid_t stranger = 65534;
    const std::string victim = tempPath("victim");
    auto folder = [](const std::string& path, mode_t mode, uid_t owner) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    };
    auto links = [&](const std::string& path) {
        for (const char* extension : {".log", ".tar.xz"}) {
            const std::string link = path + "/system-7-20240101_000000-20240101_010000" + extension;
            ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), stranger, stranger), 0);
        }
    };
    struct Row
    {
        const char* name;
        std::function<void(const std::string&)> prepare;
        const char* problem;
    } rows[] = {
        {"missing", [](const std::string&) {}, "cannot be read (No such file or directory)"},
        {"a file", [](const std::string& path) { writeFile(path, "x"); }, "is no folder"},
        {"another user's", [&](const std::string& path) { folder(path, 0755, stranger); },
         "belongs to another user"},
        {"open to all, not sticky", [&](const std::string& path) { folder(path, 0777, 0); },
         "is writable by other users and not sticky"},
        {"open to its group, not sticky", [&](const std::string& path) { folder(path, 0770, 0); },
         "is writable by other users and not sticky"},
        {"shared and sticky, with links under the slice's names",
         [&](const std::string& path) {
             folder(path, 01777, 0);
             links(path);
         },
         nullptr},
        {"the agent's own", [&](const std::string& path) { folder(path, 0700, 0); }, nullptr},
    };
    const auto snapshot = pathSnapshot;
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = tempPath("staging" + std::to_string(++index));
        const std::string remote = "/row" + std::to_string(index);
        r.prepare(path);
        const std::string before = snapshot(path);
        writeFile(victim, "precious");
        FtpLogs::setStagingPath(path);

        const bool sent = FtpLogs::upload(server.url(remote), at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00"),
                                          "", 7, "", 0);
        EXPECT_EQ(sent, r.problem == nullptr) << FtpLogs::getLastError();
        if (r.problem != nullptr) {
            EXPECT_EQ(FtpLogs::getLastError(), "Invalid staging folder '" + path + "': " + r.problem);
        }
        EXPECT_EQ(listFolder(server.root() + remote).size(), sent ? 1u : 0u);
        EXPECT_TRUE(readFile(victim) == "precious") << "written through a link";
        EXPECT_EQ(snapshot(path), before);
    }
}

// A slice left in the shared folder by an agent that died mid-upload costs
// RAM until the next boot: the next upload removes it. What can be somebody
// else's under such a name stays.
TEST_F(FtpLogsTest, SlicesLeftByAKilledAgentAreRemoved)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    FtpServer server;
    const std::string shared = tempPath("shm");
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto folder = [&](const char* name, mode_t mode, uid_t owner) {
        const std::string path = shared + "/" + name;
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        writeFile(path + "/system-7-20230101_000000-20230101_010000.log", "old slice");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    };
    folder("inspector.Left01", 0700, ::geteuid());
    folder("inspector.Left02", 0700, ::geteuid());
    folder("inspector.Theirs", 0700, 65534);
    folder("inspector.Open00", 0755, ::geteuid());
    folder("unrelated", 0700, ::geteuid());
    // A link, somebody else's, to a folder that is the agent's own in every
    // other way: the link is not the agent's to remove, let alone what it
    // points to.
    const std::string victim = tempPath("victim");
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    writeFile(victim + "/precious", "precious");
    ASSERT_EQ(::symlink(victim.c_str(), (shared + "/inspector.Link00").c_str()), 0);
    ASSERT_EQ(::lchown((shared + "/inspector.Link00").c_str(), 65534, 65534), 0);
    FtpLogs::setStagingPath(shared);

    EXPECT_TRUE(FtpLogs::upload(server.url("/dev"), at("2024-01-01 00:00:00"), at("2024-01-01 01:00:00"), "", 7,
                                "", 0))
        << FtpLogs::getLastError();
    EXPECT_EQ(listFolder(shared), (Names{"inspector.Link00", "inspector.Open00", "inspector.Theirs", "unrelated"}));
    EXPECT_EQ(readFile(victim + "/precious"), "precious");
    EXPECT_EQ(listFolder(server.root() + "/dev").size(), 1u);
}

} // namespace

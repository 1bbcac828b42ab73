#include "InspectorFixture.h"

#include "../thingsboard/SignalRecorder.h"
#include "FakeTools.h"
#include "FtpServer.h"
#include "InspectorTestSupport.h"
#include "ScopedConnection.h"
#include "String.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;
using nlohmann::json;
using Names = std::vector<std::string>;
using Settings = vorn::Config::InspectorSettings;

namespace {

std::string journal(const std::string& name)
{
    return readFile(fixturesDir() + "/journalctl/" + name);
}

const json ThreeHours = {{"since", "2024-01-01 00:00:00"}, {"until", "2024-01-01 03:00:00"}};

// Keeps the inspector's thread inside the first progress report of an
// upload until released: the upload is running, and whatever is posted
// meanwhile stays queued.
class UploadHold
{
public:
    explicit UploadHold(Inspector::Manager& inspector)
        : m_gate(m_release.get_future().share())
        , m_slot(inspector.uploadLogsProgress, [this](const std::string&) {
            m_held = true;
            m_gate.wait();
        })
    {
    }

    ~UploadHold()
    {
        release();
        // Waits for a report that is still inside the slot.
        m_slot.disconnect();
    }

    bool waitHeld() const
    {
        return testsupport::waitFor([this] { return m_held.load(); });
    }

    void release()
    {
        if (!m_released.exchange(true))
            m_release.set_value();
    }

private:
    std::promise<void> m_release;
    std::shared_future<void> m_gate;
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_released{false};
    testsupport::ScopedConnection m_slot;
};

class LogUploadTest : public InspectorTest
{
protected:
    using Completion = std::tuple<bool, std::string>;

    // Starts the inspector with uploads going to the server's /logs folder.
    Inspector::Manager& startWith(testsupport::FtpServer& server, const std::string& mode = "auto")
    {
        configure([&](Settings& s) {
            s.logUploadUrl = server.url("/logs");
            s.logFtpMode = mode;
        });
        Inspector::Manager& manager = start();
        progress = std::make_unique<SignalRecorder<const std::string&>>(manager.uploadLogsProgress);
        completions = std::make_unique<SignalRecorder<bool, const std::string&>>(manager.uploadLogsComplete);
        return manager;
    }

    // The recorders go before the inspector they listen to.
    void TearDown() override
    {
        progress.reset();
        completions.reset();
        InspectorTest::TearDown();
    }

    // Posts the request and waits for its completion.
    Completion upload(const json& params)
    {
        const size_t n = completions->count() + 1;
        inspector->sendMsg(Inspector::UploadLogs{params});
        if (!completions->waitForCount(n, std::chrono::seconds(60)))
            return {false, "no completion"};
        return completions->calls()[n - 1];
    }

    Names progressTexts() const
    {
        Names out;
        for (const auto& call : progress->calls())
            out.push_back(std::get<0>(call));
        return out;
    }

    std::string deviceFolder(testsupport::FtpServer& server) const
    {
        return server.root() + "/logs/" + DeviceUuid;
    }

    std::unique_ptr<SignalRecorder<const std::string&>> progress;
    std::unique_ptr<SignalRecorder<bool, const std::string&>> completions;
};

} // namespace

TEST_F(LogUploadTest, ThreeHourRangeGoesUpAsThreeArchivesInTheDeviceFolder)
{
    const std::string text = journal("slice.out");
    setFakeCommand("journalctl", text);
    FtpServer server;
    startWith(server);

    EXPECT_EQ(upload(ThreeHours), Completion(true, "Upload success"));

    const Names archives = {
        "system-7-20240101_000000-20240101_010000.tar.xz",
        "system-7-20240101_010000-20240101_020000.tar.xz",
        "system-7-20240101_020000-20240101_030000.tar.xz",
    };
    EXPECT_EQ(progressTexts(), (Names{"Uploading (1/3) : " + archives[0], "Uploading (2/3) : " + archives[1],
                                      "Uploading (3/3) : " + archives[2]}));
    EXPECT_EQ(listFolder(deviceFolder(server)), archives);   // no ".tmp" left
    for (const std::string& archive : archives) {
        const std::string path = Utils::shellQuote(deviceFolder(server) + "/" + archive);
        EXPECT_EQ(Utils::execute(("tar -tJf " + path).c_str()),
                  archive.substr(0, archive.size() - 7) + ".log\n");
        EXPECT_EQ(Utils::execute(("tar -xJOf " + path).c_str()), text) << archive;
    }
    EXPECT_EQ(listFolder(stagingPath()), Names{});
    EXPECT_EQ(readFile(statePath()), "2024-01-01 03:00:00\n");
}

TEST_F(LogUploadTest, RefusedPassiveFallsBackToActiveAndSavesTheModeOnce)
{
    setFakeCommand("journalctl", journal("slice.out"));
    FtpServer::Faults faults;
    faults.noPassive = true;
    FtpServer server(faults);
    startWith(server);
    SignalRecorder<vorn::Config::InspectorSettings> saved(config->inspectorChanged);

    EXPECT_EQ(upload({{"since", "2024-01-01 00:00:00"}, {"until", "2024-01-01 02:00:00"}}),
              Completion(true, "Upload success"));
    EXPECT_EQ(upload({{"since", "2024-01-01 02:00:00"}, {"until", "2024-01-01 03:00:00"}}),
              Completion(true, "Upload success"));
    EXPECT_EQ(listFolder(deviceFolder(server)).size(), 3u);
    ASSERT_EQ(saved.count(), 1u);
    EXPECT_EQ(std::get<0>(saved.calls()[0]).logFtpMode, "active");
    EXPECT_EQ(config->inspector().logFtpMode, "active");
}

TEST_F(LogUploadTest, FailedSecondSliceStopsTheUploadAndKeepsTheFirstAsDone)
{
    setFakeCommand("journalctl", journal("slice.out"));
    FtpServer server;
    // A folder under the second archive's temporary name makes the server
    // refuse that upload.
    ASSERT_TRUE(Utils::makePath(deviceFolder(server) + "/system-7-20240101_010000-20240101_020000.tar.tmp"));
    startWith(server);

    const Completion done = upload(ThreeHours);
    EXPECT_FALSE(std::get<0>(done));
    EXPECT_EQ(std::get<1>(done).rfind("Upload failed : Could not upload '", 0), 0u) << std::get<1>(done);
    EXPECT_EQ(journalctlRuns(), 2);
    EXPECT_EQ(progress->count(), 2u);
    EXPECT_EQ(readFile(statePath()), "2024-01-01 01:00:00\n");
    EXPECT_EQ(listFolder(stagingPath()), Names{});
}

TEST_F(LogUploadTest, FailedJournalReadFailsTheUploadAndKeepsTheStateFile)
{
    setFakeCommand("journalctl", "Jan 01 00:00:01 host app[1]: cut sh", 1);
    FtpServer server;
    ASSERT_TRUE(Utils::makePath(tempPath("storage/inspector")));
    writeFile(statePath(), "2024-01-01 00:00:00\n");
    startWith(server);

    EXPECT_EQ(upload({{"until", "2024-01-01 02:00:00"}}),
              Completion(false, "Upload failed : Could not get logs : binary exited with 1"));
    EXPECT_EQ(journalctlRuns(), 1);
    EXPECT_EQ(readFile(statePath()), "2024-01-01 00:00:00\n");
    EXPECT_EQ(listFolder(server.root()), Names{});
}

TEST_F(LogUploadTest, UnreadableStateFileMeansTheLastDay)
{
    setFakeCommand("journalctl", journal("no-entries-252.out"));
    FtpServer server;
    for (const std::string& state : {std::string(), std::string("garbage\n"), std::string("2024-13-45 99:99:99\n"),
                                    std::string("\0\1\2", 3), std::string("2024-01-01 00:00:00junk\n")}) {
        SetUp();
        ASSERT_TRUE(Utils::makePath(tempPath("storage/inspector")));
        writeFile(statePath(), state);
        startWith(server);
        const Completion done = upload(json());
        EXPECT_EQ(done, Completion(true, "Upload success")) << state;
        ASSERT_EQ(progress->count(), 24u) << state;
        EXPECT_EQ(progressTexts()[0].rfind("Uploading (1/24) : system-7-", 0), 0u) << progressTexts()[0];
        EXPECT_EQ(journalctlRuns(), 24) << state;
        // Ends now, not in 1970.
        const auto saved = Inspector::Manager::parseTime(readFile(statePath()));
        ASSERT_TRUE(saved.has_value()) << readFile(statePath());
        EXPECT_LT(std::abs(DateTime::diff(*saved, DateTime::currentDateTime())), 60.0);
        TearDown();
    }
}

TEST_F(LogUploadTest, RefusedRequestsFailCreateNothingAndTheServiceGoesOn)
{
    setFakeCommand("journalctl", journal("slice.out"));
    FtpServer server;
    Inspector::Manager& manager = startWith(server);
    SignalRecorder<bool, const std::string&, const std::string&> synced(manager.ntpSyncComplete);
    const std::string pwned = tempPath("pwned");
    const Names etcBefore = listFolder(tempPath("etc"));

    struct Row { json params; const char* text; } rows[] = {
        {{{"unit", "x'; touch " + pwned + "; '"}}, "Upload failed : Invalid journal unit"},
        {{{"unit", "../../etc/x"}}, "Upload failed : Invalid journal unit"},
        {{{"level", "7"}}, "Upload failed : 'level' must be an integer"},
        {{{"level", 8}}, "Upload failed : Invalid journal priority 8"},
        {{{"url", 5}}, "Upload failed : [json.exception.type_error.302] type must be string"},
        {{{"since", "yesterday"}}, "Upload failed : 'since' is not a time"},
        {{{"until", ""}}, "Upload failed : 'until' is not a time"},
        {{{"splitHours", 1e12}}, "Upload failed : 'splitHours' must be an integer"},
        {{{"since", "1970-01-01 00:00:00"}}, "Upload failed : Too many archives"},
    };
    for (const Row& r : rows) {
        const Completion done = upload(r.params);
        EXPECT_FALSE(std::get<0>(done)) << r.params.dump();
        EXPECT_EQ(std::get<1>(done).rfind(r.text, 0), 0u) << std::get<1>(done);
    }
    EXPECT_EQ(progress->count(), 0u);
    EXPECT_EQ(journalctlRuns(), 0);
    EXPECT_FALSE(Utils::fileExists(pwned));
    EXPECT_EQ(listFolder(tempPath("etc")), etcBefore);
    EXPECT_EQ(listFolder(stagingPath()), Names{});
    EXPECT_EQ(listFolder(server.root()), Names{});
    EXPECT_FALSE(Utils::fileExists(statePath()));


    answerTimedatectl("status", "status-252.out");
    manager.sendMsg(Inspector::NtpSync{"after"});
    ASSERT_TRUE(synced.waitForCount(1));
    EXPECT_EQ(std::get<2>(synced.calls()[0]), "after");
    EXPECT_TRUE(manager.isRunning());
}

// Without a configured address only a request that names its own can go:
// the others are refused before anything runs, whatever else they hold.
TEST_F(LogUploadTest, EmptyUrlRefusesEveryRequestThatNamesNone)
{
    Inspector::Manager& manager = start();
    SignalRecorder<bool, const std::string&> completions(manager.uploadLogsComplete);
    const json rows[][2] = {
        {{{"level", "bad"}}, "Upload failed : FTP url is empty"},
        {{{"url", ""}, {"level", "bad"}}, "Upload failed : FTP url is empty"},
        // Taken, so the next parameter is read, and refused.
        {{{"url", "ftp://127.0.0.1:9/x"}, {"level", "bad"}}, "Upload failed : 'level' must be an integer"},
    };
    size_t n = 0;
    for (const auto& r : rows) {
        manager.sendMsg(Inspector::UploadLogs{r[0]});
        ASSERT_TRUE(completions.waitForCount(++n));
        EXPECT_EQ(completions.calls()[n - 1], std::make_tuple(false, r[1].get<std::string>())) << r[0];
    }
    EXPECT_EQ(fakeCommandLog(), Names{});
}

// A range that journalctl is never asked for is no success. A saved time
// ahead of now (the clock was set back since) counts as no saved time, so
// what was logged since then is still sent.
TEST_F(LogUploadTest, RangeAheadOfNowIsNeverADoneUpload)
{
    setFakeCommand("journalctl", journal("slice.out"));
    FtpServer server;
    DateTime ahead = DateTime::currentDateTime();
    ahead.addDays(1);
    const std::string kept = "2024-01-01 00:00:00\n";
    struct Row { const char* what; std::string state; json params; const char* failure; } rows[] = {
        {"saved time ahead of now", ahead.toString(Inspector::Manager::TimeFormat) + "\n", {{"splitHours", 24}},
         nullptr},
        {"since after until", kept, {{"since", "2024-01-01 03:00:00"}, {"until", "2024-01-01 00:00:00"}},
         "Upload failed : Empty range from '2024-01-01 03:00:00' to '2024-01-01 00:00:00': nothing to upload"},
        {"since at until", kept, {{"since", "2024-01-01 03:00:00"}, {"until", "2024-01-01 03:00:00"}},
         "Upload failed : Empty range from '2024-01-01 03:00:00' to '2024-01-01 03:00:00': nothing to upload"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        ASSERT_TRUE(Utils::makePath(tempPath("storage/inspector")));
        writeFile(statePath(), r.state);
        startWith(server);
        const Completion done = upload(r.params);
        const double sinceNow = [&] {
            const auto saved = Inspector::Manager::parseTime(readFile(statePath()));
            return saved ? DateTime::diff(*saved, DateTime::currentDateTime()) : 1e9;
        }();
        if (r.failure != nullptr) {
            EXPECT_EQ(done, Completion(false, r.failure));
            EXPECT_EQ(journalctlRuns(), 0);
            EXPECT_EQ(readFile(statePath()), r.state);
        } else {
            EXPECT_EQ(done, Completion(true, "Upload success"));
            // The last day, as when nothing was ever uploaded.
            const std::vector<std::string> runs = commandsNamed("journalctl");
            ASSERT_EQ(runs.size(), 1u);
            const auto at = runs[0].find("--since=");
            ASSERT_NE(at, std::string::npos) << runs[0];
            const auto since = Inspector::Manager::parseTime(runs[0].substr(at + 8, 19));
            ASSERT_TRUE(since.has_value()) << runs[0];
            EXPECT_NEAR(DateTime::diff(DateTime::currentDateTime(), *since), 86400.0, 60.0) << runs[0];
            EXPECT_EQ(listFolder(deviceFolder(server)).size(), 1u);
            EXPECT_LT(std::abs(sinceNow), 60.0) << readFile(statePath());
        }
        TearDown();
        Utils::removePath(deviceFolder(server));
    }
}

// The journal is root's to read. Each slice is written and packed in a fresh
// folder of the agent's own in the shared staging folder (mode 0700, files
// 0600), never in one that a local user made there first, whatever links he
// keeps in it and however fast he puts them back.
TEST_F(LogUploadTest, SlicesArePackedInAPrivateFolderOfTheAgentsOwn)
{
    const std::string text = journal("slice.out");
    setFakeCommand("journalctl", text);
    FtpServer server;
    const std::string shared = tempPath("shm");
    const std::string his = shared + "/inspector";
    const std::string seen = tempPath("tar-saw");
    const std::string victim = tempPath("victim");
    const std::string archive = "system-7-20240101_000000-20240101_010000.tar.xz";
    const std::string logName = "system-7-20240101_000000-20240101_010000.log";
    const uid_t stranger = 65534;
    const auto q = [](const std::string& word) { return Utils::shellQuote(word); };
    // tar, and the local user winning his race against it: the link under
    // the archive's name is back in his folder when tar opens the archive.
    // Then where tar packed is written down: the archive's folder, the
    // archive and the log file, as mode and owner.
    FakeTools tools{};
    tools.script("tar", "[ \"$(stat -c %u " + q(his) + " 2>/dev/null)\" = " + std::to_string(stranger) +
                            " ] && ln -sfn " + q(victim) + " " + q(his + "/" + archive) + "\n"
                            "archive= folder=. prev= member=\n"
                            "for a in \"$@\"; do\n"
                            "  case \"$prev\" in -cJf) archive=$a ;; -C) folder=$a ;; esac\n"
                            "  prev=$a; member=$a\n"
                            "done\n"
                            "/bin/tar \"$@\" || exit $?\n"
                            "stat -c '%a %u' \"$(dirname \"$archive\")\" \"$archive\" \"$folder/$member\" > " +
                            q(seen) + "\n");
    struct Row
    {
        const char* name;
        bool squatted;
    } rows[] = {
        {"nobody made the folder first", false},
        {"a local user made the folder first and keeps links in it", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        writeFile(victim, "precious");
        ASSERT_TRUE(Utils::makePath(shared));
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        Names hisBefore;
        if (r.squatted) {
            ASSERT_TRUE(Utils::makePath(his));
            ASSERT_EQ(::chmod(his.c_str(), 0777), 0);
            ASSERT_EQ(::symlink(victim.c_str(), (his + "/" + archive).c_str()), 0);
            ASSERT_EQ(::symlink(victim.c_str(), (his + "/" + logName).c_str()), 0);
            ASSERT_EQ(::lchown((his + "/" + archive).c_str(), stranger, stranger), 0);
            ASSERT_EQ(::lchown((his + "/" + logName).c_str(), stranger, stranger), 0);
            ASSERT_EQ(::chown(his.c_str(), stranger, stranger), 0);
            hisBefore = listFolder(his);
        }
        startWith(server);

        EXPECT_EQ(upload({{"since", "2024-01-01 00:00:00"}, {"until", "2024-01-01 01:00:00"}}),
                  Completion(true, "Upload success"));
        EXPECT_TRUE(readFile(victim) == "precious") << "written through a link";
        const std::string root = std::to_string(::geteuid());
        EXPECT_EQ(String::tokenizeV(readFile(seen), "\n"),
                  (Names{"700 " + root, "600 " + root, "600 " + root}));
        EXPECT_EQ(Utils::execute(("tar -xJOf " + q(deviceFolder(server) + "/" + archive)).c_str()), text);
        // Nothing of the agent's is left, and the user's folder is as he left it.
        EXPECT_EQ(listFolder(shared), r.squatted ? Names{"inspector"} : Names{});
        if (r.squatted) {
            EXPECT_EQ(listFolder(his), hisBefore);
        }
        TearDown();
        Utils::removePath(shared);
        Utils::removePath(deviceFolder(server));
    }
}

// An upload refused while another one runs is answered to its requester
// alone: those who follow uploads must not read a failed completion as the
// end of the running one, which ends with its own result. The NTP requests
// meanwhile are not held behind the upload's slices.
TEST_F(LogUploadTest, RefusalWhileAnUploadRunsIsForItsRequesterAlone)
{
    setFakeCommand("journalctl", journal("slice.out"));
    answerTimedatectl("status", "status-252.out");
    FtpServer server;
    Inspector::Manager& manager = startWith(server);
    const Inspector::NtpConfig unchanged = manager.ntpConfig();
    SignalRecorder<bool, const std::string&, const std::string&> syncs(manager.ntpSyncComplete);
    std::string refusal;
    const size_t capacity = Inspector::Manager::UploadQueueCapacity;
    {
        UploadHold hold(manager);
        manager.sendMsg(Inspector::UploadLogs{ThreeHours});
        ASSERT_TRUE(hold.waitHeld());
        ASSERT_TRUE(manager.post(unchanged, refusal));
        ASSERT_TRUE(manager.post(Inspector::NtpSync{"beside"}, refusal));
        ASSERT_TRUE(syncs.waitForCount(1, std::chrono::seconds(20)));
        // Uploads fill their own queue behind the held one.
        for (size_t i = 1; i < capacity; ++i)
            ASSERT_TRUE(manager.post(Inspector::UploadLogs{ThreeHours}, refusal)) << i;
        EXPECT_FALSE(manager.post(Inspector::UploadLogs{ThreeHours}, refusal));
        EXPECT_EQ(refusal, "Log upload queue is full (10 uploads waiting): request refused");
        EXPECT_EQ(completions->count(), 0u);
    }
    ASSERT_TRUE(completions->waitForCount(capacity, std::chrono::seconds(60)));
    for (const auto& completion : completions->calls())
        EXPECT_EQ(completion, Completion(true, "Upload success"));
    EXPECT_EQ(listFolder(deviceFolder(server)).size(), 3u);

    // Nor does a refusal of an inspector that no longer runs end anything.
    manager.stop();
    manager.waitStop();
    EXPECT_FALSE(manager.post(Inspector::UploadLogs{ThreeHours}, refusal));
    EXPECT_EQ(refusal, "Inspector is not running: request refused");
    EXPECT_EQ(completions->count(), capacity);
}

// The slice of a template unit carries an at-sign in its archive's name. It
// goes into the device's folder on the configured server, whether or not
// the address has user information: read as one, the name would send the
// upload, with the address as user and password, to the host after the
// at-sign (here a port on loopback where nobody listens).
TEST_F(LogUploadTest, ArchiveOfATemplateUnitGoesToTheConfiguredServer)
{
    const std::string text = journal("slice.out");
    setFakeCommand("journalctl", text);
    FtpServer::Faults faults;
    faults.anonymous = true;
    FtpServer server(faults);
    const std::string unit = "tunnel@127.0.0.1:1.service";
    const std::string archive = unit + "-7-20240101_000000-20240101_010000.tar.xz";
    for (const std::string& address : {server.anonymousUrl("/logs"), server.url("/logs")}) {
        SCOPED_TRACE(address);
        SetUp();
        configure([&](Settings& s) { s.logUploadUrl = address; });
        start();
        completions = std::make_unique<SignalRecorder<bool, const std::string&>>(inspector->uploadLogsComplete);
        EXPECT_EQ(upload({{"unit", unit}, {"since", "2024-01-01 00:00:00"}, {"until", "2024-01-01 01:00:00"}}),
                  Completion(true, "Upload success"));
        EXPECT_EQ(listFolder(deviceFolder(server)), Names{archive});
        EXPECT_EQ(Utils::execute(("tar -xJOf " + Utils::shellQuote(deviceFolder(server) + "/" + archive)).c_str()),
                  text);
        completions.reset();
        InspectorTest::TearDown();
        Utils::removePath(deviceFolder(server));
    }
}

// A request that names its own address is sent there, as it names it, and
// not to the configured server's device folder.
TEST_F(LogUploadTest, RequestsOwnAddressGoesBeforeTheConfiguredOne)
{
    setFakeCommand("journalctl", journal("slice.out"));
    FtpServer server;
    startWith(server);
    ASSERT_TRUE(Utils::makePath(server.root() + "/asked"));
    EXPECT_EQ(upload({{"url", server.url("/asked/")}, {"since", "2024-01-01 00:00:00"}, {"until", "2024-01-01 01:00:00"}}),
              Completion(true, "Upload success"));
    EXPECT_EQ(listFolder(server.root() + "/asked"), Names{"system-7-20240101_000000-20240101_010000.tar.xz"});
    EXPECT_FALSE(Utils::pathExists(deviceFolder(server)));
}

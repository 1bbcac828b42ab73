#include "InspectorFixture.h"

#include "../thingsboard/SignalRecorder.h"
#include "InspectorTestSupport.h"
#include "SystemPaths.h"
#include "inspector/NTP.h"
#include "String.h"
#include "TestSupport.h"
#include "Utils.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace testsupport;
using Lines = std::vector<std::string>;
using Settings = vorn::Config::InspectorSettings;

namespace {

std::string fixtureText(const std::string& name)
{
    return readFile(fixturesDir() + "/" + name);
}

bool contains(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using InspectorScheduleTest = InspectorTest;
using InspectorNtpTest = InspectorTest;
using InspectorRequestTest = InspectorTest;

// Stops the inspector when the scope ends, so that nothing it still handles
// reaches the recorders of that scope.
struct StopAtExit
{
    Inspector::Manager& inspector;
    ~StopAtExit()
    {
        inspector.stop();
        inspector.waitStop();
    }
};

// A partial change of the NTP settings as the agent hands one over: checked
// on the last known settings on the requester's thread, merged on the
// inspector's.
Inspector::NtpChange partialChange(const Inspector::Manager& manager, const nlohmann::json& json)
{
    return Inspector::NtpChange::fromJson(json, manager.ntpConfig());
}

bool post(Inspector::Manager& manager, const Inspector::NtpChange& change)
{
    std::string refusal;
    const bool taken = manager.post(change, refusal);
    EXPECT_TRUE(taken) << refusal;
    return taken;
}

size_t restarts()
{
    const Lines lines = fakeCommandLog();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), "systemctl restart systemd-timesyncd"));
}

} // namespace

TEST_F(InspectorScheduleTest, IdlePassRunsOnlyTheJobsThatAreDue)
{
    const std::string ftp = "ftp://127.0.0.1:9/logs";
    struct Row { const char* name; std::function<void(Settings&)> change; const char* command; } rows[] = {
        {"every job off", [](Settings&) {}, nullptr},
        {"logs without a URL", [](Settings& s) { s.logUploadIntervalHours = -1; }, nullptr},
        {"statistics just taken", [](Settings& s) { s.statsUpdateIntervalSec = 3600; }, nullptr},
        // In 32-bit milliseconds these wrap negative and fall due at once.
        {"statistics in 68 years", [](Settings& s) { s.statsUpdateIntervalSec = INT_MAX; }, nullptr},
        {"logs in 68 years", [&](Settings& s) { s.logUploadIntervalHours = 600000; s.logUploadUrl = ftp; }, nullptr},
        {"negative statistics interval", [](Settings& s) { s.statsUpdateIntervalSec = -1; }, "df"},
        {"NTP never polled", [](Settings& s) { s.ntpUpdateIntervalSec = 3600; }, "timedatectl"},
    };
    for (const Row& r : rows) {
        SetUp();
        configure(r.change);
        Inspector::Manager& manager = start(false);
        {
            // Gone before the manager it listens to.
            SignalRecorder<> stats(manager.statsUpdated);
            manager.onIdle();
            const Lines commands = fakeCommandLog();
            if (r.command == nullptr) {
                EXPECT_EQ(commands, Lines{}) << r.name;
                EXPECT_EQ(stats.count(), 0u) << r.name;
            } else {
                ASSERT_FALSE(commands.empty()) << r.name;
                EXPECT_EQ(String::split(commands[0], " ")[0], r.command) << r.name;
            }
        }
        TearDown();
    }
}

TEST_F(InspectorScheduleTest, RefusedScheduledUploadWaitsAnInterval)
{
    // No state file: the last upload lies a day back, so one is due at once.
    configure([](Settings& s) {
        s.logUploadIntervalHours = 1;
        s.logUploadUrl = "ftp://127.0.0.1:9/logs";
        s.logUploadLevel = 99;
    });
    Inspector::Manager& manager = start(false);
    SignalRecorder<bool, const std::string&> completions(manager.uploadLogsComplete);
    manager.onIdle();
    ASSERT_TRUE(completions.waitForCount(1));
    manager.onIdle();
    // Uploads run in order on the upload thread: once this one has ended,
    // one that the second pass started would have too.
    manager.onMessage(Inspector::UploadLogs{nlohmann::json{{"level", 98}}});
    ASSERT_TRUE(completions.waitForCount(2));
    EXPECT_EQ(completions.calls(),
              (std::vector<std::tuple<bool, std::string>>{
                  {false, "Upload failed : Invalid journal priority 99"},
                  {false, "Upload failed : Invalid journal priority 98"}}));
    EXPECT_EQ(fakeCommandLog(), Lines{});
}

TEST_F(InspectorScheduleTest, ReadersNeverSeeAHalfUpdatedSnapshot)
{
    // Sample k: k % 3 + 1 file systems of (k + 1) MiB, memory of (k + 1) MiB,
    // and 4 or 3 cores; a reader checks that a copy holds one sample only.
    auto write = [](int k) {
        const unsigned long kib = (k + 1) * 1024ul;
        std::string df = "Filesystem Type 1K-blocks Used Available Use% Mounted on\n";
        for (int i = 0; i <= k % 3; ++i)
            df += String::format("/dev/sd%c ext4 %lu 0 %lu 0%% /m%d\n", 'a' + i, kib, kib, i);
        setFakeCommand("df", df);
        writeFile(procPath("meminfo"), String::format("MemTotal: %lu kB\nMemAvailable: %lu kB\n", kib, kib / 2));
        procFromFixture("stat", k % 2 == 0 ? "stat-4core-a" : "stat-3core-b");
    };
    write(0);
    Inspector::Manager& manager = start(false);

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<long> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                const Inspector::Statistics stats = manager.statistics();
                const int k = static_cast<int>(stats.memory.total / (1024 * 1024)) - 1;
                bool whole = k >= 0 && stats.disks.size() == static_cast<size_t>(k % 3 + 1) &&
                             stats.cpu.coreUsage.size() == (k % 2 == 0 ? 4u : 3u);
                for (const Disks::Stats& disk : stats.disks)
                    whole = whole && disk.total == stats.memory.total;
                whole = whole && stats.toJson()["disks"].size() == stats.disks.size();
                if (!whole)
                    ++torn;
                ++reads;
            }
        });
    }
    for (int k = 1; k <= 12; ++k) {
        write(k);
        manager.updateStats();
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 100);
    EXPECT_EQ(manager.statistics().memory.total, 13ull * 1024 * 1024);
}

TEST_F(InspectorNtpTest, SyncRequestAnswersWithTheStateAfterTheSync)
{
    answerTimedatectl("--version", "version-252.out");
    answerTimedatectl("timesync-status", "timesync-status-252.out");
    Inspector::Manager& manager = start();
    struct Answer { bool ok; std::string error; std::string id; Inspector::NtpStatus status; };
    std::vector<Answer> answers;
    std::vector<std::string> order;
    std::mutex mutex;
    // The slots write into this frame: they go with it, before the manager.
    ScopedConnection statusSlot(manager.ntpStatusChanged, [&](const Inspector::NtpStatus&) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("status");
    });
    ScopedConnection completeSlot(manager.ntpSyncComplete, [&](bool ok, const std::string& error,
                                                                const std::string& id) {
        // Read back on the inspector's own thread, as the agent core does.
        Inspector::NtpStatus status = manager.ntpStatus();
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("complete");
        answers.push_back({ok, error, id, status});
    });
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answers.size();
    };

    struct Row { const char* status; int setNtpStatus; bool ok; const char* error; bool setNtp; } rows[] = {
        {"status-252-inactive.out", 0, true, "", true},
        {"status-252.out", 0, true, "", false},
        {"status-252-inactive.out", 1, false, "Access denied", true},
    };
    size_t n = 0;
    for (const Row& r : rows) {
        answerTimedatectl("status", r.status);
        setFakeSubcommand("timedatectl", "set-ntp", "", r.setNtpStatus, r.setNtpStatus ? "Access denied\n" : "");
        forgetCommands();
        const std::string id = "rpc-" + std::to_string(++n);
        manager.sendMsg(Inspector::NtpSync{id});
        ASSERT_TRUE(waitFor([&] { return count() == n; }, std::chrono::seconds(60))) << r.status;
        const Answer a = answers.back();
        EXPECT_EQ(a.ok, r.ok) << r.status;
        if (!r.ok) {
            EXPECT_EQ(a.error, r.error);
        }
        EXPECT_EQ(a.id, id);
        // The refreshed details, not the empty state from before the request.
        EXPECT_EQ(a.status.details.server, "192.168.1.1 (0.debian.pool.ntp.org)") << r.status;
        EXPECT_EQ(contains(fakeCommandLog(), "timedatectl set-ntp true"), r.setNtp) << r.status;
    }
    // Each answer comes after the status it carries. A reader that found the
    // state older than a few seconds (a busy machine) may have had it read
    // once more in between: that reports a status too, never an answer.
    ASSERT_EQ(std::count(order.begin(), order.end(), "complete"), 3) << String::join(order, ",");
    bool statusSinceAnswer = false;
    for (const std::string& event : order) {
        if (event == "complete") {
            EXPECT_TRUE(statusSinceAnswer) << String::join(order, ",");
            statusSinceAnswer = false;
        } else {
            statusSinceAnswer = true;
        }
    }
    EXPECT_TRUE(manager.isRunning());
}

TEST_F(InspectorNtpTest, ConfigRequestChangesOnlyWhatDiffers)
{
    writeFile(SystemPaths::get(SystemPaths::TimesyncdConf), fixtureText("timesyncd/debian12.conf"));
    answerTimedatectl("status", "status-252.out");
    answerTimedatectl("--version", "version-252.out");
    answerTimedatectl("timesync-status", "timesync-status-252.out");
    configure([](Settings& s) { s.logUploadUrl = ""; });
    Inspector::Manager& manager = start();
    SignalRecorder<const Inspector::NtpConfig&> changed(manager.ntpConfigChanged);
    SignalRecorder<bool, const std::string&> barrier(manager.uploadLogsComplete);
    // An upload without a URL ends at once: once it is answered, every
    // request sent before it has been handled.
    size_t handled = 0;
    auto handle = [&](const Inspector::NtpConfig& request) {
        forgetCommands();
        manager.sendMsg(request);
        manager.sendMsg(Inspector::UploadLogs{});
        return barrier.waitForCount(++handled, std::chrono::seconds(60));
    };

    // A reading at construction that ran out its limit on a busy machine
    // is taken again once a reader finds it old.
    ASSERT_TRUE(waitFor([&] { return manager.ntpConfig().enabled; }, std::chrono::seconds(60)));
    const Inspector::NtpConfig current = manager.ntpConfig();
    const std::string before = readFile(SystemPaths::get(SystemPaths::TimesyncdConf));

    ASSERT_TRUE(handle(Inspector::NtpConfig::fromJson(nlohmann::json::object(), current)));
    EXPECT_TRUE(commandsNamed("systemctl").empty());
    // Readings only: the request's own, and any a reader asked for meanwhile.
    const Lines readings = commandsNamed("timedatectl");
    EXPECT_TRUE(contains(readings, "timedatectl status")) << String::join(readings, ",");
    for (const std::string& command : readings)
        EXPECT_NE(command.rfind("timedatectl set-ntp", 0), 0u) << command;
    EXPECT_EQ(readFile(SystemPaths::get(SystemPaths::TimesyncdConf)), before);
    EXPECT_EQ(changed.count(), 0u);

    ASSERT_TRUE(handle(Inspector::NtpConfig::fromJson({{"server", "ntp.example.org"}}, current)));
    EXPECT_EQ(commandsNamed("systemctl"), Lines{"systemctl restart systemd-timesyncd"});
    EXPECT_FALSE(contains(fakeCommandLog(), "timedatectl set-ntp true"));
    EXPECT_FALSE(contains(fakeCommandLog(), "timedatectl set-ntp false"));
    ASSERT_EQ(changed.count(), 1u);
    EXPECT_EQ(std::get<0>(changed.calls()[0]).config.server, "ntp.example.org");
    EXPECT_EQ(manager.ntpConfig().config.server, "ntp.example.org");

    // Only the switch: the status is refreshed after the lock is let go, and
    // no settings are announced.
    SignalRecorder<const Inspector::NtpStatus&> status(manager.ntpStatusChanged);
    Inspector::NtpConfig off = manager.ntpConfig();
    off.enabled = false;
    ASSERT_TRUE(handle(off));
    EXPECT_TRUE(contains(fakeCommandLog(), "timedatectl set-ntp false"));
    EXPECT_TRUE(commandsNamed("systemctl").empty());
    EXPECT_EQ(changed.count(), 1u);
    EXPECT_EQ(status.count(), 1u);
    EXPECT_TRUE(manager.isRunning());
}

// The poll reports a change of any part of the state, and only a change; a
// forced refresh (the answer to a sync request) reports the state anyway.
TEST_F(InspectorNtpTest, StatusRefreshReportsOnlyAChange)
{
    answerTimedatectl("--version", "version-252.out");
    Inspector::Manager& manager = start(false);
    SignalRecorder<const Inspector::NtpStatus&> reports(manager.ntpStatusChanged);
    struct Step { const char* what; const char* status; const char* details; bool force; bool reported; } steps[] = {
        {"first poll", "status-252.out", "timesync-status-252.out", false, true},
        {"same state", "status-252.out", "timesync-status-252.out", false, false},
        // The clock stays synchronised for a while after network time is
        // switched off: the switch alone is a change.
        {"network time off, clock still in step", "status-252-ntp-off.out", "timesync-status-252.out", false, true},
        {"network time on again", "status-252.out", "timesync-status-252.out", false, true},
        {"clock no longer synchronised", "status-252-inactive.out", "timesync-status-252.out", false, true},
        {"same state again", "status-252-inactive.out", "timesync-status-252.out", false, false},
        {"another server", "status-252-inactive.out", "timesync-status-239.out", false, true},
        {"forced, same state", "status-252-inactive.out", "timesync-status-239.out", true, true},
    };
    size_t expected = 0;
    for (const Step& s : steps) {
        answerTimedatectl("status", s.status);
        answerTimedatectl("timesync-status", s.details);
        manager.updateNtpStatus(s.force);
        expected += s.reported ? 1 : 0;
        ASSERT_EQ(reports.count(), expected) << s.what;
        EXPECT_EQ(std::get<0>(reports.calls().back()).toJson(), manager.ntpStatus().toJson()) << s.what;
        EXPECT_EQ(manager.ntpConfig().enabled, manager.ntpStatus().enabled) << s.what;
    }
    const auto reported = reports.calls();
    EXPECT_EQ(std::get<0>(reported.at(1)).toString(), "NTP Disabled");
    EXPECT_TRUE(std::get<0>(reported.at(1)).synced);
    EXPECT_FALSE(manager.ntpStatus().synced);
    EXPECT_EQ(manager.ntpStatus().details.server, "91.189.89.198 (ntp.ubuntu.com)");
}

// A repair of the hardware clock that a reading found due runs before a
// change is merged: the change then meets the state the system has once the
// clock reads again (network time on), not an unreadable one, which the
// change would pass on as "off". (Repairs are limited per process: this test
// comes before the others that use them up.)
TEST_F(InspectorNtpTest, DueRepairRunsBeforeAChangeIsMerged)
{
    writeFile(SystemPaths::get(SystemPaths::TimesyncdConf), fixtureText("timesyncd/debian12.conf"));
    answerTimedatectl("status", "status-rtc-failure.out");
    // An hwclock whose write mends the clock: timedatectl reads it afterwards.
    const std::string bin = tempPath("mending-bin");
    ASSERT_TRUE(Utils::makePath(bin));
    writeFile(bin + "/hwclock", "#!/bin/sh\n"
                                "cp " + Utils::shellQuote(fixturesDir() + "/timedatectl/status-252.out") +
                                    " \"$KELMON_FAKE_DIR/timedatectl.status.out\"\n"
                                "exec " + Utils::shellQuote(fakesBinDir() + "/hwclock") + " \"$@\"\n");
    ASSERT_EQ(0, ::chmod((bin + "/hwclock").c_str(), 0755));
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    // Not running: nothing repairs before the change but the change itself.
    Inspector::Manager& manager = start(false);
    ASSERT_TRUE(Inspector::NTP::repairDue());
    SignalRecorder<const Inspector::NtpConfig&> changed(manager.ntpConfigChanged);
    manager.onMessage(partialChange(manager, {{"server", "ntp.example.org"}}));
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(contains(fakeCommandLog(), "hwclock -w"));
    ASSERT_EQ(changed.count(), 1u);
    EXPECT_TRUE(std::get<0>(changed.calls()[0]).enabled);
    EXPECT_TRUE(manager.ntpConfig().enabled);
    EXPECT_EQ(manager.ntpConfig().config.server, "ntp.example.org");
}

// A request the inspector cannot take is refused with the reason, to its
// requester alone: a refused upload emits no completion, which belongs to
// the uploads that run. What was queued before runs as usual.
TEST_F(InspectorRequestTest, RefusedRequestsSayWhyToTheirRequesterAlone)
{
    answerTimedatectl("status", "status-252.out");
    Inspector::Manager& manager = start();
    SignalRecorder<bool, const std::string&> uploads(manager.uploadLogsComplete);
    SignalRecorder<bool, const std::string&, const std::string&> syncs(manager.ntpSyncComplete);
    const std::string full = "Inspector queue is full (100 requests waiting): request refused";
    const std::string stopped = "Inspector is not running: request refused";
    const StopAtExit stopFirst{manager};

    auto hold = std::make_unique<InspectorHold>(manager);
    ASSERT_TRUE(hold->held());
    std::string refusal;
    // Uploads without a URL end at once when they run; fewer than their own
    // bound, and changes that change nothing fill the rest of the queue.
    const int uploadsQueued = Inspector::Manager::UploadQueueCapacity - 1;
    for (int i = 0; i < uploadsQueued; ++i)
        ASSERT_TRUE(manager.post(Inspector::UploadLogs{}, refusal)) << i;
    for (int i = uploadsQueued; i < Inspector::Manager::QueueCapacity; ++i)
        ASSERT_TRUE(manager.post(partialChange(manager, nlohmann::json::object()), refusal)) << i;
    EXPECT_EQ(refusal, "");
    struct Row { const char* what; std::function<bool(std::string&)> post; } rows[] = {
        {"sync", [&](std::string& r) { return manager.post(Inspector::NtpSync{"refused"}, r); }},
        {"settings", [&](std::string& r) { return manager.post(partialChange(manager, {{"server", "a.org"}}), r); }},
        {"upload", [&](std::string& r) { return manager.post(Inspector::UploadLogs{}, r); }},
    };
    for (const std::string& reason : {full, stopped}) {
        for (const Row& r : rows) {
            refusal.clear();
            EXPECT_FALSE(r.post(refusal)) << r.what;
            EXPECT_EQ(refusal, reason) << r.what;
        }
        if (reason == full) {
            EXPECT_EQ(uploads.count(), 0u);
            hold.reset();
            ASSERT_TRUE(uploads.waitForCount(uploadsQueued));
            for (const auto& upload : uploads.calls())
                EXPECT_EQ(std::get<1>(upload), "Upload failed : FTP url is empty");
            manager.stop();
            manager.waitStop();
        }
    }
    EXPECT_EQ(uploads.count(), static_cast<size_t>(uploadsQueued));
    ASSERT_EQ(syncs.count(), 1u);   // the hold's own request
    EXPECT_EQ(std::get<2>(syncs.calls()[0]), "hold");
}

// Changing the NTP settings and repairing an unreadable hardware clock run
// commands for up to a minute on the inspector's thread (here a restart of
// the time service that hangs): the agent's threads that read the NTP state
// meanwhile get the last known one at once.
TEST_F(InspectorNtpTest, ReadersGetTheLastKnownStateWhileCommandsHang)
{
    const auto hangingRestart = std::chrono::seconds(8);
    const auto prompt = std::chrono::seconds(3);
    struct Row
    {
        const char* what;
        const char* status;
        int pollSec;
        bool change;
    } rows[] = {
        {"settings change", "status-252.out", 0, true},
        {"hardware clock repair", "status-rtc-failure.out", 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        writeFile(SystemPaths::get(SystemPaths::TimesyncdConf), fixtureText("timesyncd/debian12.conf"));
        answerTimedatectl("status", r.status);
        setFakeSleep("systemctl.restart", static_cast<int>(hangingRestart.count()));
        configure([&](Settings& s) { s.ntpUpdateIntervalSec = r.pollSec; });
        Inspector::Manager& manager = start();
        // A reading at construction that ran out its limit on a busy machine
        // is taken again once a reader finds it old.
        if (r.change) {
            ASSERT_TRUE(waitFor([&] { return manager.ntpConfig().enabled; }, std::chrono::seconds(60)));
        }
        const Inspector::NtpConfig before = manager.ntpConfig();
        if (r.change)
            manager.sendMsg(Inspector::NtpConfig::fromJson({{"server", "ntp.example.org"}}, before));
        ASSERT_TRUE(waitFor([] { return contains(fakeCommandLog(), "systemctl restart systemd-timesyncd"); },
                            std::chrono::seconds(15)));
        if (!r.change) {
            // The repair ran on the inspector's thread, not inside a query.
            EXPECT_TRUE(contains(fakeCommandLog(), "hwclock -w"));
        }

        const auto start = std::chrono::steady_clock::now();
        const Inspector::NtpConfig during = manager.ntpConfig();
        manager.ntpStatus();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, prompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(during == before);
        TearDown();
    }
}

// Two partial changes in quick succession, the first still running (its
// restart of the time service takes a while): the second is merged onto the
// first, so the file ends with both.
TEST_F(InspectorNtpTest, QuickPartialChangesKeepEachOther)
{
    writeFile(SystemPaths::get(SystemPaths::TimesyncdConf), fixtureText("timesyncd/debian12.conf"));
    answerTimedatectl("status", "status-252.out");
    setFakeSleep("systemctl.restart", 2);
    Inspector::Manager& manager = start();
    ASSERT_TRUE(post(manager, partialChange(manager, {{"server", "ntp.example.org"}})));
    ASSERT_TRUE(waitFor([&] { return restarts() == 1; }, std::chrono::seconds(60)));
    ASSERT_TRUE(post(manager, partialChange(manager, {{"fallback", {"a.example.org"}}})));
    ASSERT_TRUE(waitFor([&] { return restarts() == 2; }, std::chrono::seconds(60)));
    const Inspector::NTP::Config stored = Inspector::NTP::config();
    EXPECT_EQ(stored.server, "ntp.example.org");
    EXPECT_EQ(stored.fallback, std::vector<std::string>{"a.example.org"});
    // Once handled, the state is the system's again.
    ASSERT_TRUE(waitFor([&] { return manager.ntpConfig().config == Inspector::NTP::config(); }, std::chrono::seconds(60)));
}

// Two partial changes handed over from two threads at once, both checked on
// the same last known state while a first change still runs (its restart of
// the time service hangs): each keeps what the other asked for.
TEST_F(InspectorNtpTest, ConcurrentPartialChangesKeepEachOther)
{
    writeFile(SystemPaths::get(SystemPaths::TimesyncdConf), fixtureText("timesyncd/debian12.conf"));
    answerTimedatectl("status", "status-252.out");
    setFakeSleep("systemctl.restart", 2);
    configure([](Settings& s) { s.logUploadUrl = ""; });
    Inspector::Manager& manager = start();
    SignalRecorder<bool, const std::string&> barrier(manager.uploadLogsComplete);
    ASSERT_TRUE(post(manager, partialChange(manager, {{"server", "ntp.example.org"}})));
    ASSERT_TRUE(waitFor([&] { return restarts() == 1; }, std::chrono::seconds(60)));

    std::atomic<int> built{0};
    auto hand = [&](const nlohmann::json& json) {
        const auto change = partialChange(manager, json);
        // Both built before either is handed over.
        ++built;
        while (built < 2)
            std::this_thread::yield();
        post(manager, change);
    };
    std::thread first(hand, nlohmann::json{{"fallback", {"a.example.org"}}});
    std::thread second(hand, nlohmann::json{{"enabled", false}, {"pollIntervalMinSec", 64}});
    first.join();
    second.join();
    // An upload without a URL ends at once: once it is answered, every
    // change handed over before it has been handled.
    manager.sendMsg(Inspector::UploadLogs{});
    ASSERT_TRUE(barrier.waitForCount(1, std::chrono::seconds(60)));

    const Inspector::NTP::Config stored = Inspector::NTP::config();
    EXPECT_EQ(stored.server, "ntp.example.org");
    EXPECT_EQ(stored.fallback, std::vector<std::string>{"a.example.org"});
    EXPECT_EQ(stored.pollIntervalMinSec, 64);
    EXPECT_TRUE(contains(fakeCommandLog(), "timedatectl set-ntp false"));
    EXPECT_FALSE(contains(fakeCommandLog(), "timedatectl set-ntp true"));
    EXPECT_TRUE(manager.ntpConfig().config == stored);
}

// A partial change leaves the switch as the system has it when the change is
// handled, not as it was last read: with the poll off, that reading may date
// from the start, before network time was switched off by hand or while the
// hardware clock could not be read (which reads as off).
TEST_F(InspectorNtpTest, PartialChangeKeepsTheSwitchTheSystemHasNow)
{
    struct Row
    {
        const char* what;
        const char* atStart;
        const char* later;
        bool enabled;
        const char* neverRun;
    } rows[] = {
        {"switched off by hand after the start", "status-252.out", "status-252-ntp-off.out", false,
         "timedatectl set-ntp true"},
        {"hardware clock unreadable at the start", "status-rtc-failure.out", "status-252.out", true,
         "timedatectl set-ntp false"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        writeFile(SystemPaths::get(SystemPaths::TimesyncdConf), fixtureText("timesyncd/debian12.conf"));
        answerTimedatectl("status", r.atStart);
        Inspector::Manager& manager = start();
        {
            SignalRecorder<const Inspector::NtpConfig&> changed(manager.ntpConfigChanged);
            answerTimedatectl("status", r.later);
            ASSERT_TRUE(post(manager, partialChange(manager, {{"server", "ntp.example.org"}})));
            ASSERT_TRUE(changed.waitForCount(1, std::chrono::seconds(60)));
            EXPECT_EQ(Inspector::NTP::config().server, "ntp.example.org");
            EXPECT_FALSE(contains(fakeCommandLog(), r.neverRun));
            EXPECT_EQ(manager.ntpConfig().enabled, r.enabled);
            EXPECT_EQ(manager.ntpConfig().config.server, "ntp.example.org");
            manager.stop();
            manager.waitStop();
        }
        TearDown();
    }
}

namespace {

// Readings of "timedatectl status" that tell nothing about the switch.
struct Unreadable
{
    const char* what;
    std::string status;
};

std::vector<Unreadable> unreadableStates()
{
    std::string withoutSwitch = readFixture("timedatectl/status-252.out");
    const std::string line = "              NTP service: active\n";
    withoutSwitch.erase(withoutSwitch.find(line), line.size());
    return {
        {"hardware clock unreadable", readFixture("timedatectl/status-rtc-failure.out")},
        {"not booted with systemd", readFixture("timedatectl/not-booted.out")},
        {"no timedatectl", "sh: 1: timedatectl: not found\n"},
        {"a release that shows no switch", withoutSwitch},
    };
}

} // namespace

// Not knowing is not "off": a reading that cannot tell the switch keeps the
// last known one, in the settings and in the status, so that the server and
// the management broker are not told that network time went off.
TEST_F(InspectorNtpTest, UnreadableSwitchKeepsTheLastKnownOne)
{
    for (const Unreadable& u : unreadableStates()) {
        SCOPED_TRACE(u.what);
        SetUp();
        answerTimedatectl("status", "status-252.out");
        Inspector::Manager& manager = start(false);
        manager.updateNtpStatus(false);
        ASSERT_TRUE(manager.ntpConfig().enabled);
        ASSERT_TRUE(manager.ntpStatus().enabled);

        setFakeSubcommand("timedatectl", "status", u.status);
        manager.updateNtpStatus(false);
        EXPECT_TRUE(manager.ntpConfig().enabled);
        EXPECT_TRUE(manager.ntpStatus().enabled);
        TearDown();
    }
}

// While the switch cannot be read, a change sets it only when the change
// names it, whatever it was last known to be: a change of the server alone
// never switches network time on or off.
TEST_F(InspectorNtpTest, UnreadSwitchIsSetOnlyByAChangeThatNamesIt)
{
    const Unreadable unreadable = unreadableStates().back();
    struct Row
    {
        bool knownOn;   // the switch read at the start
        nlohmann::json change;
        const char* ran;   // the switch command, or none
    } rows[] = {
        {true, {{"server", "ntp.example.org"}}, nullptr},
        {false, {{"server", "ntp.example.org"}}, nullptr},
        {true, {{"enabled", false}}, "timedatectl set-ntp false"},
        {true, {{"enabled", true}}, "timedatectl set-ntp true"},
        {false, {{"enabled", true}, {"server", "ntp.example.org"}}, "timedatectl set-ntp true"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.knownOn ? "on " : "off ") + r.change.dump());
        SetUp();
        writeFile(SystemPaths::get(SystemPaths::TimesyncdConf), fixtureText("timesyncd/debian12.conf"));
        answerTimedatectl("status", r.knownOn ? "status-252.out" : "status-252-ntp-off.out");
        Inspector::Manager& manager = start(false);
        // The switch read at the start, also where the reading at
        // construction ran out its limit on a busy machine (which leaves
        // network time known as off).
        ASSERT_TRUE(waitFor(
            [&] {
                if (manager.ntpConfig().enabled == r.knownOn)
                    return true;
                manager.updateNtpStatus(false);
                return false;
            },
            std::chrono::seconds(60)));
        const Inspector::NtpChange change = partialChange(manager, r.change);
        setFakeSubcommand("timedatectl", "status", unreadable.status);
        manager.onMessage(change);

        EXPECT_EQ(commandsNamed("timedatectl set-ntp"), r.ran == nullptr ? Lines{} : Lines{r.ran});
        if (r.change.contains("server")) {
            EXPECT_EQ(Inspector::NTP::config().server, "ntp.example.org");
        }
        if (r.ran == nullptr) {
            EXPECT_EQ(manager.ntpConfig().enabled, r.knownOn);
        }
        TearDown();
    }
}

// With the poll off, a reader that finds the state older than a few seconds
// has it read again: a change by hand is seen soon, not once a minute.
TEST_F(InspectorNtpTest, ReaderHasAStateOlderThanFiveSecondsReadAgain)
{
    answerTimedatectl("status", "status-252.out");
    Inspector::Manager& manager = start();
    ASSERT_TRUE(waitFor([&] { return manager.ntpConfig().enabled; }, std::chrono::seconds(60)));
    answerTimedatectl("status", "status-252-ntp-off.out");
    // Five seconds and the time to read it; far less than ten times that.
    EXPECT_TRUE(waitFor([&] { return !manager.ntpConfig().enabled; }, std::chrono::seconds(25)));
}

#include "update/Updater.h"

#include "Log.h"
#include "String.h"
#include "TestSupport.h"
#include "UpdaterDoubles.h"
#include "Utils.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace testsupport;
using namespace updatertest;
using Update::Package;
using Update::Updater;
using Answer = ScriptedSource::Answer;
using Outcome = ScriptedSource::Outcome;
using Clock = std::chrono::steady_clock;

namespace {

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class UpdaterTest : public UpdaterFixture
{
};

} // namespace

// Only a lock file that names a sound package of the updater's own is kept,
// and it is closed to others: an older version left it readable by all, and
// it may name a link with credentials.
TEST_F(UpdaterTest, InitKeepsOnlyASoundLockFile)
{
    struct Case
    {
        const char* name;
        // Lines of install.lock, {folder} standing for the storage folder.
        std::string content;
        bool packageFile;
        bool pending;
    };
    const std::string line = "1.4.0,Pending,Release,2024-05-01 14:03:09,1970-01-01 00:00:00,MD5,abc123,{folder}/"
                             "1.4.0_pkg.zip,software,10,";
    const std::vector<Case> cases = {
        {"missing", "", false, false},
        {"blank", "  \t \n\n", false, false},
        {"invalid", "1.0;touch${IFS}X,Pending,t,,,MD5,abc,{folder}/x.zip,software,1,\n", true, false},
        {"too few fields", "1.4.0,Pending\n", true, false},
        {"dangling", line + "\n", false, false},
        {"outside the storage", line + "\n", true, false},
        {"valid", line + "\n", true, true},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage = tempPath("case" + std::to_string(++number) + "/software");
        Utils::makePath(storage);
        const std::string elsewhere = tempPath("case" + std::to_string(number) + "/elsewhere");
        Utils::makePath(elsewhere);
        const std::string folder = std::string(c.name) == "outside the storage" ? elsewhere : storage;
        if (std::string(c.name) != "missing") {
            writeFile(lockFile(), String::replace(c.content, "{folder}", folder));
            // As an older version left it: readable by all.
            ASSERT_EQ(0, ::chmod(lockFile().c_str(), 0644));
        }
        if (c.packageFile)
            writeFile(folder + "/1.4.0_pkg.zip", "zip");
        available = 0;

        auto updater = start();
        if (c.pending) {
            ASSERT_NE(updater->pending(), nullptr);
            EXPECT_EQ(updater->pending()->version(), "1.4.0");
            EXPECT_EQ(available, 1);
            EXPECT_TRUE(Utils::fileExists(lockFile()));
            struct stat st{};
            ASSERT_EQ(0, ::stat(lockFile().c_str(), &st));
            EXPECT_EQ(0u, st.st_mode & 077) << std::oct << (st.st_mode & 07777);
        } else {
            EXPECT_EQ(updater->pending(), nullptr);
            EXPECT_EQ(available, 0);
            EXPECT_FALSE(Utils::fileExists(lockFile()));
        }
    }
    EXPECT_FALSE(Utils::fileExists(tempPath("X")));
}

TEST_F(UpdaterTest, StoragePathWithAQuoteIsRefused)
{
    storage = tempPath("it's/software");
    auto updater = start();
    EXPECT_FALSE(Utils::pathExists(tempPath("it's")));
    source->script(Answer::Offer, makePackage("1.0.0", storage), Outcome::Succeed);
    updater->check();
    EXPECT_EQ(source->downloads, 0);
}

TEST_F(UpdaterTest, DownloadBecomesPendingAndSurvivesARestart)
{
    auto updater = start();
    auto offered = makePackage("1.1.0", storage);
    source->script(Answer::Offer, offered, Outcome::Succeed);
    updater->check();

    EXPECT_EQ(source->downloads, 1);
    EXPECT_EQ(updater->pending(), offered);
    EXPECT_EQ(available, 1);
    EXPECT_FALSE(updater->downloading());
    EXPECT_EQ(readFile(lockFile()), offered->toCSV() + "\n");

    // The same version again is not fetched twice.
    updater->check();
    EXPECT_EQ(source->downloads, 1);

    updater.reset();
    available = 0;
    auto again = start();
    ASSERT_NE(again->pending(), nullptr);
    EXPECT_EQ(again->pending()->version(), "1.1.0");
    EXPECT_EQ(available, 1);
}

TEST_F(UpdaterTest, FailedDownloadsAreThrottled)
{
    Log::open("kelmon-test", true, false);
    Log::setLevel(Log::Info);
    auto updater = start();
    updater->setDownloadLimit(0, 2);
    source->script(Answer::Offer, makePackage("2.0.0", storage), Outcome::Fail);

    testing::internal::CaptureStderr();
    updater->check();
    updater->check();
    updater->check();
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(source->downloads, 2);
    EXPECT_NE(output.find("2 failed downloads, last one was 0 sec(s) ago."), std::string::npos) << output;
    EXPECT_NE(output.find("WARN: Maximum allowed downloads reached. Skipping download."), std::string::npos)
        << output;
    EXPECT_FALSE(updater->retryTimer.running());

    // A success clears the record. With an interval, a failure starts the
    // retry timer and a result that comes too early is skipped; an interval
    // of 0 stops the timer again.
    updater->setDownloadLimit(0, 0);
    source->script(Answer::Offer, makePackage("2.0.1", storage), Outcome::Succeed);
    updater->check();
    ASSERT_EQ(source->downloads, 3);
    updater->setDownloadLimit(5, 0);
    source->script(Answer::Offer, makePackage("2.0.2", storage), Outcome::Fail);
    updater->check();
    EXPECT_EQ(source->downloads, 4);
    EXPECT_TRUE(updater->retryTimer.running());
    testing::internal::CaptureStderr();
    updater->check();
    output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(source->downloads, 4);
    EXPECT_NE(output.find("WARN: Last failed download was 0 sec(s) ago. Skipping download."), std::string::npos)
        << output;
    EXPECT_EQ(updater->pending()->version(), "2.0.1");
    updater->setDownloadLimit(0, 0);
    EXPECT_FALSE(updater->retryTimer.running());
}

// check() holds the update thread: each wait must end, and it waits for
// a download only when its own check started one.
TEST_F(UpdaterTest, CheckWaitsAreBounded)
{
    auto updater = start();
    auto second = std::make_shared<ScriptedSource>("Second");
    updater->addSource(second);

    // A source that never answers costs one bounded wait; the next is asked.
    updater->setWaitLimits(300, 30000);
    source->script(Answer::Silent, nullptr, Outcome::Succeed);
    second->script(Answer::Nothing, nullptr, Outcome::Succeed);
    auto begin = Clock::now();
    updater->check();
    EXPECT_GE(msSince(begin), 250);
    EXPECT_LT(msSince(begin), 3000);
    EXPECT_EQ(second->checks, 1);

    // A download this check started and that never ends: bounded as well,
    // the lock staying with that download.
    updater->setWaitLimits(30000, 300);
    source->script(Answer::Offer, makePackage("3.0.0", storage), Outcome::Hold);
    begin = Clock::now();
    updater->check();
    EXPECT_GE(msSince(begin), 250);
    EXPECT_LT(msSince(begin), 3000);
    EXPECT_TRUE(updater->downloading());
    source->finishHeld(true);
    EXPECT_FALSE(updater->downloading());
    ASSERT_NE(updater->pending(), nullptr);

    // A download that ends on another thread while check() waits: check()
    // returns with its package pending.
    updater->setWaitLimits(30000, 30000);
    auto later = makePackage("3.1.0", storage);
    source->script(Answer::Offer, later, Outcome::Hold);
    std::thread finisher([this] {
        waitFor([this] { return source->heldPackage() != nullptr && source->downloads == 2; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        source->finishHeld(true);
    });
    updater->check();
    EXPECT_EQ(updater->pending(), later);
    finisher.join();
}

// The thread that runs checks is stopped with a check waiting for a silent
// source, or for a download that check started: the wait ends at once, and
// so does every later one.
TEST_F(UpdaterTest, CancelledWaitsEndAtOnce)
{
    for (bool download : {false, true}) {
        SCOPED_TRACE(download ? "download" : "answer");
        auto updater = start();
        updater->setWaitLimits(60000, 60000);
        if (download)
            source->script(Answer::Offer, makePackage("3.0.0", storage), Outcome::Hold);
        else
            source->script(Answer::Silent, nullptr, Outcome::Succeed);
        const int checks = source->checks;
        std::thread checker([&] { updater->check(); });
        ASSERT_TRUE(waitFor([&] { return source->checks == checks + 1; }));
        if (download) {
            ASSERT_TRUE(waitFor([&] { return updater->downloading(); }));
        }
        auto begin = Clock::now();
        updater->cancelWaits();
        checker.join();
        EXPECT_LT(msSince(begin), 3000);
        begin = Clock::now();
        updater->check();
        EXPECT_LT(msSince(begin), 3000);
        EXPECT_EQ(source->checks, checks + 1);
        if (download)
            source->finishHeld(false);
    }
}

TEST_F(UpdaterTest, CheckDoesNotWaitForAStalePendingUpdate)
{
    Utils::makePath(storage);
    auto stale = makePackage("1.0.0", storage);
    writeFile(stale->filepath(), "zip");
    writeFile(lockFile(), stale->toCSV() + "\n");
    auto updater = start();
    ASSERT_NE(updater->pending(), nullptr);
    updater->setWaitLimits(20000, 20000);

    const std::vector<std::pair<Answer, std::shared_ptr<Package>>> answers = {
        {Answer::Nothing, nullptr},
        {Answer::Offer, makePackage("1.0.0", storage)}, // the pending version: nothing to fetch
    };
    for (const auto& answer : answers) {
        source->script(answer.first, answer.second, Outcome::Hold);
        const auto begin = Clock::now();
        updater->check();
        EXPECT_LT(msSince(begin), 2000);
    }
    EXPECT_EQ(source->downloads, 0);
    EXPECT_EQ(updater->pending()->version(), "1.0.0");
}

// Only the end of the download this updater started counts.
TEST_F(UpdaterTest, StrayCompletionsChangeNothing)
{
    auto updater = start();
    updater->setDownloadLimit(0, 1);
    auto first = makePackage("1.0.0", storage);
    source->script(Answer::Offer, first, Outcome::Succeed);
    updater->check();
    ASSERT_EQ(updater->pending(), first);
    const std::string lock = readFile(lockFile());

    // A server error with no download running, and a late duplicate.
    source->downloadComplete.emit(source.get(), nullptr, false, "server error");
    source->downloadComplete.emit(source.get(), first, false, "late chunk");
    EXPECT_EQ(updater->pending(), first);
    EXPECT_EQ(readFile(lockFile()), lock);
    EXPECT_FALSE(updater->downloading());

    // No failure was counted: with a limit of one failure the next offer is
    // still fetched. It is held; another source's stray report ends nothing.
    auto second = makePackage("1.1.0", storage);
    source->script(Answer::Offer, second, Outcome::Hold);
    auto other = std::make_shared<ScriptedSource>("Other");
    updater->addSource(other);
    source->check();
    ASSERT_EQ(source->downloads, 2);
    other->downloadComplete.emit(other.get(), second, false, "not mine");
    other->downloadComplete.emit(other.get(), nullptr, false, "not mine either");
    EXPECT_TRUE(updater->downloading());
    other->script(Answer::Offer, makePackage("1.2.0", storage), Outcome::Succeed);
    other->check();
    EXPECT_EQ(other->downloads, 0);

    // A report of another package by the downloading source ends nothing.
    source->downloadComplete.emit(source.get(), makePackage("0.9.0", storage), false, "old transfer");
    EXPECT_TRUE(updater->downloading());

    source->finishHeld(true);
    EXPECT_FALSE(updater->downloading());
    EXPECT_EQ(updater->pending(), second);
    source->finishHeld(false);
    EXPECT_EQ(updater->pending(), second);
    EXPECT_EQ(readFile(lockFile()), second->toCSV() + "\n");
}

TEST_F(UpdaterTest, FailedDownloadKeepsTheEarlierPendingUpdate)
{
    auto updater = start();
    auto first = makePackage("1.0.0", storage);
    source->script(Answer::Offer, first, Outcome::Succeed);
    updater->check();
    ASSERT_EQ(updater->pending(), first);

    source->script(Answer::Offer, makePackage("1.1.0", storage), Outcome::Fail);
    updater->check();
    EXPECT_EQ(source->downloads, 2);
    EXPECT_EQ(updater->pending(), first);
    EXPECT_EQ(readFile(lockFile()), first->toCSV() + "\n");
    EXPECT_EQ(available, 1);
}

// Two results that arrive together must not both start a download.
TEST_F(UpdaterTest, ConcurrentResultsStartOneDownload)
{
    auto updater = start();
    auto other = std::make_shared<ScriptedSource>("Other");
    updater->addSource(other);
    for (const auto& each : {source, other}) {
        each->startDelay = std::chrono::milliseconds(50);
        each->script(Answer::Offer, makePackage("4.0.0", storage), Outcome::Hold);
    }
    std::thread a([this] { source->check(); });
    std::thread b([&other] { other->check(); });
    a.join();
    b.join();
    EXPECT_EQ(source->downloads + other->downloads, 1);
    EXPECT_TRUE(updater->downloading());
}

// The manager replaces sources while check() and the retry timer walk them.
TEST_F(UpdaterTest, SourcesChangeWhileTheyAreChecked)
{
    auto updater = start();
    updater->setWaitLimits(1000, 1000);
    std::vector<std::shared_ptr<ScriptedSource>> extra;
    for (int i = 0; i < 8; ++i)
        extra.push_back(std::make_shared<ScriptedSource>("Extra" + std::to_string(i)));

    std::atomic<bool> done{false};
    std::thread changer([&] {
        while (!done) {
            for (const auto& each : extra)
                updater->addSource(each);
            for (const auto& each : extra)
                updater->removeSource(each);
        }
    });
    std::thread retrier([&] {
        while (!done)
            updater->retryTimer.timeout.emit();
    });
    for (int i = 0; i < 200; ++i)
        updater->check();
    done = true;
    changer.join();
    retrier.join();
    EXPECT_GE(source->checks, 200);
    EXPECT_EQ(source->downloads, 0);

    // A removed source no longer reaches the updater.
    updater->removeSource(source);
    source->script(Answer::Offer, makePackage("5.0.0", storage), Outcome::Succeed);
    source->check();
    EXPECT_EQ(source->downloads, 0);
    updater->removeSource(nullptr);
    updater->addSource(nullptr);
}

// The storage keeps what a resume or an installation needs and nothing the
// agent will never use: the part of a failed download goes once another
// version is offered, the pending package a newer one replaced goes, and the
// package whose installation runs stays whatever is downloaded meanwhile.
// Only files of the updater's own folder are ever removed.
TEST_F(UpdaterTest, FilesTheAgentWillNeverUseGo)
{
    auto updater = start();
    auto installer = std::make_shared<ScriptedInstaller>();
    updater->setInstaller(installer);
    Utils::makePath(storage);
    auto first = makePackage("1.0.0", storage);
    source->script(Answer::Offer, first, Outcome::Succeed);
    updater->check();
    ASSERT_EQ(updater->pending(), first);

    // A failed download leaves its part, resumed while it is offered.
    const auto broken = makePackage("1.1.0", storage);
    writeFile(broken->filepath(), "part");
    for (int attempt = 0; attempt < 2; ++attempt) {
        source->script(Answer::Offer, broken, Outcome::Fail);
        updater->check();
        EXPECT_TRUE(Utils::fileExists(broken->filepath()));
    }
    // Another version offered: the part of 1.1.0 goes. One outside the
    // storage folder is none of the updater's to remove.
    const std::string outside = tempPath("elsewhere");
    Utils::makePath(outside);
    const auto stray = makePackage("1.1.1", outside);
    writeFile(stray->filepath(), "part");
    source->script(Answer::Offer, stray, Outcome::Fail);
    updater->check();
    EXPECT_FALSE(Utils::fileExists(broken->filepath()));
    EXPECT_TRUE(Utils::fileExists(first->filepath()));

    // 1.2.0 replaces the pending 1.0.0, whose file goes.
    auto second = makePackage("1.2.0", storage);
    source->script(Answer::Offer, second, Outcome::Succeed);
    updater->check();
    ASSERT_EQ(updater->pending(), second);
    EXPECT_FALSE(Utils::fileExists(first->filepath()));
    EXPECT_TRUE(Utils::fileExists(second->filepath()));
    EXPECT_TRUE(Utils::fileExists(stray->filepath()));

    // 1.3.0 arrives while 1.2.0 installs: the file being installed stays.
    auto third = makePackage("1.3.0", storage);
    installer->during = [&] {
        source->script(Answer::Offer, third, Outcome::Succeed);
        updater->check();
    };
    updater->install(true);
    EXPECT_EQ(installer->installs, 1);
    EXPECT_EQ(updater->pending(), third);
    EXPECT_TRUE(Utils::fileExists(second->filepath()));
    EXPECT_TRUE(Utils::fileExists(third->filepath()));
}

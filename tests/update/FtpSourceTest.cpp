#include "update/sources/FTP.h"

#include "Config.h"
#include "Crypto.h"
#include "FtpServer.h"
#include "TestSupport.h"
#include "TransferTestSupport.h"
#include "Utils.h"
#include "update/Package.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;
using Update::Package;
using Update::Sources::FTP;

namespace {

using Clock = std::chrono::steady_clock;

// What a source reported, in order, from whichever thread.
class Recorder
{
public:
    struct Result
    {
        std::shared_ptr<Package> package;
        bool ok = false;
        std::string message;
    };
    struct Step
    {
        std::shared_ptr<Package> package;
        int percent = 0;
        std::string text;
    };

    // A recorder outlives the source it listens to: the source's threads
    // may still be in its slots until the source is destroyed.
    void attach(Update::Source& source)
    {
        source.checkComplete.connect(
            [this](Update::Source*, std::shared_ptr<Package> package, bool available, const std::string& text) {
                add(m_checks, Result{package, available, text});
            });
        source.downloadProgress.connect(
            [this](Update::Source*, std::shared_ptr<Package> package, int percent, const std::string& text) {
                add(m_progress, Step{package, percent, text});
            });
        source.downloadComplete.connect(
            [this](Update::Source*, std::shared_ptr<Package> package, bool ok, const std::string& text) {
                add(m_downloads, Result{package, ok, text});
            });
    }

    std::vector<Result> checks() const { return copy(m_checks); }
    std::vector<Step> progress() const { return copy(m_progress); }
    std::vector<Result> downloads() const { return copy(m_downloads); }

    // The next result after `count` earlier ones; fails the test when none
    // comes in time.
    Result nextCheck(std::size_t count) { return next(m_checks, count); }
    Result nextDownload(std::size_t count) { return next(m_downloads, count); }

    void clearProgress()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress.clear();
    }

private:
    template <class T>
    void add(std::vector<T>& list, T value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        list.push_back(std::move(value));
        m_changed.notify_all();
    }

    template <class T>
    std::vector<T> copy(const std::vector<T>& list) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return list;
    }

    Result next(const std::vector<Result>& list, std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return list.size() > count; })) {
            ADD_FAILURE() << "no result came";
            return Result{nullptr, false, "(none)"};
        }
        return list[count];
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Result> m_checks;
    std::vector<Step> m_progress;
    std::vector<Result> m_downloads;
};

class FtpSourceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        storage = tempPath("storage");
        software = storage + "/software";
        ASSERT_TRUE(Utils::makePath(software));
        config = std::make_unique<vorn::Config>(tempPath("kelmon.json"));
    }

    void configure(const std::string& url, const std::string& mode = "auto", int intervalSec = 0)
    {
        vorn::Config::UpdateSettings update = config->update();
        update.storage = storage;
        update.ftpUrl = url;
        update.ftpMode = mode;
        update.ftpIntervalSec = intervalSec;
        update.ftpTimeoutSec = 30;
        config->setUpdate(update);
    }

    // Puts data on the server under "folder" as major.minor.patch_md5.sys
    // (the checksum of `named`, or of data itself) and returns the name.
    static std::string putPackage(FtpServer& server, const std::string& data, const std::string& version = "1.2.3",
                                  const std::string& named = std::string())
    {
        const std::string scratch = tempPath("md5-input");
        writeFile(scratch, named.empty() ? data : named);
        const std::string name = version + "_" + Crypto::hash("MD5", scratch) + ".sys";
        Utils::deleteFile(scratch);
        Utils::makePath(server.root() + "/pkg");
        writeFile(server.root() + "/pkg/" + name, data);
        return name;
    }

    static Recorder::Result checkOnce(FTP& source, Recorder& recorder)
    {
        const std::size_t before = recorder.checks().size();
        source.check();
        return recorder.nextCheck(before);
    }

    static Recorder::Result downloadOnce(FTP& source, Recorder& recorder, std::shared_ptr<Package> package)
    {
        const std::size_t before = recorder.downloads().size();
        source.download(package);
        return recorder.nextDownload(before);
    }

    std::string storage;
    std::string software;
    std::unique_ptr<vorn::Config> config;
};

} // namespace

TEST_F(FtpSourceTest, CheckAnnouncesTheFirstPackageWithVersionChecksumAndSize)
{
    FtpServer server;
    const std::string data = randomBytes(100000, 1);
    const std::string name = putPackage(server, data);
    writeFile(server.root() + "/pkg/readme.txt", "not a package");
    configure(server.url("/pkg"));
    Recorder recorder;
    FTP source(*config);
    recorder.attach(source);

    Recorder::Result result = checkOnce(source, recorder);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "Update available");
    ASSERT_NE(result.package, nullptr);
    EXPECT_EQ(result.package->version(), "1.2.3");
    EXPECT_EQ(result.package->checksum(), name.substr(6, 32));
    EXPECT_EQ(result.package->algorithm(), "MD5");
    EXPECT_EQ(result.package->size(), data.size());
    EXPECT_EQ(result.package->filepath(), software + "/" + name);
    // "auto" was resolved once and is kept; the configuration is not touched.
    EXPECT_EQ(source.ftpMode(), "passive");
    EXPECT_EQ(config->update().ftpMode, "auto");
    EXPECT_TRUE(recorder.downloads().empty());
}

TEST_F(FtpSourceTest, DownloadReportsThinnedProgressThenVerifies)
{
    FtpServer server;
    const std::string data = randomBytes(2000000, 2);
    putPackage(server, data);
    configure(server.url("/pkg"));
    Recorder recorder;
    FTP source(*config);
    recorder.attach(source);

    Recorder::Result found = checkOnce(source, recorder);
    ASSERT_TRUE(found.ok) << found.message;
    Recorder::Result done = downloadOnce(source, recorder, found.package);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.message, "Success");
    EXPECT_EQ(done.package, found.package);
    EXPECT_TRUE(readFile(found.package->filepath()) == data) << "content differs";

    const std::vector<Recorder::Step> steps = recorder.progress();
    ASSERT_GE(steps.size(), 5u);
    EXPECT_EQ(steps.front().percent, 0);
    EXPECT_EQ(steps.front().text, "Starting download");
    EXPECT_EQ(steps[steps.size() - 2].percent, 100);
    EXPECT_EQ(steps[steps.size() - 2].text, "Verifying");
    EXPECT_EQ(steps.back().percent, 100);
    EXPECT_EQ(steps.back().text, "Verified");
    const std::size_t middle = steps.size() - 3;
    EXPECT_GE(middle, 2u);
    EXPECT_LE(middle, 20u);
    int last = 0;
    for (std::size_t i = 1; i + 2 < steps.size(); ++i) {
        EXPECT_GT(steps[i].percent - last, 4) << i;
        EXPECT_LE(steps[i].percent, 100);
        EXPECT_NE(steps[i].text.find("/2.0 MB"), std::string::npos) << steps[i].text;
        last = steps[i].percent;
    }
    for (const Recorder::Step& step : steps)
        EXPECT_EQ(step.package, found.package);
}

TEST_F(FtpSourceTest, VerifiedLocalFileSucceedsWithTheServerStopped)
{
    FtpServer server;
    const std::string data = randomBytes(50000, 3);
    putPackage(server, data);
    configure(server.url("/pkg"));
    Recorder recorder;
    FTP source(*config);
    recorder.attach(source);

    Recorder::Result found = checkOnce(source, recorder);
    ASSERT_TRUE(found.ok) << found.message;
    writeFile(found.package->filepath(), data);
    server.stop();

    Recorder::Result done = downloadOnce(source, recorder, found.package);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.message, "Success");
    EXPECT_TRUE(recorder.progress().empty());
}

TEST_F(FtpSourceTest, BrokenTransferResumesFromThePartialFile)
{
    const std::size_t size = 500000;
    FtpServer::Faults faults;
    faults.dropAfter = static_cast<long>(size * 40 / 100);
    FtpServer server(faults);
    const std::string data = randomBytes(size, 4);
    putPackage(server, data);
    configure(server.url("/pkg"));
    Recorder recorder;
    FTP source(*config);
    recorder.attach(source);

    Recorder::Result found = checkOnce(source, recorder);
    ASSERT_TRUE(found.ok) << found.message;
    Recorder::Result first = downloadOnce(source, recorder, found.package);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.message, "Download failed");
    const int64_t partial = Utils::fileSize(found.package->filepath());
    ASSERT_GT(partial, 0);
    ASSERT_LE(partial, faults.dropAfter);
    EXPECT_TRUE(readFile(found.package->filepath()) == data.substr(0, static_cast<std::size_t>(partial)))
        << "content differs";

    recorder.clearProgress();
    Recorder::Result second = downloadOnce(source, recorder, found.package);
    EXPECT_TRUE(second.ok) << second.message;
    EXPECT_TRUE(readFile(found.package->filepath()) == data) << "content differs";
    // The first byte-count report already counts the part that was there.
    const std::vector<Recorder::Step> steps = recorder.progress();
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps[0].text, "Starting download");
    EXPECT_GE(steps[1].percent, static_cast<int>(partial * 100 / static_cast<int64_t>(size)));
    // Only the rest crossed the wire the second time.
    EXPECT_NE(server.logText().find("bytes=" + std::to_string(size - static_cast<std::size_t>(partial)) + " "),
              std::string::npos)
        << server.logText();
}

TEST_F(FtpSourceTest, WrongChecksumFailsAndTheNextAttemptDownloadsAfresh)
{
    const std::string good = randomBytes(80000, 5);
    const std::string corrupt = randomBytes(80000, 6);
    struct Case
    {
        const char* what;
        std::string serverFirst; // what the server has at the first attempt
        std::string localFirst;  // a file already in storage before it, or none
        bool firstOk;
        const char* firstMessage;
    } cases[] = {
        {"corrupt transfer", corrupt, "", false, "Verify failed"},
        {"complete corrupt local file", good, corrupt, false, "Verify failed"},
        {"local file longer than the package", good, corrupt + "tail", true, "Success"},
        {"partial good local file", good, good.substr(0, 30000), true, "Success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FtpServer server;
        const std::string name = putPackage(server, c.serverFirst, "1.2.3", good);
        configure(server.url("/pkg"));
        Recorder recorder;
        FTP source(*config);
        recorder.attach(source);
        Recorder::Result found = checkOnce(source, recorder);
        ASSERT_TRUE(found.ok) << found.message;
        const std::string local = found.package->filepath();
        Utils::deleteFile(local);
        if (!c.localFirst.empty())
            writeFile(local, c.localFirst);

        Recorder::Result first = downloadOnce(source, recorder, found.package);
        EXPECT_EQ(first.ok, c.firstOk);
        EXPECT_EQ(first.message, c.firstMessage);
        if (!c.firstOk) {
            // A whole file that is wrong is gone, not kept for a resume that
            // could never fix it.
            EXPECT_FALSE(Utils::fileExists(local));
        }

        writeFile(server.root() + "/pkg/" + name, good);
        Recorder::Result second = downloadOnce(source, recorder, found.package);
        EXPECT_TRUE(second.ok) << second.message;
        EXPECT_TRUE(readFile(local) == good) << "content differs";
    }
}

TEST_F(FtpSourceTest, BadFirstNameMakesThePackageInvalidAndNeverReachesTheShell)
{
    // Each sorts before the good package, so it is the first of the listing.
    const std::vector<std::string> names = {
        "0_9.sys",                                    // too few pieces
        "1.2.3_$(touch X).sys",                       // listed as "X).sys"
        "1.2.3_$(touch${IFS}X).sys",
        "1.2.3_`touch${IFS}X`.sys",
        "1.2.3_x;touch${IFS}X;.sys",
        "-1.2.3_0123456789abcdef0123456789abcdef.sys", // an option to a tool
        "1.2.3_'$(touch${IFS}X)'.sys",
    };
    for (const std::string& bad : names) {
        SCOPED_TRACE(bad);
        FtpServer server;
        putPackage(server, randomBytes(1000, 7), "9.9.9");
        writeFile(server.root() + "/pkg/" + bad, "bad");
        configure(server.url("/pkg"));
        Recorder recorder;
        FTP source(*config);
        recorder.attach(source);

        Recorder::Result result = checkOnce(source, recorder);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "Update package is invalid");
        ASSERT_NE(result.package, nullptr);
        EXPECT_FALSE(result.package->isValid());

        // Even handed in, it is refused before any file or command.
        Recorder::Result done = downloadOnce(source, recorder, result.package);
        EXPECT_FALSE(done.ok);
        EXPECT_EQ(done.package, result.package);
        EXPECT_TRUE(std::filesystem::is_empty(software));
        EXPECT_FALSE(Utils::fileExists(tempPath("X")));
        EXPECT_FALSE(Utils::fileExists(software + "/X"));
    }

    // A crafted package with a hostile name in a sound folder never runs.
    Recorder recorder;
    FTP source(*config);
    recorder.attach(source);
    auto crafted = std::make_shared<Package>();
    crafted->fromFile(software + "/1.2.3_$(touch${IFS}X).sys", 10);
    writeFile(crafted->filepath(), "x");
    Recorder::Result done = downloadOnce(source, recorder, crafted);
    EXPECT_FALSE(done.ok);
    EXPECT_FALSE(Utils::fileExists(tempPath("X")));
}

TEST_F(FtpSourceTest, ListingNamesAreCheckedBeforeTheyBecomePaths)
{
    configure("ftp://127.0.0.1:1/pkg");
    FTP source(*config);
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    struct Case
    {
        std::string name;
        bool valid;
    } cases[] = {
        {"1.2.3_" + md5 + ".sys", true},
        {"../../1.2.3_" + md5 + ".sys", false},
        {"a/1.2.3_" + md5 + ".sys", false},
        {".1.2.3_" + md5 + ".sys", false},
        {"1.2.3_" + md5 + ".sys\n", false},
        {"1.2.3_x$(id).sys", false},
    };
    for (const Case& c : cases) {
        std::shared_ptr<Package> package = source.packageFor(c.name, 10);
        ASSERT_NE(package, nullptr);
        EXPECT_EQ(package->isValid(), c.valid) << c.name;
        if (c.valid)
            EXPECT_EQ(package->filepath(), software + "/" + c.name);
        else
            EXPECT_EQ(package->filepath().find(".."), std::string::npos) << c.name;
    }
}

TEST_F(FtpSourceTest, EmptyUrlIsNotConfigured)
{
    configure("", "auto", 1);
    Recorder recorder;
    FTP source(*config);
    recorder.attach(source);
    EXPECT_FALSE(source.checkTimer.running());

    Recorder::Result result = checkOnce(source, recorder);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.package, nullptr);
    EXPECT_EQ(result.message, "FTP server not configured");
}

TEST_F(FtpSourceTest, RefusedPassiveLeadsToActiveMode)
{
    FtpServer::Faults faults;
    faults.noPassive = true;
    FtpServer server(faults);
    const std::string data = randomBytes(60000, 8);
    putPackage(server, data);

    // Configured passive, the refusing server cannot be listed.
    configure(server.url("/pkg"), "passive");
    Recorder recorder;
    FTP source(*config);
    recorder.attach(source);
    Recorder::Result refused = checkOnce(source, recorder);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "No files available in remote FTP path");
    EXPECT_EQ(source.ftpMode(), "passive");

    configure(server.url("/pkg"), "auto");
    EXPECT_EQ(source.ftpMode(), "auto");
    Recorder::Result found = checkOnce(source, recorder);
    ASSERT_TRUE(found.ok) << found.message;
    EXPECT_EQ(source.ftpMode(), "active");
    Recorder::Result done = downloadOnce(source, recorder, found.package);
    EXPECT_TRUE(done.ok) << done.message;
    EXPECT_TRUE(readFile(found.package->filepath()) == data) << "content differs";
    EXPECT_EQ(source.ftpMode(), "active");
    EXPECT_EQ(config->update().ftpMode, "auto");

    // A change of the update section detects anew.
    configure(server.url("/pkg"), "auto", 3600);
    EXPECT_EQ(source.ftpMode(), "auto");
}

TEST_F(FtpSourceTest, CheckThenDownloadHandOffNeverFindsTheSourceBusy)
{
    FtpServer server;
    putPackage(server, randomBytes(20000, 9));
    configure(server.url("/pkg"), "passive");
    Recorder recorder;
    FTP source(*config);
    recorder.attach(source);
    // As the updater does: the download starts from the check's own slot.
    // The slot then stays in the emission until the download has ended, as
    // a slow slot would, so a check that announced with its lock still held
    // would have every one of these downloads refused.
    source.checkComplete.connect(
        [&](Update::Source*, std::shared_ptr<Package> package, bool available, const std::string&) {
            if (!available)
                return;
            const std::size_t before = recorder.downloads().size();
            source.download(package);
            recorder.nextDownload(before);
        });

    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const std::size_t before = recorder.downloads().size();
        Recorder::Result found = checkOnce(source, recorder);
        ASSERT_EQ(found.message, "Update available");
        Recorder::Result done = recorder.nextDownload(before);
        ASSERT_EQ(done.message, "Success");
        ASSERT_EQ(done.package, found.package);
    }
}

TEST_F(FtpSourceTest, BusyRefusalEndsOnlyTheRefusedDownload)
{
    FtpServer::Faults faults;
    faults.throttle = 100000;
    FtpServer server(faults);
    putPackage(server, randomBytes(300000, 10));
    configure(server.url("/pkg"), "passive");
    Recorder recorder;
    FTP source(*config);
    recorder.attach(source);
    Recorder::Result found = checkOnce(source, recorder);
    ASSERT_TRUE(found.ok) << found.message;

    source.download(found.package);
    ASSERT_TRUE(waitFor([&] { return recorder.progress().size() >= 2; }, std::chrono::seconds(10)));
    auto other = std::make_shared<Package>(*found.package);
    Recorder::Result refused = downloadOnce(source, recorder, other);
    EXPECT_EQ(refused.package, other);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Another operation is in progress");
    Recorder::Result busyCheck = checkOnce(source, recorder);
    EXPECT_EQ(busyCheck.package, nullptr);
    EXPECT_EQ(busyCheck.message, "Another operation is in progress");

    Recorder::Result done = recorder.nextDownload(1);
    EXPECT_EQ(done.package, found.package);
    EXPECT_TRUE(done.ok) << done.message;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.downloads().size(), 2u);
    for (const Recorder::Step& step : recorder.progress())
        EXPECT_EQ(step.package, found.package);
}

TEST_F(FtpSourceTest, PeriodicCheckFollowsTheUpdateSection)
{
    FtpServer server;
    putPackage(server, randomBytes(1000, 11));
    configure(server.url("/pkg"), "passive", 0);
    Recorder recorder;
    FTP source(*config);
    recorder.attach(source);
    EXPECT_FALSE(source.checkTimer.running());

    configure(server.url("/pkg"), "passive", 1);
    EXPECT_TRUE(source.checkTimer.running());
    EXPECT_EQ(source.checkTimer.interval(), 1000);
    // Applying the same section again keeps one check per expiry.
    source.init(config->update());
    source.init(config->update());
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(waitFor([&] { return recorder.checks().size() >= 2; }, std::chrono::seconds(10)));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_GE(elapsed.count(), 1500);
    for (const Recorder::Result& result : recorder.checks())
        EXPECT_EQ(result.message, "Update available");

    configure(server.url("/pkg"), "passive", 0);
    EXPECT_FALSE(source.checkTimer.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::size_t settled = recorder.checks().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(recorder.checks().size(), settled);

    configure(server.url("/pkg"), "passive", 1);
    EXPECT_TRUE(source.checkTimer.running());
    configure("", "passive", 1);
    EXPECT_FALSE(source.checkTimer.running());
}

TEST_F(FtpSourceTest, DestroyingTheSourceEndsARunningDownloadPromptly)
{
    FtpServer::Faults faults;
    faults.throttle = 50000;
    FtpServer server(faults);
    putPackage(server, randomBytes(1000000, 12));
    configure(server.url("/pkg"), "passive");
    Recorder recorder;
    auto source = std::make_unique<FTP>(*config);
    recorder.attach(*source);
    Recorder::Result found = checkOnce(*source, recorder);
    ASSERT_TRUE(found.ok) << found.message;

    source->download(found.package);
    ASSERT_TRUE(waitFor([&] { return recorder.progress().size() >= 2; }, std::chrono::seconds(10)));
    const Clock::time_point start = Clock::now();
    source.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(recorder.downloads().size(), 1u);
    EXPECT_FALSE(recorder.downloads().front().ok);
}

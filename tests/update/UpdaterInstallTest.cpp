#include "update/History.h"
#include "update/Updater.h"

#include "TestSupport.h"
#include "UpdaterDoubles.h"
#include "Log.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <iostream>
#include <sys/mount.h>
#include <list>
#include <memory>
#include <string>

using namespace testsupport;
using namespace updatertest;
using Update::Package;
using Update::Updater;
using Answer = ScriptedSource::Answer;
using Outcome = ScriptedSource::Outcome;

namespace {

class UpdaterInstallTest : public UpdaterFixture
{
protected:
    // An updater whose package of the version was downloaded and is pending.
    std::unique_ptr<Updater> withPending(const std::string& version)
    {
        auto updater = start();
        updater->setInstaller(installer);
        updater->updateComplete.connect([this](std::shared_ptr<Package> package, bool ok, const std::string&) {
            ++completed;
            lastOk = ok;
            lastPackage = package;
        });
        source->script(Answer::Offer, makePackage(version, storage), Outcome::Succeed);
        updater->check();
        return updater;
    }

    static std::string installedVersion(const std::unique_ptr<Updater>& updater)
    {
        const auto installed = updater->current();
        return installed ? installed->version() : std::string("(none)");
    }

    int historyEntries(Package::Status status)
    {
        return static_cast<int>(
            Update::History(storage + "/bundles.ini").packages().findByStatus(status).size());
    }

    std::shared_ptr<ScriptedInstaller> installer = std::make_shared<ScriptedInstaller>();
    int completed = 0;
    bool lastOk = false;
    std::shared_ptr<Package> lastPackage;
};

} // namespace

TEST_F(UpdaterInstallTest, InstallationEndsThePendingState)
{
    for (bool succeed : {true, false}) {
        SCOPED_TRACE(succeed ? "success" : "failure");
        storage = tempPath(succeed ? "ok/software" : "failed/software");
        installer->succeed = succeed;
        const int failedBefore = succeed ? 0 : 1;
        if (!succeed) {
            // One earlier failure of another version on record.
            Utils::makePath(storage);
            auto old = makePackage("0.9.0", storage);
            old->setStatus(Package::Failed);
            writeFile(storage + "/bundles.ini", old->toCSV() + "\n");
        }
        auto updater = withPending("1.2.3");
        auto package = updater->pending();
        ASSERT_NE(package, nullptr);

        updater->install();
        EXPECT_EQ(completed, 1);
        EXPECT_EQ(lastOk, succeed);
        EXPECT_EQ(lastPackage, package);
        EXPECT_EQ(installer->stage, tempPath("stage/software"));
        EXPECT_FALSE(Utils::fileExists(lockFile()));
        EXPECT_EQ(updater->pending(), nullptr);
        EXPECT_EQ(source->pendingAfterUpdate, nullptr);
        if (succeed) {
            EXPECT_EQ(updater->current(), package);
            EXPECT_EQ(historyEntries(Package::Updated), 1);
        } else {
            EXPECT_EQ(updater->current(), nullptr);
            EXPECT_EQ(historyEntries(Package::Failed), failedBefore + 1);
        }

        // The log file: logs/<version>_<time>_install.log under the storage.
        const std::string log = installer->logPath();
        EXPECT_EQ(Utils::getPathFromFilepath(log), Utils::realPath(storage) + "/logs");
        const std::string name = Utils::getFilenameFromFilepath(log);
        EXPECT_EQ(name.rfind("1.2.3_", 0), 0u) << name;
        EXPECT_EQ(name.size(), std::string("1.2.3_20240501_140309_install.log").size()) << name;
        EXPECT_TRUE(Utils::fileExists(log));

        // Nothing left to install.
        updater->install();
        EXPECT_EQ(installer->installs, succeed ? 1 : 2);
        completed = 0;
    }
}

// A download that ends while an installation runs is kept: the end of the
// installation only removes what still names the installed package.
TEST_F(UpdaterInstallTest, DownloadDuringInstallationStaysPending)
{
    auto updater = withPending("1.0.0");
    auto installing = updater->pending();
    auto next = makePackage("1.1.0", storage);
    installer->during = [this, next] {
        source->script(Answer::Offer, next, Outcome::Succeed);
        source->check();
    };
    updater->install();

    EXPECT_EQ(source->downloads, 2);
    EXPECT_EQ(updater->current(), installing);
    EXPECT_EQ(updater->pending(), next);
    EXPECT_EQ(readFile(lockFile()), next->toCSV() + "\n");
    EXPECT_EQ(source->pendingAfterUpdate, next);

    // It is found again after a restart, and installed next.
    updater.reset();
    installer->during = nullptr;
    auto again = start();
    again->setInstaller(installer);
    ASSERT_NE(again->pending(), nullptr);
    EXPECT_EQ(again->pending()->version(), "1.1.0");
    again->install();
    EXPECT_EQ(again->current()->version(), "1.1.0");
    EXPECT_FALSE(Utils::fileExists(lockFile()));
}

// While an installation runs, a download that ends leaves "install.lock"
// naming the installation: an agent stopped at that moment finds it
// interrupted at its next start, and does not install the newer package
// over the half-done one on its own.
TEST_F(UpdaterInstallTest, DownloadDuringInstallationKeepsItRecorded)
{
    auto updater = withPending("1.0.0");
    auto next = makePackage("1.1.0", storage);
    std::string lockDuring;
    std::shared_ptr<Package> pendingAfterRestart;
    auto other = std::make_shared<ScriptedInstaller>();
    installer->during = [&] {
        source->script(Answer::Offer, next, Outcome::Succeed);
        source->check();
        lockDuring = readFile(lockFile());
        // What the next start finds after a stop at this moment.
        auto restarted = start();
        restarted->setInstaller(other);
        restarted->install();
        pendingAfterRestart = restarted->pending();
    };
    updater->install();

    EXPECT_EQ(lockDuring.rfind("1.0.0,Updating,", 0), 0u) << lockDuring;
    EXPECT_EQ(other->installs, 0);
    ASSERT_NE(pendingAfterRestart, nullptr);
    EXPECT_EQ(pendingAfterRestart->version(), "1.0.0");
    // Once the installation has ended, the file names the new package.
    EXPECT_EQ(readFile(lockFile()), next->toCSV() + "\n");
}

// An installer that throws ends the installation as a failed one: the
// package is no longer being installed and the outcome is reported.
TEST_F(UpdaterInstallTest, InstallerThatThrowsEndsAFailedInstallation)
{
    auto updater = withPending("1.0.0");
    installer->during = [] { throw std::runtime_error("installer broke"); };
    updater->install();

    EXPECT_EQ(completed, 1);
    EXPECT_FALSE(lastOk);
    EXPECT_FALSE(updater->installing());
    EXPECT_EQ(historyEntries(Package::Failed), 1);
    EXPECT_FALSE(Utils::fileExists(lockFile()));
}

TEST_F(UpdaterInstallTest, RefusedInstallations)
{
    // Nothing pending: nothing happens.
    {
        auto updater = start();
        updater->setInstaller(installer);
        updater->install();
        EXPECT_EQ(installer->installs, 0);
    }

    // A stage folder that cannot be quoted safely: refused, still pending.
    {
        auto updater = withPending("2.0.0");
        updater->setStagePath(tempPath("st'age"));
        updater->install();
        EXPECT_EQ(installer->installs, 0);
        EXPECT_NE(updater->pending(), nullptr);
        EXPECT_TRUE(Utils::fileExists(lockFile()));
    }

    // A version older than the installed one, taken while downgrades were
    // allowed and installed after they were turned off: dropped.
    {
        auto updater = start();
        updater->setInstaller(installer);
        updater->install();
        ASSERT_EQ(installer->installs, 1);
        ASSERT_EQ(updater->current()->version(), "2.0.0");

        updater->setAllowDowngrade(true);
        source->script(Answer::Offer, makePackage("1.0.0", storage), Outcome::Succeed);
        updater->check();
        ASSERT_NE(updater->pending(), nullptr);
        updater->setAllowDowngrade(false);
        updater->install();
        EXPECT_EQ(installer->installs, 1);
        EXPECT_EQ(updater->pending(), nullptr);
        EXPECT_FALSE(Utils::fileExists(lockFile()));
    }

    // No installer: dropped.
    {
        storage = tempPath("bare/software");
        auto updater = start();
        source->script(Answer::Offer, makePackage("3.0.0", storage), Outcome::Succeed);
        updater->check();
        ASSERT_NE(updater->pending(), nullptr);
        updater->install();
        EXPECT_EQ(updater->pending(), nullptr);
        EXPECT_FALSE(Utils::fileExists(lockFile()));
    }
}

// The script runs only once "install.lock" names the package as installing:
// run unrecorded, a stop in its middle would have the next start take the
// package as pending and run the script again on its own. A lock file that
// cannot be written (a folder in its place, which neither a new file nor a
// write in place can replace) refuses the installation, and the package
// stays pending for a later one.
TEST_F(UpdaterInstallTest, InstallationThatCannotBeRecordedNeverRunsTheScript)
{
    auto updater = withPending("1.2.3");
    auto package = updater->pending();
    ASSERT_NE(package, nullptr);
    ASSERT_TRUE(Utils::deleteFile(lockFile()));
    ASSERT_TRUE(Utils::makePath(lockFile() + "/in-the-way"));

    updater->install();
    EXPECT_EQ(installer->installs, 0);
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(updater->pending(), package);
    EXPECT_FALSE(updater->installing());
    EXPECT_EQ(updater->current(), nullptr);

    // Mended, the same package installs.
    ASSERT_TRUE(Utils::removePath(lockFile()));
    updater->install();
    EXPECT_EQ(installer->installs, 1);
    EXPECT_EQ(installedVersion(updater), "1.2.3");
}

TEST_F(UpdaterInstallTest, LogFileNameTakesOnlyASoundVersion)
{
    auto updater = start();
    EXPECT_EQ(updater->getInstallLogFile(nullptr), "");
    auto hostile = std::make_shared<Package>();
    hostile->fromCSV("1.0;touch${IFS}X,Pending,t,,,MD5,abc,/tmp/x.zip,software,1,");
    EXPECT_EQ(updater->getInstallLogFile(hostile), "");
    auto slash = std::make_shared<Package>();
    slash->fromCSV("../../x,Pending,t,,,MD5,abc,/tmp/x.zip,software,1,");
    EXPECT_EQ(updater->getInstallLogFile(slash), "");
    EXPECT_FALSE(Utils::fileExists(tempPath("X")));

    const std::string log = updater->getInstallLogFile(makePackage("1.2.3", storage));
    EXPECT_TRUE(Utils::pathExists(Utils::realPath(storage) + "/logs"));
    EXPECT_EQ(log.rfind(Utils::realPath(storage) + "/logs/1.2.3_", 0), 0u) << log;
}

namespace {

// Storage that refuses new files from a given moment on, the way a full
// one does: a small memory file system filled to the last byte where this
// machine lets tests mount one, or a "bundles.ini" that has become a folder,
// which no save can replace, where it does not.
class BrokenStorage
{
public:
    enum Kind
    {
        HistoryIsAFolder,
        FullFileSystem
    };

    BrokenStorage(Kind kind, const std::string& folder) : m_kind(kind), m_folder(folder)
    {
        Utils::makePath(folder);
        if (kind == FullFileSystem)
            m_mounted = ::mount("kelmon-test", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
    }

    ~BrokenStorage()
    {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }

    bool usable() const { return m_kind == HistoryIsAFolder || m_mounted; }

    void breakIt()
    {
        if (m_kind == HistoryIsAFolder) {
            Utils::deleteFile(history());
            Utils::makePath(history());
            return;
        }
        // Fill to the last page.
        std::ofstream filler(filler_path(), std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }

    void mend()
    {
        if (m_kind == HistoryIsAFolder)
            Utils::removePath(history());
        else
            Utils::deleteFile(filler_path());
    }

private:
    std::string history() const { return m_folder + "/bundles.ini"; }
    std::string filler_path() const { return m_folder + "/filler"; }

    Kind m_kind;
    std::string m_folder;
    bool m_mounted = false;
};

} // namespace

// A successful installation that the history file cannot take is not
// forgotten: "install.lock" keeps it, the agent goes on reporting the new
// version across a restart and never installs it again, and the history
// takes it as soon as the storage allows.
TEST_F(UpdaterInstallTest, InstallationSurvivesAHistoryThatCannotBeSaved)
{
    Log::open("kelmon-test", true, false);
    Log::setLevel(Log::Info);
    for (auto kind : {BrokenStorage::HistoryIsAFolder, BrokenStorage::FullFileSystem}) {
        const bool full = kind == BrokenStorage::FullFileSystem;
        SCOPED_TRACE(full ? "full file system" : "history is a folder");
        storage = tempPath(full ? "full/software" : "folder/software");
        BrokenStorage broken(kind, storage);
        if (!broken.usable()) {
            std::cout << "[ SKIPPED  ] no memory file system can be mounted here\n";
            continue;
        }
        installer->installs = 0;
        auto updater = withPending("1.2.3");
        ASSERT_NE(updater->pending(), nullptr);

        broken.breakIt();
        testing::internal::CaptureStderr();
        updater->install();
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(installer->installs, 1);
        EXPECT_TRUE(lastOk);
        EXPECT_NE(output.find("ERROR: Could not record the installation of 1.2.3 in the history"),
                  std::string::npos)
            << output;
        // Nothing left to install, the new version reported, the outcome on disk.
        EXPECT_EQ(updater->pending(), nullptr);
        EXPECT_EQ(installedVersion(updater), "1.2.3");
        EXPECT_TRUE(Utils::fileExists(lockFile()));
        EXPECT_EQ(readFile(lockFile()).rfind("1.2.3,Updated,", 0), 0u) << readFile(lockFile());

        // A restart on the storage as it is: still 1.2.3, and the same offer
        // is neither downloaded nor installed again.
        updater.reset();
        const int downloads = source->downloads;
        updater = withPending("1.2.3");
        EXPECT_EQ(source->downloads, downloads);
        EXPECT_EQ(updater->pending(), nullptr);
        EXPECT_EQ(installedVersion(updater), "1.2.3");
        updater->install();
        EXPECT_EQ(installer->installs, 1);
        EXPECT_TRUE(Utils::fileExists(lockFile()));

        // Room again: the next check puts it in the history for good.
        broken.mend();
        updater->check();
        EXPECT_FALSE(Utils::fileExists(lockFile()));
        EXPECT_EQ(historyEntries(Package::Updated), 1);
        updater.reset();
        updater = start();
        EXPECT_EQ(installedVersion(updater), "1.2.3");
        EXPECT_EQ(updater->pending(), nullptr);
    }
}

namespace {

bool holdsOutcome(const std::string& path, const std::string& version)
{
    return readFile(path).rfind(version + ",Updated,", 0) == 0;
}

} // namespace

// While the history cannot take an installation, "install.lock" is its only
// record: a package downloaded meanwhile waits in memory, a pending package
// dropped meanwhile leaves the file alone, and once the history has the
// installation the file names what is pending, so neither is forgotten at a
// restart.
TEST_F(UpdaterInstallTest, UnrecordedInstallationSharesTheLockFile)
{
    struct Case
    {
        const char* name;
        bool downgrade; // an older package, dropped at its installation; else a newer one, kept
    };
    for (const Case& c : {Case{"newer package downloaded", false}, Case{"older package dropped", true}}) {
        SCOPED_TRACE(c.name);
        storage = tempPath(std::string(c.downgrade ? "dropped" : "kept") + "/software");
        BrokenStorage broken(BrokenStorage::HistoryIsAFolder, storage);
        installer->installs = 0;
        auto updater = withPending("1.2.3");
        broken.breakIt();
        updater->install();
        ASSERT_TRUE(holdsOutcome(lockFile(), "1.2.3")) << readFile(lockFile());

        const std::string version = c.downgrade ? "1.0.0" : "1.3.0";
        auto next = makePackage(version, storage);
        updater->setAllowDowngrade(c.downgrade);
        source->script(Answer::Offer, next, Outcome::Succeed);
        updater->check();
        ASSERT_EQ(updater->pending(), next);
        EXPECT_TRUE(holdsOutcome(lockFile(), "1.2.3")) << readFile(lockFile());
        if (c.downgrade) {
            // Downgrades turned off again: refused and dropped at installation.
            updater->setAllowDowngrade(false);
            updater->install();
            EXPECT_EQ(installer->installs, 1);
            EXPECT_EQ(updater->pending(), nullptr);
            EXPECT_TRUE(holdsOutcome(lockFile(), "1.2.3")) << readFile(lockFile());
            // A restart on the storage as it is still knows the installation.
            updater.reset();
            updater = start();
            EXPECT_EQ(installedVersion(updater), "1.2.3");
        }

        // Room again: the history takes the installation, the file the
        // package, which stays pending and is not fetched again.
        const int downloads = source->downloads;
        broken.mend();
        updater->check();
        EXPECT_EQ(source->downloads, downloads);
        EXPECT_EQ(updater->pending(), c.downgrade ? nullptr : next);
        EXPECT_EQ(historyEntries(Package::Updated), 1);
        if (c.downgrade) {
            EXPECT_FALSE(Utils::fileExists(lockFile()));
        } else {
            EXPECT_EQ(readFile(lockFile()), next->toCSV() + "\n");
        }

        // After a restart: the same state, and the offer is not fetched again.
        updater.reset();
        updater = start();
        updater->check();
        EXPECT_EQ(installedVersion(updater), "1.2.3");
        EXPECT_EQ(source->downloads, downloads);
        if (c.downgrade) {
            EXPECT_EQ(updater->pending(), nullptr);
        } else {
            ASSERT_NE(updater->pending(), nullptr);
            EXPECT_EQ(updater->pending()->version(), version);
        }
    }
}

// An outcome found in "install.lock" at start goes into the history once:
// the history may hold it already when only the removal of the file was
// missed.
TEST_F(UpdaterInstallTest, OutcomeFoundAtStartIsRecordedOnce)
{
    for (bool inHistory : {true, false}) {
        SCOPED_TRACE(inHistory ? "history holds it" : "history lacks it");
        storage = tempPath(std::string(inHistory ? "held" : "lacking") + "/software");
        Utils::makePath(storage);
        auto outcome = makePackage("1.2.3", storage);
        outcome->setStatus(Package::Updated);
        if (inHistory)
            writeFile(storage + "/bundles.ini", outcome->toCSV() + "\n");
        writeFile(lockFile(), outcome->toCSV() + "\n");

        for (int restart = 0; restart < 2; ++restart) {
            SCOPED_TRACE(restart);
            auto updater = start();
            EXPECT_EQ(installedVersion(updater), "1.2.3");
            EXPECT_EQ(updater->pending(), nullptr);
            EXPECT_FALSE(Utils::fileExists(lockFile()));
            EXPECT_EQ(historyEntries(Package::Updated), 1);
        }
    }
}

// "install.lock" naming an installation that the history records already
// (a stop between saving the history and removing the file) is reported as
// it ended, since that run may have been stopped before it said so, and is
// not recorded again; the reboot it asks for is put on record. An entry of
// the same second as the file's line is this installation too. One the
// history lacks is recorded interrupted once.
TEST_F(UpdaterInstallTest, InstallationFoundInTheHistoryIsReportedNotInterrupted)
{
    struct Case
    {
        const char* name;
        const char* historyDate; // the entry's install date; none: the history lacks it
        Package::Status entry;
    };
    const Case cases[] = {
        {"history lacks it", nullptr, Package::Updated},
        {"success two seconds later", "2024-05-01 14:03:11", Package::Updated},
        {"success in the same second", "2024-05-01 14:03:09", Package::Updated},
        {"failure in the same second", "2024-05-01 14:03:09", Package::Failed},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage = tempPath("found" + std::to_string(n++) + "/software");
        Utils::makePath(storage);
        auto running = makePackage("1.2.3", storage);
        running->setStatus(Package::Updating);
        running->setInstallDate(DateTime::fromString("2024-05-01 14:03:09", "%Y-%m-%d %H:%M:%S"));
        writeFile(lockFile(), running->toCSV() + "\n");
        const bool inHistory = c.historyDate != nullptr;
        if (inHistory) {
            // The installer stamped it again when it started.
            auto done = std::make_shared<Package>(*running);
            done->setStatus(c.entry);
            done->setInstallDate(DateTime::fromString(c.historyDate, "%Y-%m-%d %H:%M:%S"));
            writeFile(storage + "/bundles.ini", done->toCSV() + "\n");
        }
        std::vector<std::pair<bool, std::string>> reported;
        auto updater = std::make_unique<Updater>("Software");
        updater->setStoragePath(storage);
        updater->setRebootAfterUpdate(true);
        updater->updateComplete.connect([&reported](std::shared_ptr<Package>, bool ok, const std::string& message) {
            reported.emplace_back(ok, message);
        });
        updater->init();

        EXPECT_FALSE(Utils::fileExists(lockFile()));
        ASSERT_EQ(reported.size(), 1u);
        const bool success = inHistory && c.entry == Package::Updated;
        EXPECT_EQ(reported[0].first, success);
        EXPECT_EQ(reported[0].second, !inHistory ? "Installation interrupted"
                                      : success ? "Success"
                                                : "Installation failed");
        EXPECT_EQ(historyEntries(Package::Failed), success ? 0 : 1);
        EXPECT_EQ(installedVersion(updater), success ? "1.2.3" : "(none)");
        EXPECT_EQ(Utils::fileExists(storage + "/reboot.due"), success);
    }
}

namespace {

// A package of the version whose installation a stopped run of the agent
// left recorded as under way in "install.lock", its file in the storage.
std::shared_ptr<Package> leaveInstalling(const std::string& storage, const std::string& version)
{
    Utils::makePath(storage);
    auto running = makePackage(version, storage);
    writeFile(running->filepath(), "package " + version);
    running->setStatus(Package::Updating);
    running->setInstallDate(DateTime::currentDateTime());
    writeFile(storage + "/install.lock", running->toCSV() + "\n");
    return running;
}

} // namespace

// The exit status that the script's wrapper left beside "install.lock"
// decides the outcome of an installation the agent did not see end (killed
// after the script's end, or before it while the script ran on); only a
// script that left no status, or one the agent cannot trust, was cut short.
// The outcome is reported as any other, to the listeners and sources of the
// start and to the first source added after it (the server's, whose link
// comes later).
TEST_F(UpdaterInstallTest, ExitStatusLeftByTheScriptDecidesTheOutcomeFoundAtStart)
{
    struct Case
    {
        const char* name;
        const char* status; // the status file's content; none: no file
        mode_t mode;
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {"ended well", "0\n", 0600, true, "Success"},
        {"ended with status 3", "3\n", 0600, false, "Could not install"},
        {"no status", nullptr, 0600, false, "Installation interrupted"},
        {"status other users may write", "0\n", 0666, false, "Installation interrupted"},
        {"status that does not parse", "0x\n", 0600, false, "Installation interrupted"},
        {"status out of range", "256\n", 0600, false, "Installation interrupted"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage = tempPath("status" + std::to_string(n++) + "/software");
        leaveInstalling(storage, "1.2.3");
        const std::string status = storage + "/install.status";
        if (c.status) {
            writeFile(status, c.status);
            ASSERT_EQ(0, ::chmod(status.c_str(), c.mode));
        }
        std::vector<std::string> reported;
        auto updater = std::make_unique<Updater>("Software");
        updater->setStoragePath(storage);
        updater->addSource(source);
        updater->updateComplete.connect(
            [&reported](std::shared_ptr<Package> package, bool ok, const std::string& message) {
                reported.push_back(package->version() + (ok ? " ok " : " failed ") + message);
            });
        source->pendingAfterUpdate = makePackage("0.0.1", storage);
        updater->init();

        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0], std::string("1.2.3 ") + (c.ok ? "ok " : "failed ") + c.message);
        EXPECT_EQ(installedVersion(updater), c.ok ? "1.2.3" : "(none)");
        EXPECT_EQ(historyEntries(c.ok ? Package::Updated : Package::Failed), 1);
        EXPECT_FALSE(Utils::fileExists(status));
        // Only an installation cut short stays pending, held.
        const bool held = std::string(c.message) == "Installation interrupted";
        EXPECT_EQ(updater->pending() != nullptr, held);
        EXPECT_EQ(Utils::fileExists(lockFile()), held);
        EXPECT_EQ(source->pendingAfterUpdate, updater->pending());

        // The first source added after the start is told too, once.
        auto later = std::make_shared<ScriptedSource>("Later");
        later->pendingAfterUpdate = makePackage("0.0.1", storage);
        updater->addSource(later);
        EXPECT_EQ(later->pendingAfterUpdate, updater->pending());
        auto third = std::make_shared<ScriptedSource>("Third");
        third->pendingAfterUpdate = makePackage("0.0.1", storage);
        updater->addSource(third);
        EXPECT_NE(third->pendingAfterUpdate, nullptr);
    }
}

// An installation cut short stays pending, held for an install request,
// across any number of restarts: "install.lock" keeps it held until a
// request installs it or a newer package takes its place.
TEST_F(UpdaterInstallTest, InterruptedInstallationStaysHeldUntilAsked)
{
    for (bool request : {true, false}) {
        SCOPED_TRACE(request ? "asked for" : "a newer package");
        storage = tempPath(std::string(request ? "asked" : "newer") + "/software");
        leaveInstalling(storage, "1.2.3");
        installer->installs = 0;
        for (int restart = 0; restart < 3; ++restart) {
            SCOPED_TRACE(restart);
            auto updater = start();
            updater->setInstaller(installer);
            ASSERT_NE(updater->pending(), nullptr);
            EXPECT_EQ(updater->pending()->version(), "1.2.3");
            EXPECT_EQ(readFile(lockFile()), updater->pending()->toCSV() + "\nheld\n");
            updater->install();
            EXPECT_EQ(installer->installs, 0);
            EXPECT_EQ(historyEntries(Package::Failed), 1);
        }
        auto updater = start();
        updater->setInstaller(installer);
        if (request) {
            updater->install(true);
            EXPECT_EQ(installer->installs, 1);
            EXPECT_EQ(installedVersion(updater), "1.2.3");
        } else {
            auto next = makePackage("1.3.0", storage);
            source->script(Answer::Offer, next, Outcome::Succeed);
            updater->check();
            ASSERT_EQ(updater->pending(), next);
            EXPECT_EQ(readFile(lockFile()), next->toCSV() + "\n");
            updater->install();
            EXPECT_EQ(installer->installs, 1);
            EXPECT_EQ(installedVersion(updater), "1.3.0");
        }
        EXPECT_FALSE(Utils::fileExists(lockFile()));
    }
}

// A held outcome in "install.lock" (a stop between writing it and the
// history's save, or a history that could not be saved) is recorded once and
// leaves the package held.
TEST_F(UpdaterInstallTest, HeldOutcomeFoundAtStartLeavesThePackageHeld)
{
    for (bool inHistory : {false, true}) {
        SCOPED_TRACE(inHistory ? "history holds it" : "history lacks it");
        storage = tempPath(std::string(inHistory ? "holds" : "lacks") + "/software");
        auto failed = leaveInstalling(storage, "1.2.3");
        failed->setStatus(Package::Failed);
        writeFile(lockFile(), failed->toCSV() + "\nheld\n");
        if (inHistory)
            writeFile(storage + "/bundles.ini", failed->toCSV() + "\n");
        for (int restart = 0; restart < 2; ++restart) {
            auto updater = start();
            updater->setInstaller(installer);
            ASSERT_NE(updater->pending(), nullptr);
            EXPECT_EQ(readFile(lockFile()), updater->pending()->toCSV() + "\nheld\n");
            EXPECT_EQ(historyEntries(Package::Failed), 1);
            updater->install();
            EXPECT_EQ(installer->installs, 0);
        }
    }
}

namespace {

Updater* observed = nullptr;
std::string observedStorage;
bool acceptedWhileSettling = false;
int installsWhileSettling = -1;
bool rebootOnRecord = false;
std::shared_ptr<ScriptedInstaller> observedInstaller;

} // namespace

// In the moment after an installation has ended and before its outcome is
// handled, the package still looks pending: a request must find it being
// installed (which the manager refuses), and an installation asked for then
// must not run the same package again. The reboot the installation asks for
// is on record before the pending record goes: a stop in between must not
// lose it.
TEST_F(UpdaterInstallTest, EndOfAnInstallationStepByStep)
{
    auto updater = withPending("1.2.3");
    updater->setRebootAfterUpdate(true);
    observed = updater.get();
    observedStorage = storage;
    observedInstaller = installer;
    Updater::outcomeHook = [](Updater::OutcomeStep step) {
        if (step == Updater::OutcomeStep::Ended) {
            if (installsWhileSettling >= 0)
                return;
            // What the manager accepts an install request on.
            acceptedWhileSettling = observed->pending() != nullptr && !observed->installing();
            installsWhileSettling = 0;
            observed->install(true);
            installsWhileSettling = observedInstaller->installs;
        } else if (!rebootOnRecord) {
            rebootOnRecord = Utils::fileExists(observedStorage + "/install.lock") &&
                             readFile(observedStorage + "/reboot.due").rfind("software 1.2.3\n", 0) == 0;
        }
    };
    updater->install(true);
    Updater::outcomeHook = nullptr;
    observed = nullptr;
    observedInstaller.reset();

    EXPECT_FALSE(acceptedWhileSettling);
    EXPECT_EQ(installsWhileSettling, 1);
    EXPECT_TRUE(rebootOnRecord);
    EXPECT_EQ(installer->installs, 1);
    EXPECT_FALSE(updater->installing());
    EXPECT_EQ(updater->pending(), nullptr);
    EXPECT_FALSE(Utils::fileExists(lockFile()));
}

// A package whose download ends during an installation that the history
// cannot take waits in memory while "install.lock" keeps the outcome, and
// takes the file once the history has the outcome: it is neither lost nor
// fetched again.
TEST_F(UpdaterInstallTest, DownloadDuringAnUnrecordedInstallationIsKept)
{
    BrokenStorage broken(BrokenStorage::HistoryIsAFolder, storage);
    auto updater = withPending("1.0.0");
    auto next = makePackage("1.1.0", storage);
    installer->during = [&] {
        broken.breakIt();
        source->script(Answer::Offer, next, Outcome::Succeed);
        source->check();
    };
    updater->install();
    installer->during = nullptr;
    EXPECT_EQ(updater->pending(), next);
    EXPECT_TRUE(holdsOutcome(lockFile(), "1.0.0")) << readFile(lockFile());

    const int downloads = source->downloads;
    broken.mend();
    updater->check();
    EXPECT_EQ(source->downloads, downloads);
    EXPECT_EQ(updater->pending(), next);
    EXPECT_EQ(readFile(lockFile()), next->toCSV() + "\n");
    EXPECT_EQ(installedVersion(updater), "1.0.0");
    updater->install();
    EXPECT_EQ(installedVersion(updater), "1.1.0");
}

// A lock held on "install.run" counts as the installation still running
// only when the file is the one made for that installation (its line names
// it) and no other user could have written it: a lock that a program left
// by an earlier script holds, or any other, is not waited for. The one that
// counts is waited for until it is let go, and the installation is then
// recorded as its status says.
TEST_F(UpdaterInstallTest, RunLockCountsOnlyForItsOwnInstallation)
{
    struct Case
    {
        const char* name;
        const char* version; // in the run lock's line
        mode_t mode;
        bool waited;
    };
    const Case cases[] = {
        {"its own run lock", "1.2.3", 0600, true},
        {"another installation's run lock", "1.2.2", 0600, false},
        {"a run lock other users may write", "1.2.3", 0666, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage = tempPath("run" + std::to_string(n++) + "/software");
        auto running = leaveInstalling(storage, "1.2.3");
        const std::string runLock = storage + "/install.run";
        writeFile(runLock, std::string("software ") + c.version + " " +
                               running->installDate().toString("%Y-%m-%d %H:%M:%S") + "\n");
        ASSERT_EQ(0, ::chmod(runLock.c_str(), c.mode));
        const int held = ::open(runLock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(0, ::flock(held, LOCK_EX | LOCK_NB));

        auto updater = start();
        EXPECT_EQ(updater->installing(), c.waited);
        EXPECT_EQ(historyEntries(Package::Failed), c.waited ? 0 : 1);
        if (c.waited) {
            // The script ends well: its status, then the lock let go.
            writeFile(storage + "/install.status", "0\n");
            ASSERT_EQ(0, ::chmod((storage + "/install.status").c_str(), 0600));
            ::close(held);
            // Being installed until the outcome is fully handled.
            EXPECT_TRUE(waitFor([&] { return !updater->installing(); }, std::chrono::seconds(20)));
            EXPECT_EQ(installedVersion(updater), "1.2.3");
            EXPECT_FALSE(Utils::fileExists(runLock));
        } else {
            ::close(held);
        }
    }
}

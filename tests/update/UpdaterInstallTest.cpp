#include "update/History.h"
#include "update/Updater.h"

#include "TestSupport.h"
#include "UpdaterDoubles.h"
#include "Utils.h"

#include <gtest/gtest.h>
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

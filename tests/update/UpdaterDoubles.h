#pragma once

// Source and installer stand-ins for the updater's tests: they answer, hold
// or fail as the test scripts them, and never touch anything outside the
// test's temp folder.

#include "DateTime.h"
#include "TestSupport.h"
#include "update/Installer.h"
#include "update/Package.h"
#include "update/Source.h"
#include "update/Updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace updatertest {

// A valid package of the version whose file lies in folder.
inline std::shared_ptr<Update::Package> makePackage(const std::string& version, const std::string& folder,
                                                    Update::Package::Type type = Update::Package::Software)
{
    auto package = std::make_shared<Update::Package>();
    package->fromCSV(version + ",Pending,Release " + version + ",2024-05-01 14:03:09,1970-01-01 00:00:00,MD5,abc123," +
                     folder + "/" + version + "_pkg.zip," + Update::Package::typeToString(type) + ",10,");
    return package;
}

class ScriptedSource : public Update::Source
{
public:
    enum class Answer
    {
        Offer,   // reports the offered package as available
        Nothing, // reports no update
        Silent   // never answers
    };
    enum class Outcome
    {
        Succeed, // writes the package file and reports success at once
        Fail,    // reports failure at once
        Hold     // reports nothing until finishHeld()
    };

    explicit ScriptedSource(const std::string& name = "Scripted") : Update::Source(name) {}

    void check() override
    {
        ++checks;
        Answer mode;
        std::shared_ptr<Update::Package> package;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            mode = answer;
            package = offer;
        }
        if (mode == Answer::Silent)
            return;
        checkComplete.emit(this, package, mode == Answer::Offer && package != nullptr,
                           mode == Answer::Offer ? "Update available" : "No update");
    }

    void download(std::shared_ptr<Update::Package> package) override
    {
        ++downloads;
        Outcome mode;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            mode = outcome;
            held = package;
        }
        if (mode != Outcome::Hold)
            finish(package, mode == Outcome::Succeed);
    }

    void notifyDownloadStarted(std::shared_ptr<Update::Package>, std::shared_ptr<Update::Package>) override
    {
        if (startDelay.count() > 0)
            std::this_thread::sleep_for(startDelay);
    }

    void notifyUpdateFinished(std::shared_ptr<Update::Package>, std::shared_ptr<Update::Package> target,
                              bool) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pendingAfterUpdate = target;
    }

    void finish(const std::shared_ptr<Update::Package>& package, bool ok)
    {
        if (ok && package)
            testsupport::writeFile(package->filepath(), "package " + package->version());
        downloadComplete.emit(this, package, ok, ok ? "Downloaded" : "Broken transfer");
    }

    void finishHeld(bool ok) { finish(heldPackage(), ok); }

    std::shared_ptr<Update::Package> heldPackage()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return held;
    }

    void script(Answer newAnswer, std::shared_ptr<Update::Package> newOffer, Outcome newOutcome)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        answer = newAnswer;
        offer = std::move(newOffer);
        outcome = newOutcome;
    }

    std::atomic<int> checks{0};
    std::atomic<int> downloads{0};
    // Widens the gap between a result's arrival and the download's start.
    std::chrono::milliseconds startDelay{0};
    std::shared_ptr<Update::Package> pendingAfterUpdate;

private:
    std::mutex m_mutex;
    Answer answer = Answer::Nothing;
    Outcome outcome = Outcome::Succeed;
    std::shared_ptr<Update::Package> offer;
    std::shared_ptr<Update::Package> held;
};

class ScriptedInstaller : public Update::Installer
{
public:
    ScriptedInstaller() : Update::Installer("Update::Installer") {}

    void install(std::shared_ptr<Update::Package> package, const std::string& stagePath) override
    {
        ++installs;
        stage = stagePath;
        package->setStatus(Update::Package::Updating);
        package->setInstallDate(DateTime::currentDateTime());
        progress.emit(package, 10, "Verifying");
        if (during)
            during();
        const std::string log = logPath();
        if (!log.empty())
            testsupport::writeFile(log, "installing " + package->version() + "\n");
        package->setStatus(succeed ? Update::Package::Updated : Update::Package::Failed);
        finished.emit(package, succeed, succeed ? "Success" : "Could not install (status 3)");
    }

    bool succeed = true;
    // Runs in the middle of the installation.
    std::function<void()> during;
    int installs = 0;
    std::string stage;
};

// An updater on a temp storage folder with one scripted source.
class UpdaterFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        storage = testsupport::tempPath("storage/software");
        source = std::make_shared<ScriptedSource>("First");
    }

    // An updater on the test's storage folder with the scripted source,
    // initialised; counts its updateAvailable emissions.
    std::unique_ptr<Update::Updater> start(const std::string& folder)
    {
        auto updater = std::make_unique<Update::Updater>("Software");
        updater->setStoragePath(folder);
        updater->setStagePath(testsupport::tempPath("stage/software"));
        updater->addSource(source);
        updater->updateAvailable.connect([this](std::shared_ptr<Update::Package>) { ++available; });
        updater->init();
        return updater;
    }

    std::unique_ptr<Update::Updater> start() { return start(storage); }

    std::string lockFile() const { return storage + "/install.lock"; }

    std::string storage;
    std::shared_ptr<ScriptedSource> source;
    std::atomic<int> available{0};
};

} // namespace updatertest

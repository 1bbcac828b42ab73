#pragma once

#include "Config.h"
#include "Timer.h"
#include "Transfer.h"
#include "update/Source.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace Update {
namespace Sources {

// Software packages from one folder of an FTP server. A check lists the
// folder and announces the first "*.sys" file as a package built from its
// name (major.minor.patch_md5.sys); a download fetches it into the
// "software" folder of the update storage, resuming a partial file, and
// verifies its MD5 checksum. With both ftpUrl and ftpIntervalSec set, checks
// also run by themselves on checkTimer.
//
// One check or one download runs at a time; the other is refused at once
// with "Another operation is in progress". The lock is released before a
// result is announced, because the updater starts the download from its
// checkComplete slot and that download must find the source free.
class FTP : public Update::Source
{
public:
    explicit FTP(vorn::Config& config);
    // Stops the periodic check and waits for running checks and downloads
    // (each bounded by the transfer time limits) before the members go.
    ~FTP() override;

    // Runs checkServer on a new thread; the result is one checkComplete.
    void check() override;
    // Runs the download on a new thread; the result is one downloadComplete
    // for this package, after any number of downloadProgress.
    void download(std::shared_ptr<Package> package) override;

    // Applies the update section: the periodic check and the transfer mode.
    void init(vorn::Config::UpdateSettings settings);
    // One check, on the caller's thread.
    void checkServer();

    // "auto", "passive" or "active": the configured mode, or the one an
    // operation detected since the last init.
    std::string ftpMode() const;

    // The package a listing name stands for, stored in the "software"
    // folder of the update storage. A name that is not a plain file name
    // (a path, shell syntax, a leading "-") never reaches a path: it gives an
    // empty, invalid package.
    std::shared_ptr<Package> packageFor(const std::string& name, uint64_t size) const;

private:
    struct Activity;

    // Runs work; exceptions are logged, never passed on.
    void runGuarded(const std::function<void()>& work);
    // Runs work counted as a running operation; false (nothing run) once the
    // source is being destroyed.
    bool runTracked(const std::function<void()>& work);
    // Starts work on a new detached thread counted as a running operation;
    // false when no thread could be started.
    bool startTracked(std::function<void()> work);

    // The mode for one operation: "auto" is resolved by detection, and the
    // detected mode is kept unless the update section changed meanwhile.
    std::string operationMode();
    std::string detectFtpMode() const;
    std::list<std::string> listFiles(const std::string& mode) const;
    uint64_t remoteFileSize(const std::string& name, const std::string& mode) const;
    bool downloadPackage(std::shared_ptr<Package> package);
    // The steps of a download under the operation lock; the message for
    // downloadComplete goes to message.
    bool fetchPackage(const std::shared_ptr<Package>& package, std::string& message);
    bool downloadFile(std::shared_ptr<Package> package, const std::string& localPath, const std::string& mode);
    void reportProgress(const std::shared_ptr<Package>& package, Transfer::Size done, Transfer::Size total);

    vorn::Config& m_config;
    int m_configSlot = 0;
    // One check or download at a time; another gives up at once.
    std::atomic<bool> m_operationBusy{false};
    // Touched only by the download that holds m_operationBusy.
    int m_lastPercent = 0;

    mutable std::mutex m_modeMutex;
    std::string m_ftpMode;
    // Counts init calls, so that a detection that ends after a change of
    // the update section does not overwrite the new mode.
    uint64_t m_modeGeneration = 0;

    std::atomic<bool> m_stopping{false};
    // Shared with the operation threads, which end their count through it.
    std::shared_ptr<Activity> m_activity;

public:
    // Periodic checks; declared last so that it is destroyed first, while
    // everything its slot uses still exists.
    Timer checkTimer;
};

} // namespace Sources
} // namespace Update

#pragma once

#include "DateTime.h"
#include "Logger.h"
#include "Signal.h"
#include "Timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Update {

class History;
class Installer;
class Package;
class Source;

// Manages the updates of one package type ("Software" or "Firmware"): asks
// its sources for packages, decides what to download, keeps the downloaded
// package pending (in memory and in "install.lock" of the storage folder,
// which names it as installing while its installation runs),
// retries failed downloads on a timer and hands the pending package to the
// installer on request.
//
// Only one download runs at a time (the operation lock). It is taken on the
// thread that reports a check result and released on the thread that reports
// the end of that download, and the updater acts only on the end of the
// download it started: a stray or late downloadComplete of any source changes
// nothing.
class Updater : public Oskel::Core::Logger
{
public:
    // How long check() waits for a source's answer, and for a download that
    // the answer started, when nobody set other limits.
    static constexpr int DefaultCheckWaitMs = 60 * 1000;
    static constexpr int DefaultDownloadWaitMs = 10 * 60 * 1000;

    explicit Updater(const std::string& name);
    // Stops the retry timer and removes the slots this updater connected to
    // its sources and installer.
    ~Updater() override;

    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // A package has become the pending update (after a download, or found in
    // "install.lock" by init).
    Signal<std::shared_ptr<Package>> updateAvailable;
    // Progress of a download or an installation: package, percent, text.
    Signal<std::shared_ptr<Package>, int, const std::string&> updateProgress;
    // An installation has ended: package, success, message. Its outcome is
    // in the history by then, and the reboot it asks for on record; the
    // pending update file goes once the listeners have been told.
    Signal<std::shared_ptr<Package>, bool, const std::string&> updateComplete;

    const std::string& name() const { return m_name; }

    void setStoragePath(const std::string& path);
    void setStagePath(const std::string& path);
    void setAllowDowngrade(bool allow);
    // Whether every successful installation asks for a reboot, beside the
    // packages that ask for one themselves.
    void setRebootAfterUpdate(bool reboot);
    // Retry interval in minutes (0: no retries, no interval throttle) and the
    // most failed downloads before downloads stop (0: no limit). A running
    // retry timer restarts with the new interval, or stops for 0.
    void setDownloadLimit(int intervalMin, int maxRetries);
    // Bounds of the two waits of check(), in milliseconds.
    void setWaitLimits(int checkMs, int downloadMs);

    void setInstaller(std::shared_ptr<Installer> installer);
    // A source added after init() is told the outcome of an installation
    // that init() found, as the sources of that time were.
    void addSource(std::shared_ptr<Source> source);
    void removeSource(std::shared_ptr<Source> source);

    // Prepares the storage folder, loads the history and the pending update.
    void init();
    // Asks every source in turn and waits (bounded) for its answer, and for
    // a download that this answer started. Slow: not for the manager's thread.
    void check();
    // Ends the waits of a running check() at once, and of every later one:
    // the thread that runs checks is to stop.
    void cancelWaits();
    // Installs the pending update on the calling thread. requested: asked
    // for by someone, rather than due on its own.
    void install(bool requested = false);

    std::shared_ptr<Package> pending() const;
    // An installation is under way: one this agent runs, or one whose
    // script outlived an earlier run of the agent and still runs.
    bool installing() const;
    // The installed package: the latest history entry with status Updated.
    std::shared_ptr<Package> current() const;
    // A download of this updater is running.
    bool downloading() const;

    // A successful installation of the package is to be followed by a
    // reboot: the package asks for it or every installation does.
    bool rebootWanted(const std::shared_ptr<Package>& package) const;
    // "reboot.due": a reboot decided after one of this updater's
    // installations, kept until the reboot command has run, so that a stop
    // in the delay before it does not lose it. False when it could not be
    // written.
    bool recordReboot(const std::shared_ptr<Package>& package);
    // The kind and version of the installation the recorded decision
    // followed; empty for none.
    std::string recordedReboot();
    void clearReboot();

    // The steps of an installation's end at which tests hold the updater.
    enum class OutcomeStep
    {
        Ended,     // the installation has ended; its outcome is not handled yet
        Recorded,  // the outcome is on record, and the reboot it asks for
        Reporting, // the outcome is about to be reported; the pending record goes after
        Told       // the sources are told; the listeners are about to be
    };
    // Called (when set) at each step on the thread that handles the outcome.
    static std::atomic<void (*)(OutcomeStep)> outcomeHook;

    static int compareVersions(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b);

    // "logs/<version>_<time>_install.log" under the storage folder; empty for
    // an empty pointer or a version that is not fit for a file name.
    std::string getInstallLogFile(std::shared_ptr<Package> package);

private:
    struct FailedDownload
    {
        DateTime time;
        // The throttle measures the age on the monotonic clock: the agent
        // sets the system clock itself.
        std::chrono::steady_clock::time_point monotonic;
        std::shared_ptr<Package> package;
    };

    struct SourceEntry
    {
        std::shared_ptr<Source> source;
        int checkSlot;
        int progressSlot;
        int completeSlot;
    };

    // The one download this updater waits for.
    struct ActiveDownload
    {
        uint64_t serial = 0;
        Source* source = nullptr;
        std::shared_ptr<Package> package;
    };

    std::string rebootFilePath() const;
    void initHistory();
    void loadPendingUpdate();
    bool savePendingUpdate();
    void deletePendingUpdate();
    // Drops the pending update only while it is still this package: a
    // download may have made another one pending in the meantime.
    void dropPendingUpdate(const std::shared_ptr<Package>& package);
    void removePendingUpdate();
    // An installation's outcome that the history file could not take is kept
    // in "install.lock" until it can: keepOutcome writes it there,
    // recordOutcome saves the history again and then lets the file go, and
    // takeOutcome deals with one found there at start (held: its package is
    // to stay pending, held, once it is recorded).
    void keepOutcome(const std::shared_ptr<Package>& package);
    // Writes the package's line to "install.lock", in place when no new file
    // can be made beside it; false when it could not.
    bool writeLockFile(const std::shared_ptr<Package>& package);
    // What "install.lock" holds for the package: its line, and "held" on a
    // line of its own while its installation is held until asked for.
    std::string lockFileText(const std::shared_ptr<Package>& package) const;
    bool recordOutcome();
    void takeOutcome(const std::shared_ptr<Package>& package, bool held);
    // A package "install.lock" names as installing: its installation is on
    // record already, or its script left its exit status, or still runs, or
    // was cut short. One cut short is recorded as failed and kept pending,
    // held for an install request (on disk too).
    void takeUnfinished(const std::shared_ptr<Package>& package);
    // The history holds this installation already (only the removal of
    // "install.lock" was missed): that entry, else none.
    std::shared_ptr<Package> recordedEntry(const std::shared_ptr<Package>& package);
    // Records the outcome (unless record is false: the history holds it),
    // puts the reboot it asks for on record, lets the pending record go and
    // tells the sources and the listeners.
    void settleOutcome(std::shared_ptr<Package> package, bool ok, const std::string& message, bool record);
    // "install.run": the lock tool holds a lock on it for as long as the
    // install script runs, whether or not the agent still does. Made new for
    // each installation, with a line naming it, so that no lock on an earlier
    // file, nor on a file of another installation, counts.
    std::string runLockPath() const;
    // "install.status": the exit status of the last script, written when it
    // ended.
    std::string statusFilePath() const;
    bool installerRunning(const std::shared_ptr<Package>& package);
    // The exit status the script of the installation under way left, or -1
    // for none.
    int scriptStatus();
    // Removes what the script of an installation left beside the pending
    // update file; false when an old status could not be removed.
    bool clearRunFiles();
    // Records the installation an earlier run of the agent left running,
    // once its script has ended.
    void settleLeftRunning();
    // The package's file is there and one of this updater's own; else the
    // pending update file goes.
    bool isOwnFile(const std::shared_ptr<Package>& package, bool dropIfNot = true);
    bool checkVersion(const std::shared_ptr<Package>& remote, const std::shared_ptr<Package>& current,
                      const std::shared_ptr<Package>& pending);
    // The source's answer to the check just asked, within waitMs; false
    // also when cancelWaits() was called.
    bool waitForAnswer(Source& source, int waitMs);
    void retryDownload();
    void installPendingUpdate(bool requested);
    std::string lockFilePath() const;

    void onCheckComplete(Source* source, std::shared_ptr<Package> package, bool available,
                         const std::string& message);
    void onDownloadProgress(Source* source, std::shared_ptr<Package> package, int percent,
                            const std::string& text);
    void onDownloadComplete(Source* source, std::shared_ptr<Package> package, bool ok,
                            const std::string& message);
    void onInstallProgress(std::shared_ptr<Package> package, int percent, const std::string& stage);
    void onInstallComplete(std::shared_ptr<Package> package, bool ok, const std::string& message);

    void handleCheckResult(Source* source, const std::shared_ptr<Package>& package);
    bool passesThrottle();
    void startDownload(Source* source, const std::shared_ptr<Package>& package);
    void finishDownload(const ActiveDownload& download, bool ok, const std::string& message);
    // Removes the files the agent will never use: the parts of failed
    // downloads that no later download resumes, and the file of a pending
    // package that a newer one replaced (superseded, may be empty). A file
    // that the pending update, the installation under way, an outcome still
    // kept or `keep` names stays. With the operation lock held.
    void removeUnusedFiles(const std::shared_ptr<Package>& keep, const std::shared_ptr<Package>& superseded);
    // Test and take in one step, so two results arriving together cannot
    // both start a download.
    bool takeOperationLock();
    void releaseOperationLock();

    std::vector<std::shared_ptr<Source>> sources() const;
    void disconnectSource(const SourceEntry& entry);
    void disconnectInstaller(const std::shared_ptr<Installer>& installer, int progressSlot, int finishedSlot);

    const std::string m_name;

    // Guards every member below; never held while a source, the installer
    // or a signal is called.
    mutable std::mutex m_mutex;
    std::condition_variable m_downloadEnded;
    std::string m_storagePath;
    std::string m_stagePath;
    std::shared_ptr<Package> m_pending;
    // An installation outcome that "bundles.ini" does not hold yet (the
    // history in memory does); "install.lock" holds it meanwhile.
    std::shared_ptr<Package> m_unrecorded;
    // The pending update whose installation was cut short; installed only
    // on request. "install.lock" marks it held too.
    std::shared_ptr<Package> m_held;
    // Outcomes init() found and told the sources of that time; the next
    // source added is told them too (the server's link comes later).
    struct Untold
    {
        std::shared_ptr<Package> package;
        std::shared_ptr<Package> pending;
        bool ok;
    };
    std::vector<Untold> m_untold;
    bool m_starting = false;
    bool m_rebootAfterUpdate = false;
    // The installation under way; "install.lock" names it until its outcome
    // is recorded, whatever is downloaded meanwhile.
    std::shared_ptr<Package> m_installing;
    // From the start of an installation until its outcome is fully handled.
    bool m_settling = false;
    // Ends the settling when it goes.
    struct Settling
    {
        Updater& updater;
        ~Settling();
    };
    // m_installing was found running at start, started by an earlier run.
    bool m_leftRunning = false;
    std::shared_ptr<History> m_history;
    std::shared_ptr<Installer> m_installer;
    int m_installerProgressSlot = 0;
    int m_installerFinishedSlot = 0;
    std::vector<SourceEntry> m_sources;
    bool m_operationLock = false;
    ActiveDownload m_active;
    uint64_t m_lastSerial = 0;
    bool m_allowDowngrade = false;
    int m_downloadInterval = 0;
    int m_downloadRetries = 0;
    int m_checkWaitMs = DefaultCheckWaitMs;
    int m_downloadWaitMs = DefaultDownloadWaitMs;
    bool m_cancelled = false;
    std::vector<FailedDownload> m_failedDownloads;

public:
    // Single shot; its timeout checks every source again after a failed
    // download. Declared last so that it goes first, before anything its
    // thread uses.
    Timer retryTimer;
    // Periodic while an installation left running by an earlier run of the
    // agent is still running.
    Timer leftRunningTimer;
};

} // namespace Update

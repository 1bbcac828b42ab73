#include "update/Updater.h"

#include "String.h"
#include "SystemPaths.h"
#include "Utils.h"
#include "update/History.h"
#include "update/Installer.h"
#include "update/Package.h"
#include "update/PackageCheck.h"
#include "update/PackageList.h"
#include "update/Source.h"
#include "update/Versions.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <exception>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Update {

namespace {

const char* const LockFileName = "install.lock";
const char* const InterruptedMessage = "Installation interrupted";
const char* const HistoryFileName = "bundles.ini";
const char* const RunLockName = "install.run";
const char* const RebootFileName = "reboot.due";
const char* const StatusFileName = "install.status";
// The line after a package's in the pending update file that holds it until
// an install request.
const char* const HeldMark = "held";
// How often an installation left running by an earlier run is looked at.
constexpr int LeftRunningPollMs = 2000;

// Minutes as timer milliseconds, kept inside what the timer takes.
int minutesToMs(int minutes)
{
    const long long ms = static_cast<long long>(std::max(minutes, 0)) * 60000LL;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// The same package as the one a download was started for: sources report
// the package they were handed, but one may have rebuilt it.
bool samePackage(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b)
{
    if (a == b)
        return true;
    return a && b && a->type() == b->type() && a->version() == b->version() && a->filename() == b->filename();
}

// An installation's outcome rather than an update waiting for one: only
// such a package is written to the pending update file with these states.
bool isOutcome(const std::shared_ptr<Package>& package)
{
    const Package::Status status = package->status();
    return status == Package::Updated || status == Package::Failed;
}

// The last resort for the pending update file when no new file can be made
// beside it (a full storage): the few bytes go over the old ones, whose
// blocks the cut has just freed. A cut in the middle can tear the line, which
// is then read as no pending update, never as a wrong one.
bool overwrite(const std::string& path, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == data.size() && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Removes the file where it is; true when nothing stands there afterwards.
bool removeIfThere(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// What "install.run" says of the installation it was made for: the type,
// the version and the time recorded in "install.lock" (not its line, which
// may carry a link's credentials).
std::string runMarker(const Package& package)
{
    return package.typeStr() + " " + package.version() + " " +
           package.installDate().toString("%Y-%m-%d %H:%M:%S") + "\n";
}

// The message of an outcome found on record at start: what ended it is
// known only for one that was cut short (held) or that succeeded.
std::string foundMessage(bool ok, bool interrupted)
{
    return ok ? "Success" : interrupted ? InterruptedMessage : "Installation failed";
}

} // namespace

std::atomic<void (*)(Updater::OutcomeStep)> Updater::outcomeHook{nullptr};

Updater::Settling::~Settling()
{
    std::lock_guard<std::mutex> lock(updater.m_mutex);
    updater.m_settling = false;
}

Updater::Updater(const std::string& name)
    : Oskel::Core::Logger("Update::" + name), m_name(name), retryTimer(Timer::SingleShot),
      leftRunningTimer(Timer::Periodic)
{
    retryTimer.timeout.connect([this] { retryDownload(); });
    leftRunningTimer.timeout.connect([this] {
        try {
            settleLeftRunning();
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Installation left running not settled : %s", e.what());
        }
    });
}

Updater::~Updater()
{
    leftRunningTimer.stop();
    retryTimer.stop();
    std::vector<SourceEntry> entries;
    std::shared_ptr<Installer> installer;
    int progressSlot = 0;
    int finishedSlot = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries.swap(m_sources);
        installer = m_installer;
        progressSlot = m_installerProgressSlot;
        finishedSlot = m_installerFinishedSlot;
    }
    for (const auto& entry : entries)
        disconnectSource(entry);
    disconnectInstaller(installer, progressSlot, finishedSlot);
}

// ---------------------------------------------------------------- settings

void Updater::setStoragePath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_storagePath = path;
}

void Updater::setStagePath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stagePath = path;
}

void Updater::setAllowDowngrade(bool allow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_allowDowngrade = allow;
}

void Updater::setDownloadLimit(int intervalMin, int maxRetries)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_downloadInterval = std::max(intervalMin, 0);
        m_downloadRetries = std::max(maxRetries, 0);
    }
    if (!retryTimer.running())
        return;
    if (intervalMin > 0) {
        log(Log::Info, "Starting download timer, next download attempt in : %d min(s)", intervalMin);
        retryTimer.start(minutesToMs(intervalMin));
    } else {
        log(Log::Info, "Stopping download timer");
        retryTimer.stop();
    }
}

void Updater::setRebootAfterUpdate(bool reboot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rebootAfterUpdate = reboot;
}

bool Updater::rebootWanted(const std::shared_ptr<Package>& package) const
{
    if (!package)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_rebootAfterUpdate)
            return true;
    }
    // Read from the archive, outside the lock.
    return package->properties().rebootAfterUpdate;
}

void Updater::setWaitLimits(int checkMs, int downloadMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_checkWaitMs = std::max(checkMs, 0);
    m_downloadWaitMs = std::max(downloadMs, 0);
}

void Updater::setInstaller(std::shared_ptr<Installer> installer)
{
    if (!installer)
        return;
    const int progressSlot = installer->progress.connect_member(this, &Updater::onInstallProgress);
    const int finishedSlot = installer->finished.connect_member(this, &Updater::onInstallComplete);
    std::shared_ptr<Installer> previous;
    int previousProgress = 0;
    int previousFinished = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        previous = m_installer;
        previousProgress = m_installerProgressSlot;
        previousFinished = m_installerFinishedSlot;
        m_installer = installer;
        m_installerProgressSlot = progressSlot;
        m_installerFinishedSlot = finishedSlot;
    }
    // Given again, the same installer keeps only the slots just connected.
    disconnectInstaller(previous, previousProgress, previousFinished);
}

void Updater::addSource(std::shared_ptr<Source> source)
{
    if (!source)
        return;
    SourceEntry entry{source, source->checkComplete.connect_member(this, &Updater::onCheckComplete),
                      source->downloadProgress.connect_member(this, &Updater::onDownloadProgress),
                      source->downloadComplete.connect_member(this, &Updater::onDownloadComplete)};
    std::vector<Untold> untold;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sources.push_back(entry);
        if (!m_starting)
            untold.swap(m_untold);
    }
    // The server's source comes once its link is built, after the start:
    // an outcome found at start would otherwise never reach the server.
    for (const Untold& outcome : untold) {
        try {
            source->notifyUpdateFinished(outcome.package, outcome.pending, outcome.ok);
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Could not tell source %s an outcome : %s", source->name().c_str(), e.what());
        }
    }
}

void Updater::removeSource(std::shared_ptr<Source> source)
{
    if (!source)
        return;
    SourceEntry removed{nullptr, 0, 0, 0};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_sources.begin(), m_sources.end(),
                               [&source](const SourceEntry& entry) { return entry.source == source; });
        if (it == m_sources.end())
            return;
        removed = *it;
        m_sources.erase(it);
    }
    // Outside the lock: disconnecting waits for an emission of that source
    // that may be inside one of this updater's slots.
    disconnectSource(removed);
}

std::vector<std::shared_ptr<Source>> Updater::sources() const
{
    // A copy: the manager replaces sources while checks and retries walk them.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Source>> list;
    list.reserve(m_sources.size());
    for (const auto& entry : m_sources)
        list.push_back(entry.source);
    return list;
}

void Updater::disconnectSource(const SourceEntry& entry)
{
    if (!entry.source)
        return;
    try {
        entry.source->checkComplete.disconnect(entry.checkSlot);
        entry.source->downloadProgress.disconnect(entry.progressSlot);
        entry.source->downloadComplete.disconnect(entry.completeSlot);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not disconnect from source %s : %s", entry.source->name().c_str(), e.what());
    }
}

void Updater::disconnectInstaller(const std::shared_ptr<Installer>& installer, int progressSlot, int finishedSlot)
{
    if (!installer)
        return;
    try {
        if (progressSlot != 0)
            installer->progress.disconnect(progressSlot);
        if (finishedSlot != 0)
            installer->finished.disconnect(finishedSlot);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not disconnect from installer : %s", e.what());
    }
}

// ------------------------------------------------------------ state files

std::string Updater::lockFilePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Utils::combinePath(m_storagePath, LockFileName);
}

std::string Updater::rebootFilePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Utils::combinePath(m_storagePath, RebootFileName);
}

namespace {

// The boot a reboot record was written in: a record from an earlier boot
// was carried out, however the agent ended before it could clear it.
std::string currentBoot()
{
    std::ifstream in(SystemPaths::proc("sys/kernel/random/boot_id"));
    std::string id;
    std::getline(in, id);
    return id;
}

} // namespace

bool Updater::recordReboot(const std::shared_ptr<Package>& package)
{
    const std::string path = rebootFilePath();
    // The version only: the package line may carry a link's credentials.
    if (!package ||
        !Utils::writeFileAtomic(path, package->typeStr() + " " + package->version() + "\nboot " + currentBoot() + "\n",
                                true)) {
        log(Log::Error, "ERROR: Could not record the reboot : %s", path.c_str());
        return false;
    }
    return true;
}

std::string Updater::recordedReboot()
{
    const std::string path = rebootFilePath();
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::string();
    // Whoever else could leave or change this file would reboot the device
    // at will.
    std::string why;
    if (!Utils::isOwnClosedFile(path, why)) {
        log(Log::Warning, "WARN: Ignoring a reboot record that is not this agent's own (%s) : %s", why.c_str(),
            path.c_str());
        return std::string();
    }
    std::string line;
    std::string boot;
    std::ifstream in(path);
    std::getline(in, line);
    std::getline(in, boot);
    // The reboot ran and the agent was ended by it before it cleared the
    // record: rebooting again would never end.
    const std::string now = currentBoot();
    if (boot.rfind("boot ", 0) == 0 && !now.empty() && boot.substr(5) != now) {
        log(Log::Info, "The reboot decided after the update of %s took place", Log::cut(line, 1024).c_str());
        clearReboot();
        return std::string();
    }
    // Written whole or not at all: a file is a decision even when its line
    // tells nothing.
    return line.empty() ? std::string("(unknown)") : Log::cut(line, 1024);
}

void Updater::clearReboot()
{
    const std::string path = rebootFilePath();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log(Log::Error, "ERROR: Could not remove the reboot record : %s", path.c_str());
}

void Updater::init()
{
    std::string storage;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        storage = m_storagePath;
    }
    // The storage folder ends up on the installer's command lines.
    if (!PackageCheck::isFolder(storage)) {
        log(Log::Error, "ERROR: Storage path is not usable : %s", Log::cut(storage, 256).c_str());
        return;
    }
    if (!Utils::pathExists(storage)) {
        log(Log::Warning, "WARN: Storage path does not exist. Creating : %s", storage.c_str());
        Utils::makePath(storage);
    }
    initHistory();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_starting = true;
        m_untold.clear();
    }
    loadPendingUpdate();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_starting = false;
}

void Updater::initHistory()
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        path = Utils::combinePath(m_storagePath, HistoryFileName);
    }
    auto history = std::make_shared<History>(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_history = history;
}

void Updater::loadPendingUpdate()
{
    const std::string path = lockFilePath();
    log(Log::Info, "Reading pending update file : %s", path.c_str());
    // What it names is installed as this user: a file another user could
    // have written is no request of ours. It goes, so that no later save
    // takes on its owner.
    std::string why;
    if (Utils::fileExists(path) && !Utils::isOwnClosedFile(path, why)) {
        log(Log::Error, "ERROR: The pending update file is not the agent's own (%s), ignored : %s", why.c_str(),
            path.c_str());
        deletePendingUpdate();
        return;
    }
    std::ifstream in(path);
    if (!in.is_open()) {
        log(Log::Info, "Could not open pending update file. No update is pending for installation.");
        return;
    }
    Utils::closeToOthers(path);
    std::string line;
    std::string mark;
    std::getline(in, line);
    std::getline(in, mark);
    in.close();
    line = String::trim(line);
    const bool held = String::trim(mark) == HeldMark;
    if (line.empty()) {
        log(Log::Warning, "WARN: The pending update file is empty.");
        deletePendingUpdate();
        return;
    }
    auto package = std::make_shared<Package>();
    package->fromCSV(line);
    if (!package->isValid()) {
        log(Log::Warning, "WARN: The pending update file has invalid format.");
        deletePendingUpdate();
        return;
    }
    if (isOutcome(package)) {
        takeOutcome(package, held);
        return;
    }
    if (package->status() == Package::Updating) {
        takeUnfinished(package);
        return;
    }
    if (!isOwnFile(package))
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = package;
        if (held)
            m_held = package;
    }
    // Its last installation was cut short: it waits for a request, and the
    // last word on it stays that.
    if (held) {
        log(Log::Warning, "WARN: An update is pending, held until an install request : %s",
            package->version().c_str());
        return;
    }
    log(Log::Info, "An update is pending for installation : %s", package->version().c_str());
    updateAvailable.emit(package);
}

bool Updater::isOwnFile(const std::shared_ptr<Package>& package, bool dropIfNot)
{
    const auto drop = [this, dropIfNot] {
        if (dropIfNot)
            deletePendingUpdate();
    };
    const std::string file = package->filepath();
    if (!Utils::fileExists(file)) {
        log(Log::Warning, "WARN: The pending update refers to a file that does not exist : %s", file.c_str());
        drop();
        return false;
    }
    // The file is handed to the installer and, after an installation,
    // cleaned up by the history: it must be one of this updater's own.
    std::string storage;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        storage = m_storagePath;
    }
    if (!PackageCheck::isInFolder(file, storage)) {
        log(Log::Warning, "WARN: The pending update refers to a file outside the storage folder : %s",
            file.c_str());
        drop();
        return false;
    }
    std::string why;
    if (!Utils::isOwnClosedFile(file, why)) {
        log(Log::Error, "ERROR: The pending update refers to a file that is not the agent's own (%s) : %s", why.c_str(),
            file.c_str());
        drop();
        return false;
    }
    return true;
}

void Updater::takeUnfinished(const std::shared_ptr<Package>& package)
{
    // Cut between saving the history and removing the file: the outcome
    // is on record, and is reported again, as it may not have been.
    if (const auto entry = recordedEntry(package)) {
        log(Log::Info, "The installation of %s is in the history already", package->version().c_str());
        const bool ok = entry->status() == Package::Updated;
        settleOutcome(entry, ok, foundMessage(ok, false), false);
        return;
    }
    // The script ended, with or without the agent: its status says how.
    const int status = scriptStatus();
    if (status >= 0) {
        log(Log::Warning, "WARN: The installation of %s ended with status %d while the agent was away",
            package->version().c_str(), status);
        package->setStatus(status == 0 ? Package::Updated : Package::Failed);
        settleOutcome(package, status == 0, status == 0 ? "Success" : "Could not install", true);
        return;
    }
    // Its script outlived the agent: failed or not, it is not over yet, and
    // nothing else may be installed beside it.
    if (installerRunning(package)) {
        log(Log::Warning, "WARN: The installation of %s is still running. Waiting for its end.",
            package->version().c_str());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_installing = package;
            m_leftRunning = true;
            m_pending = package;
        }
        leftRunningTimer.start(LeftRunningPollMs);
        return;
    }
    log(Log::Warning, "WARN: The installation of %s was interrupted. It is not run again unless asked for.",
        package->version().c_str());
    // Its script may have done anything up to where it stopped: only an
    // install request runs it again. The file says so before the history
    // takes the outcome, and keeps saying so after it, across any number of
    // restarts, until a request or a newer package replaces it.
    package->setStatus(Package::Failed);
    const bool keep = Utils::fileExists(package->filepath()) && isOwnFile(package, false);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (keep && !m_pending) {
            auto again = std::make_shared<Package>(*package);
            again->setStatus(Package::Pending);
            m_pending = again;
            m_held = again;
        }
        writeLockFile(package);
    }
    // Recorded and reported as any failed installation.
    settleOutcome(package, false, InterruptedMessage, true);
}

std::shared_ptr<Package> Updater::recordedEntry(const std::shared_ptr<Package>& package)
{
    std::shared_ptr<History> history;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        history = m_history;
    }
    if (!history)
        return nullptr;
    // The installer stamps the package again when it starts, so the entry
    // is as late as the line of the file or later (in the same second too);
    // an earlier installation of the same version is older.
    const auto entries = history->packages().items();
    const auto it = std::find_if(entries.rbegin(), entries.rend(), [&package](const std::shared_ptr<Package>& entry) {
        return entry->type() == package->type() && entry->version() == package->version() &&
               (entry->status() == Package::Updated || entry->status() == Package::Failed) &&
               entry->installDate() >= package->installDate();
    });
    return it == entries.rend() ? nullptr : *it;
}

std::string Updater::runLockPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Utils::combinePath(m_storagePath, RunLockName);
}

std::string Updater::statusFilePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Utils::combinePath(m_storagePath, StatusFileName);
}

bool Updater::installerRunning(const std::shared_ptr<Package>& package)
{
    const std::string path = runLockPath();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only the file made for this installation counts: a lock on any other
    // (held by a program an older agent's script left running with the lock
    // it inherited) tells nothing of this installation.
    std::string why;
    char text[1024];
    ssize_t n = -1;
    if (Utils::isOwnClosedFile(path, why))
        n = ::pread(fd, text, sizeof text, 0);
    if (n < 0 || std::string(text, static_cast<size_t>(n)) != runMarker(*package)) {
        ::close(fd);
        log(Log::Info, "The run lock %s is not that of the installation of %s", path.c_str(),
            package->version().c_str());
        return false;
    }
    // Taken and let go at once when free: only the lock tool holds it, for
    // as long as the script runs.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

int Updater::scriptStatus()
{
    const std::string path = statusFilePath();
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    // Whoever else could leave or change this file would decide what the
    // agent records as installed.
    std::string why;
    if (!Utils::isOwnClosedFile(path, why)) {
        log(Log::Warning, "WARN: Ignoring an exit status that is not this agent's own (%s) : %s", why.c_str(),
            path.c_str());
        return -1;
    }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    line = String::trim(line);
    // Written whole or not at all, by the script's wrapper alone.
    if (line.empty() || line.size() > 3 || !std::all_of(line.begin(), line.end(), ::isdigit) || std::stoi(line) > 255) {
        log(Log::Warning, "WARN: Ignoring an exit status that does not parse : %s", path.c_str());
        return -1;
    }
    return std::stoi(line);
}

bool Updater::clearRunFiles()
{
    const std::string status = statusFilePath();
    bool cleared = true;
    for (const std::string& path : {status, status + ".new", runLockPath()}) {
        if (!removeIfThere(path)) {
            log(Log::Error, "ERROR: Could not remove %s : %s", path.c_str(), std::strerror(errno));
            cleared = false;
        }
    }
    return cleared;
}

void Updater::settleLeftRunning()
{
    std::shared_ptr<Package> package;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_leftRunning)
            package = m_installing;
    }
    if (!package) {
        leftRunningTimer.stop();
        return;
    }
    if (installerRunning(package))
        return;
    leftRunningTimer.stop();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_installing != package)
            return;
        m_installing.reset();
        m_leftRunning = false;
        if (m_pending == package)
            m_pending.reset();
        // Still being installed for whoever asks, until its outcome is
        // handled.
        m_settling = true;
    }
    const Settling settled{*this};
    log(Log::Warning, "WARN: The installation of %s left running has ended", package->version().c_str());
    takeUnfinished(package);
}

// Called with m_mutex held, so that the file always names the package that
// is pending in memory.
bool Updater::savePendingUpdate()
{
    const std::string path = Utils::combinePath(m_storagePath, LockFileName);
    log(Log::Info, "Saving pending update to : %s", path.c_str());
    if (!m_pending) {
        log(Log::Error, "ERROR: No pending update");
        return false;
    }
    if (m_unrecorded) {
        log(Log::Error, "ERROR: Not replacing an installation the history lacks : %s", path.c_str());
        return false;
    }
    // The file names the installation under way until its outcome is
    // recorded; a stop meanwhile must find it installing.
    if (m_installing && m_installing != m_pending) {
        log(Log::Info, "Pending update %s saved once the running installation has ended",
            m_pending->version().c_str());
        return true;
    }
    if (!Utils::writeFileAtomic(path, lockFileText(m_pending), true)) {
        log(Log::Error, "ERROR: Could not open file: %s", path.c_str());
        return false;
    }
    return true;
}

void Updater::deletePendingUpdate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    removePendingUpdate();
}

void Updater::dropPendingUpdate(const std::shared_ptr<Package>& package)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pending && m_pending != package) {
        log(Log::Info, "Keeping pending update that arrived meanwhile : %s", m_pending->version().c_str());
        // The file named the installation until now.
        if (!m_unrecorded)
            savePendingUpdate();
        return;
    }
    removePendingUpdate();
}

// Called with m_mutex held.
void Updater::removePendingUpdate()
{
    const std::string path = Utils::combinePath(m_storagePath, LockFileName);
    // While the history lacks an installation, the file is its only record.
    if (!m_unrecorded && Utils::fileExists(path)) {
        log(Log::Info, "Deleting pending update file : %s", path.c_str());
        Utils::deleteFile(path);
    }
    m_pending.reset();
}

void Updater::keepOutcome(const std::shared_ptr<Package>& package)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string path = Utils::combinePath(m_storagePath, LockFileName);
    log(Log::Error, "ERROR: Could not record the installation of %s in the history. Keeping it in : %s",
        package->version().c_str(), path.c_str());
    m_unrecorded = package;
    // A package downloaded during the installation stays pending in memory
    // and takes the file once the history holds the outcome.
    if (m_pending == package)
        m_pending.reset();
    writeLockFile(package);
}

// Called with m_mutex held.
bool Updater::writeLockFile(const std::shared_ptr<Package>& package)
{
    const std::string path = Utils::combinePath(m_storagePath, LockFileName);
    // An outcome the history lacks is replaced by nothing but itself.
    if (m_unrecorded && m_unrecorded != package) {
        log(Log::Error, "ERROR: Not replacing an installation the history lacks : %s", path.c_str());
        return false;
    }
    const std::string line = lockFileText(package);
    if (Utils::writeFileAtomic(path, line, true) || overwrite(path, line))
        return true;
    log(Log::Error, "ERROR: Could not open file: %s", path.c_str());
    return false;
}

// Called with m_mutex held.
std::string Updater::lockFileText(const std::shared_ptr<Package>& package) const
{
    const bool held = m_held && samePackage(m_held, package);
    return package->toCSV() + "\n" + (held ? std::string(HeldMark) + "\n" : std::string());
}

bool Updater::recordOutcome()
{
    std::shared_ptr<Package> outcome;
    std::shared_ptr<History> history;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        outcome = m_unrecorded;
        history = m_history;
    }
    if (!outcome || !history)
        return true;
    if (!history->save()) {
        log(Log::Error, "ERROR: The installation of %s is still not in the history", outcome->version().c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unrecorded == outcome) {
        log(Log::Info, "Installation of %s recorded in the history", outcome->version().c_str());
        m_unrecorded.reset();
        // The file held the outcome in place of a package downloaded
        // meanwhile; it now names that package, or nothing.
        if (m_pending)
            savePendingUpdate();
        else
            removePendingUpdate();
    }
    return true;
}

void Updater::takeOutcome(const std::shared_ptr<Package>& package, bool held)
{
    std::shared_ptr<History> history;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        history = m_history;
    }
    log(Log::Warning, "WARN: The pending update file holds an installation outcome : %s (%s)",
        package->version().c_str(), package->statusStr().c_str());
    if (!history)
        return;
    // Saved already, and only the file's removal was missed.
    const auto same = [&package](const std::shared_ptr<Package>& entry) {
        return entry->version() == package->version() && entry->status() == package->status() &&
               entry->type() == package->type() &&
               entry->installDate().toString("%Y-%m-%d %H:%M:%S") ==
                   package->installDate().toString("%Y-%m-%d %H:%M:%S");
    };
    const auto entries = history->packages().items();
    const bool recorded = std::any_of(entries.begin(), entries.end(), same);
    // An installation cut short stays pending, held, once its outcome is
    // recorded.
    if (held && Utils::fileExists(package->filepath()) && isOwnFile(package, false)) {
        auto again = std::make_shared<Package>(*package);
        again->setStatus(Package::Pending);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = again;
        m_held = again;
    }
    // Reported as any outcome: the last word of the run that found it may
    // never have gone out.
    const bool ok = package->status() == Package::Updated;
    settleOutcome(package, ok, foundMessage(ok, held), !recorded);
}

// ------------------------------------------------------------------ checks

std::shared_ptr<Package> Updater::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending;
}

bool Updater::installing() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_installing != nullptr || m_settling;
}

std::shared_ptr<Package> Updater::current() const
{
    std::shared_ptr<History> history;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        history = m_history;
    }
    if (!history)
        return nullptr;
    return history->packages().findByStatus(Package::Updated).latest();
}

bool Updater::downloading() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_operationLock;
}

int Updater::compareVersions(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b)
{
    return Versions::compareVersions(a, b);
}

bool Updater::checkVersion(const std::shared_ptr<Package>& remote, const std::shared_ptr<Package>& current,
                           const std::shared_ptr<Package>& pending)
{
    std::shared_ptr<History> history;
    bool allowDowngrade = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        history = m_history;
        allowDowngrade = m_allowDowngrade;
    }
    return Versions::checkVersion(*this, remote, current, pending, allowDowngrade,
                                  history ? history->packages() : PackageList());
}

void Updater::check()
{
    int checkWaitMs = 0;
    int downloadWaitMs = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        checkWaitMs = m_checkWaitMs;
        downloadWaitMs = m_downloadWaitMs;
    }
    recordOutcome();
    for (const auto& source : sources()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_cancelled)
                return;
        }
        log(Log::Info, "Checking for updates : source=%s", source->name().c_str());
        // Only an answer to this check may end the wait below.
        while (source->checkComplete.semaphore.Wait(0)) {
        }
        uint64_t before = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            before = m_lastSerial;
        }
        try {
            source->check();
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Check failed : source=%s : %s", source->name().c_str(), e.what());
            continue;
        }
        if (!waitForAnswer(*source, checkWaitMs)) {
            log(Log::Warning, "WARN: No answer within %d ms. Not waiting any longer : source=%s", checkWaitMs,
                source->name().c_str());
            continue;
        }
        // onCheckComplete has run by now (the post follows the slots). Wait
        // only for a download that this answer started; a package that is
        // merely pending has nothing left to wait for.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_operationLock || m_active.serial <= before || m_active.source != source.get())
            continue;
        const uint64_t started = m_active.serial;
        log(Log::Warning, "WARN: Download started. Waiting for it to complete : source=%s", source->name().c_str());
        const bool ended = m_downloadEnded.wait_for(lock, std::chrono::milliseconds(downloadWaitMs), [&] {
            return !m_operationLock || m_active.serial != started || m_cancelled;
        });
        if (!ended)
            log(Log::Warning, "WARN: Download still running after %d ms. Not waiting any longer : source=%s",
                downloadWaitMs, source->name().c_str());
    }
}

bool Updater::waitForAnswer(Source& source, int waitMs)
{
    // In slices, so that cancelWaits() ends it soon: the semaphore cannot be
    // woken for that without faking an answer.
    constexpr int SliceMs = 100;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_cancelled)
                return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        if (source.checkComplete.semaphore.Wait(static_cast<int>(std::min<long long>(left, SliceMs))))
            return true;
    }
}

void Updater::cancelWaits()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
    }
    m_downloadEnded.notify_all();
}

void Updater::retryDownload()
{
    // Answers come back through onCheckComplete, throttle included.
    for (const auto& source : sources()) {
        try {
            source->check();
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Check failed : source=%s : %s", source->name().c_str(), e.what());
        }
    }
}

bool Updater::takeOperationLock()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_operationLock)
        return false;
    m_operationLock = true;
    m_active = ActiveDownload();
    return true;
}

void Updater::releaseOperationLock()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_operationLock = false;
        m_active = ActiveDownload();
    }
    m_downloadEnded.notify_all();
}

void Updater::removeUnusedFiles(const std::shared_ptr<Package>& keep, const std::shared_ptr<Package>& superseded)
{
    std::vector<std::string> candidates;
    std::vector<std::string> kept;
    std::string storage;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        storage = m_storagePath;
        for (const auto& failed : m_failedDownloads)
            if (failed.package)
                candidates.push_back(failed.package->filepath());
        if (superseded)
            candidates.push_back(superseded->filepath());
        for (const auto& used : {keep, m_pending, m_installing, m_unrecorded, m_held})
            if (used)
                kept.push_back(used->filepath());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const auto& file : candidates) {
        if (file.empty() || std::find(kept.begin(), kept.end(), file) != kept.end() || !Utils::fileExists(file))
            continue;
        // The names come from the server: only a file of this updater's own
        // folder is ever removed.
        if (!PackageCheck::isInFolder(file, storage)) {
            log(Log::Warning, "WARN: Not removing a file outside the storage folder : %s", file.c_str());
            continue;
        }
        log(Log::Info, "Removing package file no longer needed : %s", file.c_str());
        Utils::deleteFile(file);
    }
}

bool Updater::passesThrottle()
{
    size_t failures = 0;
    long long age = 0;
    int retries = 0;
    int interval = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failedDownloads.empty())
            return true;
        failures = m_failedDownloads.size();
        age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               m_failedDownloads.back().monotonic)
                  .count();
        retries = m_downloadRetries;
        interval = m_downloadInterval;
    }
    log(Log::Info, "%d failed downloads, last one was %lld sec(s) ago.", static_cast<int>(failures), age);
    if (retries > 0 && failures >= static_cast<size_t>(retries)) {
        log(Log::Warning, "WARN: Maximum allowed downloads reached. Skipping download.");
        return false;
    }
    if (interval > 0 && age < static_cast<long long>(interval) * 60) {
        log(Log::Warning, "WARN: Last failed download was %lld sec(s) ago. Skipping download.", age);
        return false;
    }
    return true;
}

void Updater::onCheckComplete(Source* source, std::shared_ptr<Package> package, bool available,
                              const std::string&)
{
    if (!available || !source || !package || !package->isValid())
        return;
    try {
        handleCheckResult(source, package);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Check result not handled : %s", e.what());
    } catch (...) {
        log(Log::Error, "ERROR: Check result not handled");
    }
}

void Updater::handleCheckResult(Source* source, const std::shared_ptr<Package>& package)
{
    std::shared_ptr<History> history;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        history = m_history;
    }
    if (!history)
        return;
    // A result that arrives while a download runs is dropped.
    if (!takeOperationLock())
        return;
    bool handedOver = false;
    try {
        const std::shared_ptr<Package> installed = history->current(package->type());
        if (!checkVersion(package, installed, pending()) || !passesThrottle()) {
            releaseOperationLock();
            return;
        }
        log(Log::Info, "Downloading package : %s", package->version().c_str());
        for (const auto& each : sources())
            each->notifyDownloadStarted(installed, package);
        handedOver = true;
        startDownload(source, package);
    } catch (...) {
        if (!handedOver)
            releaseOperationLock();
        throw;
    }
}

void Updater::startDownload(Source* source, const std::shared_ptr<Package>& package)
{
    // A part of another version is resumed by nobody: the server offers
    // this one now.
    removeUnusedFiles(package, nullptr);
    // Nor is a file of this one that another user owns or may write, to
    // resume or to take as downloaded: whatever it holds once checked would
    // be installed as the agent.
    const std::string file = package->filepath();
    struct stat st = {};
    std::string why;
    if (::lstat(file.c_str(), &st) == 0 && !Utils::isOwnClosedFile(file, why)) {
        log(Log::Warning, "WARN: Removing a package file that is not the agent's own (%s) : %s", why.c_str(),
            file.c_str());
        Utils::deleteFile(file);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_active.serial = ++m_lastSerial;
        m_active.source = source;
        m_active.package = package;
    }
    try {
        source->download(package);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Download could not start : %s", e.what());
        onDownloadComplete(source, package, false, e.what());
    }
}

// ---------------------------------------------------------------- downloads

void Updater::onDownloadProgress(Source*, std::shared_ptr<Package> package, int percent, const std::string& text)
{
    try {
        log(Log::Info, "Download progress : %d%% (%s)", percent, text.c_str());
        updateProgress.emit(package, percent, text);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Download progress not handled : %s", e.what());
    }
}

void Updater::onDownloadComplete(Source* source, std::shared_ptr<Package> package, bool ok,
                                 const std::string& message)
{
    ActiveDownload download;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the end of the download this updater started counts: a
        // server error with nothing running, a late answer of an earlier
        // download or another source's report must not end it, count a
        // failure or drop the pending update. An accepted end is claimed at
        // once, so a second report of it is a stray one too.
        const bool expected = m_operationLock && m_active.source != nullptr && m_active.source == source &&
                              (!package || samePackage(package, m_active.package));
        if (!expected) {
            log(Log::Warning, "WARN: Ignoring a download result nothing waits for : %s (%s)",
                ok ? "Success" : "Failed", Log::cut(message, 256).c_str());
            return;
        }
        download = m_active;
        m_active.source = nullptr;
    }
    finishDownload(download, ok, message);
}

void Updater::finishDownload(const ActiveDownload& download, bool ok, const std::string& message)
{
    // Every way out ends in releasing the operation lock below.
    try {
        const std::shared_ptr<Package>& package = download.package;
        ok = ok && package && package->isValid();
        log(Log::Info, "Download complete : %s (%s)", ok ? "Success" : "Failed", Log::cut(message, 1024).c_str());

        const std::shared_ptr<Package> installed = current();
        const auto list = sources();
        for (const auto& each : list)
            each->notifyDownloadFinished(installed, package, ok);
        for (const auto& each : list)
            each->notifyVerifyFinished(installed, package, ok);

        if (ok) {
            // Until the history holds an earlier installation, the file
            // keeps that one and the new package is pending in memory only.
            recordOutcome();
            std::shared_ptr<Package> superseded;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                superseded = m_pending;
                // A newer package takes the place of one held after its
                // installation was cut short.
                if (m_held && !samePackage(m_held, package))
                    m_held.reset();
                m_pending = package;
                savePendingUpdate();
            }
            // Never installed, and never to be: the newer package replaced it.
            removeUnusedFiles(package, superseded);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_failedDownloads.clear();
            }
            log(Log::Info, "%s update queued for installation:\n%s", String::toUpper(package->typeStr()).c_str(),
                package->toString().c_str());
            updateAvailable.emit(package);
            retryTimer.stop();
        } else {
            // The earlier pending update, if any, stays: "install.lock"
            // still names it and it can still be installed.
            int interval = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_failedDownloads.push_back(
                    FailedDownload{DateTime::currentDateTime(), std::chrono::steady_clock::now(), package});
                interval = m_downloadInterval;
            }
            if (interval != 0) {
                log(Log::Info, "Starting download timer, next download attempt in : %d min(s)", interval);
                retryTimer.start(minutesToMs(interval));
            }
            // An end, as an installation's is: whoever follows the progress
            // would otherwise see the last percentage for good.
            updateProgress.emit(package, 100, "Download failed : " + message);
        }
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Download result not handled : %s", e.what());
    } catch (...) {
        log(Log::Error, "ERROR: Download result not handled");
    }
    releaseOperationLock();
}

// ------------------------------------------------------------ installation

void Updater::install(bool requested)
{
    installPendingUpdate(requested);
}

std::string Updater::getInstallLogFile(std::shared_ptr<Package> package)
{
    if (!package)
        return std::string();
    // The version becomes part of a file name that the installer puts on
    // its command line.
    const std::string& version = package->version();
    if (!version.empty() && !PackageCheck::isVersion(version)) {
        log(Log::Error, "ERROR: Version is not fit for a log file name : %s", Log::cut(version, 128).c_str());
        return std::string();
    }
    std::string storage;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        storage = m_storagePath;
    }
    const std::string folder = Utils::combinePath(Utils::realPath(storage), "logs");
    // Installers' output may tell what the system holds: for root alone.
    if (!Utils::pathExists(folder))
        Utils::makePath(folder, 0700);
    const std::string name = String::format("%s_%s_install.log", version.c_str(),
                                            DateTime::currentDateTime().toString("%Y%m%d_%H%M%S").c_str());
    return Utils::combinePath(folder, name);
}

void Updater::installPendingUpdate(bool requested)
{
    std::shared_ptr<Package> package;
    std::shared_ptr<Installer> installer;
    std::string stage;
    bool allowDowngrade = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        package = m_pending;
        installer = m_installer;
        stage = m_stagePath;
        allowDowngrade = m_allowDowngrade;
    }
    if (!package)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_installing) {
            log(Log::Warning, "WARN: Not installing %s : the installation of %s is still running",
                package->version().c_str(), m_installing->version().c_str());
            return;
        }
        // The outcome of the last one is still being handled: the package
        // only looks pending until then.
        if (m_settling) {
            log(Log::Warning, "WARN: Not installing %s : the outcome of the last installation is being handled",
                package->version().c_str());
            return;
        }
        if (!requested && m_held == package) {
            log(Log::Warning, "WARN: Not installing %s on its own : its last installation was interrupted",
                package->version().c_str());
            return;
        }
    }
    recordOutcome();
    if (!installer) {
        log(Log::Error, "ERROR: Cannot install. No suitable installer.");
        dropPendingUpdate(package);
        return;
    }
    if (!package->isValid()) {
        log(Log::Error, "ERROR: Cannot install. Peding update is invalid.");
        dropPendingUpdate(package);
        return;
    }
    const std::shared_ptr<Package> installed = current();
    if (installed && !allowDowngrade && compareVersions(package, installed) != 1) {
        log(Log::Error, "ERROR: Cannot install. Pending update already installed.");
        dropPendingUpdate(package);
        return;
    }
    // The stage folder is quoted on the installer's nested command lines;
    // the package stays pending until the setting is fixed.
    if (!PackageCheck::isFolder(stage)) {
        log(Log::Error, "ERROR: Cannot install. Stage path is not usable : %s", Log::cut(stage, 256).c_str());
        return;
    }
    // On record before the script runs: an agent stopped in the middle must
    // find it installing, not pending, or it would run it again at every
    // start. What an earlier script left goes first: its exit status would
    // be taken for this one's.
    const std::string runLock = runLockPath();
    const std::string statusFile = statusFilePath();
    std::string marker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_installing) {
            log(Log::Warning, "WARN: Not installing %s : another installation is running", package->version().c_str());
            return;
        }
        if (!removeIfThere(statusFile) || !removeIfThere(statusFile + ".new")) {
            log(Log::Error, "ERROR: Cannot install. An earlier exit status could not be removed : %s",
                statusFile.c_str());
            return;
        }
        package->setInstallDate(DateTime::currentDateTime());
        package->setStatus(Package::Updating);
        // The file names it installing, no longer held, once written.
        const std::shared_ptr<Package> held = m_held;
        m_held.reset();
        if (m_pending != package || !writeLockFile(package)) {
            m_held = held;
            package->setStatus(Package::Pending);
            log(Log::Error, "ERROR: Cannot install. The installation could not be recorded.");
            return;
        }
        m_installing = package;
        m_settling = true;
        marker = runMarker(*package);
    }
    // The outcome is recorded and the pending package let go only after the
    // installation itself has ended: until this call returns, a request
    // would still find the package pending and be answered for nothing.
    const Settling settled{*this};
    // Made new by the agent, for its owner alone, before the script's lock
    // tool opens it: a lock some earlier script's program still holds is on
    // the file this one replaces.
    bool runReady = removeIfThere(runLock);
    if (runReady) {
        const int runFd = ::open(runLock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        runReady = runFd >= 0 && ::fchmod(runFd, 0600) == 0 &&
                   ::write(runFd, marker.data(), marker.size()) == static_cast<ssize_t>(marker.size());
        if (runFd >= 0)
            ::close(runFd);
    }
    if (!runReady)
        log(Log::Error, "ERROR: Could not make the run lock %s : %s. The installation cannot be followed across a "
                        "restart.",
            runLock.c_str(), std::strerror(errno));
    log(Log::Warning, "WARN: Installing pending update now.");
    log(Log::Info, "Update :\n%s", package->toString().c_str());
    installer->setLogPath(getInstallLogFile(package));
    installer->setRunLockPath(runReady ? runLock : std::string());
    installer->setStatusPath(runReady ? statusFile : std::string());
    std::string failure;
    try {
        installer->install(package, stage);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    bool unfinished = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unfinished = m_installing == package;
    }
    // An installer that threw, or returned without a word, must not leave
    // the package installing until the next start.
    if (unfinished) {
        log(Log::Error, "ERROR: Installation failed : %s",
            failure.empty() ? "the installer ended without an outcome" : Log::cut(failure, 1024).c_str());
        package->setStatus(Package::Failed);
        onInstallComplete(package, false, "Installation failed");
    }
}

void Updater::onInstallProgress(std::shared_ptr<Package> package, int percent, const std::string& stage)
{
    try {
        log(Log::Info, "Install Progress : %d%% (%s)", percent, stage.c_str());
        const std::shared_ptr<Package> installed = current();
        for (const auto& each : sources())
            each->notifyUpdateStarted(installed, package);
        updateProgress.emit(package, percent, stage);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Install progress not handled : %s", e.what());
    }
}

void Updater::onInstallComplete(std::shared_ptr<Package> package, bool ok, const std::string& message)
{
    try {
        settleOutcome(std::move(package), ok, message, true);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Install result not handled : %s", e.what());
    }
}

void Updater::settleOutcome(std::shared_ptr<Package> package, bool ok, const std::string& message, bool record)
{
    log(Log::Info, "Install Complete : %s (%s)", ok ? "SUCCESS" : "FAILED", Log::cut(message, 1024).c_str());
    std::shared_ptr<History> history;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        history = m_history;
        if (m_installing == package)
            m_installing.reset();
    }
    if (const auto hook = outcomeHook.load())
        hook(OutcomeStep::Ended);
    // The outcome is kept until the history file holds it: forgotten,
    // the agent would report the old version and install this one again.
    bool kept = false;
    if (record && package && history && !history->add(package)) {
        keepOutcome(package);
        kept = true;
    } else if (record && history) {
        // The save took every entry, an earlier unrecorded one too.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unrecorded.reset();
    }
    // On record before the pending update file goes: a stop in between
    // must not lose the reboot the installation asked for.
    if (ok && rebootWanted(package))
        recordReboot(package);
    if (const auto hook = outcomeHook.load())
        hook(OutcomeStep::Recorded);
    // The outcome is on record (in the history, or kept in the pending
    // update file): what the script left has served. Gone first, so that
    // no stop leaves it behind once the pending update file is gone.
    clearRunFiles();
    // A download that ended during the installation made its package
    // pending; that one stays.
    std::shared_ptr<Package> stillPending = pending();
    if (stillPending == package)
        stillPending.reset();
    bool starting = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        starting = m_starting;
        if (starting)
            m_untold.push_back(Untold{package, stillPending, ok});
    }
    if (const auto hook = outcomeHook.load())
        hook(OutcomeStep::Reporting);
    // The pending update file goes only once the outcome is reported, so
    // that a stop before finds it at the next start, which reports it then.
    for (const auto& each : sources())
        each->notifyUpdateFinished(package, stillPending, ok);
    if (!kept) {
        // No longer pending for whoever asks while the listeners are told.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending == package)
            m_pending.reset();
    }
    if (const auto hook = outcomeHook.load())
        hook(OutcomeStep::Told);
    updateComplete.emit(package, ok, message);
    if (!kept)
        dropPendingUpdate(package);
}

} // namespace Update

#include "update/sources/FTP.h"

#include "FtpClient.h"
#include "BusyFlag.h"
#include "Log.h"
#include "String.h"
#include "Utils.h"
#include "update/Package.h"
#include "update/PackageCheck.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace Update {
namespace Sources {

namespace {

const char* const PackagePattern = "*.sys";
const char* const UnknownPasvReply = "unknown PASV reply";
const int DetectTimeoutSec = 5;
const int DefaultTimeoutSec = 300;
const int MaxTimeoutSec = 24 * 3600;

// The time limit of one transfer. Zero or less would mean no limit at all in
// the transfer library, and a transfer without an end holds the operation
// lock for ever; a huge value is cut to a day.
long transferTimeout(int configured)
{
    if (configured <= 0)
        return DefaultTimeoutSec;
    return configured > MaxTimeoutSec ? MaxTimeoutSec : configured;
}

FtpClient::Mode clientMode(const std::string& mode)
{
    return mode == "active" ? FtpClient::Active : FtpClient::Passive;
}

} // namespace

// The operations running on threads of their own or on the timer's thread.
// The destructor waits until none is left; the count is ended through this
// shared record, so the last step of a thread never touches the source.
struct FTP::Activity
{
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool stopping = false;

    bool begin()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return false;
        ++running;
        return true;
    }

    void end()
    {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        idle.notify_all();
    }
};

FTP::FTP(vorn::Config& config)
    : Update::Source("FTP"), m_config(config), m_activity(std::make_shared<Activity>()),
      checkTimer(Timer::Periodic)
{
    // One slot for the life of the source: init only starts and stops the
    // timer, so a repeated section never adds a second check per expiry,
    // and a change of the section never waits for a running check to leave
    // the timer's signal.
    checkTimer.timeout.connect([this] { runTracked([this] { checkServer(); }); });
    init(config.update());
    m_configSlot = config.updateChanged.connect_member(this, &FTP::init);
}

FTP::~FTP()
{
    m_config.updateChanged.disconnect(m_configSlot);
    m_stopping = true;
    checkTimer.stop();

    // Every operation ends within its transfer time limits (detection,
    // listing or size request, and the download); a transfer that is
    // receiving data stops at its next block.
    const auto settings = m_config.update();
    const auto bound = std::chrono::seconds(3 * transferTimeout(settings.ftpTimeoutSec) + DetectTimeoutSec + 10);
    std::unique_lock<std::mutex> lock(m_activity->mutex);
    m_activity->stopping = true;
    if (!m_activity->idle.wait_for(lock, bound, [this] { return m_activity->running == 0; }))
        log(Log::Error, "ERROR: Operations still running after %lld s, destroying anyway",
            static_cast<long long>(bound.count()));
}

void FTP::runGuarded(const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s", Log::cut(e.what()).c_str());
    } catch (...) {
        log(Log::Error, "ERROR: Unknown exception");
    }
}

bool FTP::runTracked(const std::function<void()>& work)
{
    if (!m_activity->begin())
        return false;
    runGuarded(work);
    m_activity->end();
    return true;
}

bool FTP::startTracked(std::function<void()> work)
{
    std::shared_ptr<Activity> activity = m_activity;
    if (!activity->begin())
        return false;
    try {
        std::thread([this, activity, work = std::move(work)] {
            runGuarded(work);
            activity->end();
        }).detach();
    } catch (const std::system_error& e) {
        activity->end();
        log(Log::Error, "ERROR: Could not start thread : %s", e.what());
        return false;
    }
    return true;
}

void FTP::check()
{
    if (!startTracked([this] { checkServer(); }))
        checkComplete.emit(this, nullptr, false, "Could not start check");
}

void FTP::download(std::shared_ptr<Package> package)
{
    if (!startTracked([this, package] { downloadPackage(package); }))
        downloadComplete.emit(this, package, false, "Download failed");
}

void FTP::init(vorn::Config::UpdateSettings settings)
{
    if (settings.ftpIntervalSec > 0 && !settings.ftpUrl.empty()) {
        // Milliseconds in an int: longer intervals are cut to about 24 days.
        const int seconds = settings.ftpIntervalSec > INT_MAX / 1000 ? INT_MAX / 1000 : settings.ftpIntervalSec;
        log(Log::Info, "Starting periodic FTP check timer every : %d sec(s)", seconds);
        checkTimer.start(seconds * 1000);
    } else if (checkTimer.running()) {
        log(Log::Info, "Stoppping periodic FTP check timer");
        checkTimer.stop();
    }

    std::lock_guard<std::mutex> lock(m_modeMutex);
    m_ftpMode = settings.ftpMode;
    ++m_modeGeneration;
}

std::string FTP::ftpMode() const
{
    std::lock_guard<std::mutex> lock(m_modeMutex);
    return m_ftpMode;
}

std::string FTP::operationMode()
{
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_modeMutex);
        if (m_ftpMode != "auto")
            return m_ftpMode;
        generation = m_modeGeneration;
    }
    const std::string detected = detectFtpMode();
    std::lock_guard<std::mutex> lock(m_modeMutex);
    if (m_modeGeneration == generation)
        m_ftpMode = detected;
    return detected;
}

std::shared_ptr<Package> FTP::packageFor(const std::string& name, uint64_t size) const
{
    auto package = std::make_shared<Package>();
    if (!PackageCheck::isFileName(name)) {
        log(Log::Error, "ERROR: Invalid file name in FTP listing : %s", Log::cut(name, 256).c_str());
        return package;
    }
    const std::string folder = Utils::combinePath(m_config.update().storage, "software");
    package->fromFile(Utils::combinePath(folder, name), size);
    return package;
}

void FTP::checkServer()
{
    log(Log::Info, "Checking for updates in FTP server");
    if (m_config.update().ftpUrl.empty()) {
        log(Log::Error, "ERROR: FTP server not configured. Aborting check.");
        checkComplete.emit(this, nullptr, false, "FTP server not configured");
        return;
    }

    std::shared_ptr<Package> package;
    bool available = false;
    std::string message;
    {
        BusyFlag busy(m_operationBusy);
        if (!busy.taken()) {
            log(Log::Info, "Another operation is in progress. Aborting.");
            checkComplete.emit(this, nullptr, false, "Another operation is in progress");
            return;
        }

        const std::string mode = operationMode();
        const std::list<std::string> names = listFiles(mode);
        if (names.empty()) {
            log(Log::Debug, "No files available in remote FTP path");
            message = "No files available in remote FTP path";
        } else {
            // Only the first name counts, whatever follows it.
            const std::string& name = names.front();
            // A name that is not a plain file name is refused without asking
            // the server anything about it.
            const uint64_t size = PackageCheck::isFileName(name) ? remoteFileSize(name, mode) : 0;
            package = packageFor(name, size);
            available = package->isValid();
            message = available ? "Update available" : "Update package is invalid";
        }
    }
    // Announced without the lock: the updater's slot starts the download,
    // whose thread must find the source free.
    checkComplete.emit(this, package, available, message);
}

std::string FTP::detectFtpMode() const
{
    log(Log::Debug, "Detecting FTP mode");
    try {
        FtpClient client;
        client.setMode(FtpClient::Passive);
        client.setTimeout(DetectTimeoutSec);
        client.setVerboseMode(false);
        std::list<std::string> names;
        client.list(m_config.update().ftpUrl, names, "*.*");
        log(Log::Debug, "Detected FTP mode : passive");
        return "passive";
    } catch (const std::exception& e) {
        if (std::string(e.what()).find(UnknownPasvReply) != std::string::npos) {
            log(Log::Debug, "Detected FTP mode : active");
            return "active";
        }
    }
    log(Log::Warning, "WARN: Could not detect FTP mode");
    return "auto";
}

std::list<std::string> FTP::listFiles(const std::string& mode) const
{
    const auto settings = m_config.update();
    std::list<std::string> names;
    try {
        FtpClient client;
        client.setTimeout(transferTimeout(settings.ftpTimeoutSec));
        client.setMode(clientMode(mode));
        client.list(settings.ftpUrl, names, PackagePattern);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Failed to list remote FTP path : %s", Log::cut(e.what()).c_str());
        return std::list<std::string>();
    }
    log(Log::Debug, "Remote FTP path contains : %zu file(s)", names.size());
    if (Log::enabled(Log::Debug)) {
        for (const std::string& name : names)
            log(Log::Debug, "  - %s", Log::cut(name, 256).c_str());
    }
    return names;
}

uint64_t FTP::remoteFileSize(const std::string& name, const std::string& mode) const
{
    const auto settings = m_config.update();
    // Shown as the address, masked, with the name after it.
    log(Log::Debug, "Getting size of remote file : %s",
        Log::cut(Utils::combinePath(Log::maskSecrets(settings.ftpUrl), name)).c_str());
    try {
        FtpClient client;
        client.setMode(clientMode(mode));
        // Bounded like the listing: a server that accepts the connection and
        // never answers would otherwise hold the check and its lock.
        client.setTimeout(transferTimeout(settings.ftpTimeoutSec));
        return client.getRemoteFilesize(settings.ftpUrl, name);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Failed to get size of remote file : %s", Log::cut(e.what()).c_str());
    }
    return 0;
}

bool FTP::downloadPackage(std::shared_ptr<Package> package)
{
    log(Log::Debug, "Downloading file from FTP to : %s",
        package ? Log::cut(package->filepath()).c_str() : "(none)");

    // The file name becomes a local path and a remote one: only a sound
    // package with a plain file name is fetched.
    if (!package || !package->isValid() || !PackageCheck::isFileName(package->filename())) {
        log(Log::Error, "ERROR: Update package is invalid");
        downloadComplete.emit(this, package, false, "Update package is invalid");
        return false;
    }

    std::string message;
    bool ok = false;
    {
        BusyFlag busy(m_operationBusy);
        if (!busy.taken()) {
            log(Log::Info, "Another operation is in progress. Aborting.");
            downloadComplete.emit(this, package, false, "Another operation is in progress");
            return false;
        }
        try {
            ok = fetchPackage(package, message);
        } catch (const std::exception& e) {
            // Still one downloadComplete for this download.
            log(Log::Error, "ERROR: Download stopped : %s", Log::cut(e.what()).c_str());
            ok = false;
            message = "Download failed";
        }
    }
    // Announced without the lock, so that whatever the updater starts from
    // its slot finds the source free.
    downloadComplete.emit(this, package, ok, message);
    return ok;
}

bool FTP::fetchPackage(const std::shared_ptr<Package>& package, std::string& message)
{
    const std::string path = package->filepath();
    if (Utils::fileExists(path)) {
        if (verifyPackage(package)) {
            log(Log::Debug, "Skipping download. File exists : %s", Log::cut(path).c_str());
            message = "Success";
            return true;
        }
        // A partial file is resumed; one longer than the package cannot be a
        // part of it, and resuming past the end of the remote file fails at
        // every attempt.
        const int64_t local = Utils::fileSize(path);
        if (package->size() > 0 && local > 0 && static_cast<uint64_t>(local) > package->size()) {
            log(Log::Warning, "WARN: Local file is larger than the package, downloading afresh : %s",
                Log::cut(path).c_str());
            Utils::deleteFile(path);
        }
    }

    downloadProgress.emit(this, package, 0, "Starting download");
    const std::string mode = operationMode();
    if (!downloadFile(package, path, mode)) {
        message = "Download failed";
        return false;
    }

    downloadProgress.emit(this, package, 100, "Verifying");
    if (!verifyPackage(package)) {
        // The transfer ran to the end of the remote file, so this file is
        // whole and wrong: resuming it would append nothing and fail again at
        // every attempt. The next attempt starts afresh.
        log(Log::Warning, "WARN: Deleting package file that failed verification : %s", Log::cut(path).c_str());
        Utils::deleteFile(path);
        message = "Verify failed";
        return false;
    }
    downloadProgress.emit(this, package, 100, "Verified");
    message = "Success";
    return true;
}

bool FTP::downloadFile(std::shared_ptr<Package> package, const std::string& localPath, const std::string& mode)
{
    const auto settings = m_config.update();
    m_lastPercent = 0;
    try {
        FtpClient client;
        client.setMode(clientMode(mode));
        client.setResumeDownload(true);
        client.attachProgressCallback(
            [this, package](Transfer::Size done, Transfer::Size total) { reportProgress(package, done, total); });
        client.setTimeout(transferTimeout(settings.ftpTimeoutSec));
        client.download(settings.ftpUrl, package->filename(), localPath);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not download from FTP : %s", Log::cut(e.what()).c_str());
        return false;
    }
    return true;
}

void FTP::reportProgress(const std::shared_ptr<Package>& package, Transfer::Size done, Transfer::Size total)
{
    // The client aborts the transfer when a callback throws.
    if (m_stopping)
        throw std::runtime_error("Source is stopping");
    int percent = 0;
    if (total > 0)
        percent = done >= total ? 100 : static_cast<int>(done * 100 / total);
    if (percent - m_lastPercent <= 4)
        return;
    const std::string text = String::format("%.1f/%.1f MB", static_cast<double>(done) / 1000000.0,
                                            static_cast<double>(total) / 1000000.0);
    downloadProgress.emit(this, package, percent, text);
    m_lastPercent = percent;
}

} // namespace Sources
} // namespace Update

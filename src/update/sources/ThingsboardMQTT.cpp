#include "update/sources/ThingsboardMQTT.h"

#include "Config.h"
#include "FtpClient.h"
#include "HttpClient.h"
#include "Json.h"
#include "Log.h"
#include "String.h"
#include "Thread.h"
#include "Url.h"
#include "Utils.h"
#include "thingsboard/Connector.h"
#include "thingsboard/DetachSlot.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Update {
namespace Sources {

namespace {

const char LogName[] = "[Update::Source::Thingsboard] ";

std::string megabytes(uint64_t done, uint64_t total)
{
    return String::format("%.1f/%.1f MB", static_cast<double>(done) / 1e6, static_cast<double>(total) / 1e6);
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Puts a file back to the length it had before a failed transfer; a file
// that did not exist before goes.
void cutBack(const std::string& path, uint64_t before, bool existed)
{
    std::error_code error;
    if (!existed)
        std::filesystem::remove(path, error);
    else
        std::filesystem::resize_file(path, before, error);
}

} // namespace

std::atomic<int> ThingsboardMQTT::m_requestId{0};

// Keeps the source alive for the calls that the connector's, the timer's and
// a transfer's threads make into it, without a lock held across a call: a
// call may publish (the MQTT library's lock) while the library's receive
// thread, holding that lock, delivers a message that calls in here.
struct ThingsboardMQTT::Life
{
    std::mutex mutex;
    std::condition_variable idle;
    ThingsboardMQTT* source = nullptr;
    // One entry per call under way, under the caller's thread; a call may
    // nest in another on the same thread.
    std::multiset<std::thread::id> inside;

    // Runs call on the source while it is there. Nothing escapes into the
    // connector's, the timer's or a transfer's thread.
    template <class F>
    void with(const char* what, F&& call)
    {
        ThingsboardMQTT* target = nullptr;
        const std::thread::id self = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (source == nullptr)
                return;
            target = source;
            inside.insert(self);
        }
        try {
            call(*target);
        } catch (const std::exception& e) {
            Log::error("%sERROR: %s failed : %s", LogName, what, e.what());
        } catch (...) {
            Log::error("%sERROR: %s failed", LogName, what);
        }
        std::lock_guard<std::mutex> lock(mutex);
        inside.erase(inside.find(self));
        idle.notify_all();
    }

    // Lets no call in any more and waits for those under way on other
    // threads; one of this thread's own, further up its stack, cannot be
    // waited for and finds the source gone once it returns.
    void end()
    {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(mutex);
        source = nullptr;
        idle.wait(lock, [&] { return inside.size() == inside.count(self); });
    }
};

ThingsboardMQTT::ThingsboardMQTT(Package::Type packageType,
                                 const std::shared_ptr<Thingsboard::Connector>& link, vorn::Config& settings)
    : Source("Thingsboard")
    , config(settings)
    , type(packageType)
    , m_life(std::make_shared<Life>())
    , m_connector(link)
    , m_chunkTimer(Timer::SingleShot)
{
    {
        const std::string folder = packageFolder();
        std::lock_guard<std::mutex> lock(m_notifyMutex);
        loadPendingNotifications(folder);
    }
    m_life->source = this;
    std::shared_ptr<Life> life = m_life;
    m_chunkTimer.timeout.connect(
        [life] { life->with("Chunk time-out", [](ThingsboardMQTT& s) { s.onChunkTimeout(); }); });
    if (!link)
        return;
    const bool firmware = type == Package::Firmware;
    // Connected before the mutex is taken: a slot already running on the
    // connector's thread takes it, so no lock of ours is held across a call
    // into the connector.
    int slots[5];
    slots[0] = link->connected.connect(
        [life] { life->with("Connection", [](ThingsboardMQTT& s) { s.onConnected(); }); });
    slots[1] = link->disconnected.connect(
        [life] { life->with("Disconnection", [](ThingsboardMQTT& s) { s.onDisconnected(); }); });
    slots[2] = link->attributesReceived.connect([life](const json& attributes) {
        life->with("Attributes", [&attributes](ThingsboardMQTT& s) { s.onAttributesReceived(attributes); });
    });
    auto onChunk = [life](const std::string& payload) {
        life->with("Chunk", [&payload](ThingsboardMQTT& s) { s.onChunkReceived(payload); });
    };
    auto onError = [life](const std::string& text) {
        life->with("Server error", [&text](ThingsboardMQTT& s) { s.onErrorReceived(text); });
    };
    slots[3] = firmware ? link->fwChunkReceived.connect(onChunk) : link->swChunkReceived.connect(onChunk);
    slots[4] = firmware ? link->fwErrorReceived.connect(onError) : link->swErrorReceived.connect(onError);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::copy(std::begin(slots), std::end(slots), std::begin(m_slots));
}

ThingsboardMQTT::~ThingsboardMQTT()
{
    release();
    m_chunkTimer.stop();
}

void ThingsboardMQTT::release()
{
    // Waits for a slot, timer or transfer call in hand on another thread.
    m_life->end();
    std::shared_ptr<Thingsboard::Connector> link;
    int slots[5];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_released)
            return;
        m_released = true;
        link = m_connector.lock();
        m_connector.reset();
        std::copy(std::begin(m_slots), std::end(m_slots), std::begin(slots));
    }
    endDownload("Lost connection");
    if (!link)
        return;
    const bool firmware = type == Package::Firmware;
    // From inside one of these emissions the slot stays, but finds the
    // source gone through m_life.
    Thingsboard::detachSlot(link->connected, slots[0]);
    Thingsboard::detachSlot(link->disconnected, slots[1]);
    Thingsboard::detachSlot(link->attributesReceived, slots[2]);
    Thingsboard::detachSlot(firmware ? link->fwChunkReceived : link->swChunkReceived, slots[3]);
    Thingsboard::detachSlot(firmware ? link->fwErrorReceived : link->swErrorReceived, slots[4]);
}

std::shared_ptr<Thingsboard::Connector> ThingsboardMQTT::connector() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connector.lock();
}

std::string ThingsboardMQTT::prefix() const
{
    return type == Package::Firmware ? "fw_" : "sw_";
}

std::string ThingsboardMQTT::packageFolder() const
{
    return Utils::combinePath(config.update().storage, type == Package::Firmware ? "firmware" : "software");
}

long ThingsboardMQTT::chunkTimeoutSec() const
{
    const int seconds = config.update().ftpTimeoutSec;
    // A day bounds the wait and keeps the milliseconds inside an int.
    return seconds <= 0 ? 300 : std::min(seconds, 86400);
}

void ThingsboardMQTT::check()
{
    std::shared_ptr<Thingsboard::Connector> link = connector();
    if (!link)
        return;
    std::vector<std::string> keys;
    for (const char* key : {"version", "title", "url", "checksum_algorithm", "checksum", "size"})
        keys.push_back(prefix() + key);
    link->requestAttributes(keys);
}

void ThingsboardMQTT::onConnected()
{
    check();
    sendPendingNotifications();
}

void ThingsboardMQTT::onDisconnected()
{
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A direct transfer does not use the server link.
        if (m_phase != Phase::Chunks)
            return;
        id = m_downloadId;
    }
    endDownload("Lost connection", id);
}

void ThingsboardMQTT::onAttributesReceived(const json& attributes)
{
    const std::string folder = packageFolder();
    if (Log::enabled(Log::Debug)) {
        log(Log::Debug, "Checking for available '%s' updates", Package::typeToString(type).c_str());
        log(Log::Debug, "Parsing attributes for update : %s", Json::forLog(attributes).c_str());
    }
    auto package = std::make_shared<Package>();
    package->setPath(folder);
    package->fromJson(attributes, type);
    if (package->isValid()) {
        log(Log::Debug, "Update available (type=%s)!", package->typeStr().c_str());
        checkComplete.emit(this, package, true, "Update available!");
    } else {
        log(Log::Debug, "No updates available");
        checkComplete.emit(this, std::shared_ptr<Package>(), false, "No updates available");
    }
}

void ThingsboardMQTT::download(std::shared_ptr<Package> package)
{
    if (!package)
        return;
    const std::string path = package->filepath();
    // Checked again here: the file name and folder become a path on disk.
    if (!package->isValid()) {
        log(Log::Error, "ERROR: Refusing to download an invalid package");
        downloadComplete.emit(this, package, false, "Invalid package");
        return;
    }
    const vorn::Config::UpdateSettings settings = config.update();
    uint64_t id = 0;
    bool released = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        released = m_released;
        if (!released) {
            if (m_phase != Phase::Idle)
                log(Log::Warning, "WARN: Dropping the download of %s", current ? current->filename().c_str() : "");
            current = package;
            if (file.is_open())
                file.close();
            m_phase = Phase::Idle;
            id = ++m_downloadId;
        }
    }
    if (released) {
        downloadComplete.emit(this, package, false, "Lost connection");
        return;
    }
    m_chunkTimer.stop();
    log(Log::Debug, "Downloading '%s' package : %s", package->typeStr().c_str(), path.c_str());
    if (!Utils::pathExists(settings.storage)) {
        log(Log::Warning, "WARN: Storage path does not exist. Creating : %s", settings.storage.c_str());
        Utils::makePath(settings.storage);
    }
    Utils::makePath(package->path());

    const uint64_t size = package->size();
    const bool linked = !package->url().empty();
    const uint64_t existing = Utils::fileExists(path) ? static_cast<uint64_t>(Utils::fileSize(path)) : 0;
    if (existing > 0 && (size == 0 || existing >= size)) {
        if (size == 0 || existing == size) {
            log(Log::Warning, "WARN: File already exists. Checking integrity.");
            if (verifyPackage(package)) {
                downloadProgress.emit(this, package, 100, "Verified");
                downloadComplete.emit(this, package, true, "Success");
                return;
            }
        }
        // A file that fills the whole package and does not verify would only
        // be verified again at every retry; a link's partial file is resumed.
        if (size != 0 || !linked) {
            log(Log::Warning, "WARN: Removing package file that cannot be right : %s", path.c_str());
            Utils::deleteFile(path);
        }
    }

    if (linked) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (id != m_downloadId)
                return;
            m_phase = Phase::Direct;
        }
        const long timeout = chunkTimeoutSec();
        std::shared_ptr<Life> life = m_life;
        try {
            Thread::startDetached([life, package, id, timeout] {
                try {
                    downloadViaDirectUrl(life, package, id, timeout);
                } catch (...) {
                    Log::error("%sERROR: Direct download failed", LogName);
                }
            });
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Could not start the download : %s", e.what());
            endDownload("Download failed", id);
        }
        return;
    }

    // Resume at the start of the chunk that holds the file's end, with the
    // file cut there: the chunks are the server's boundaries, and anything
    // after the last whole chunk is fetched again.
    const uint64_t have = Utils::fileExists(path) ? static_cast<uint64_t>(Utils::fileSize(path)) : 0;
    const uint64_t index = have / ChunkSize;
    if (have > 0) {
        std::error_code error;
        std::filesystem::resize_file(path, index * ChunkSize, error);
        if (error)
            log(Log::Warning, "WARN: Could not cut %s : %s", path.c_str(), error.message().c_str());
    }
    // A package that cannot fit beside the storage's reserve is refused
    // before its first chunk: the agent's own saves need that space.
    const std::string folder = Transfer::folderOf(path);
    Transfer::Limit room;
    room.setFolder(folder);
    const std::string tooLarge = size > index * ChunkSize ? room.check(index * ChunkSize, size - index * ChunkSize)
                                                          : std::string();
    if (!tooLarge.empty()) {
        log(Log::Error, "ERROR: %s", tooLarge.c_str());
        Utils::deleteFile(path);
        downloadComplete.emit(this, package, false, tooLarge);
        return;
    }
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (id != m_downloadId)
            return;
        // The package is the agent's alone, as a direct download's is.
        if (Utils::createPrivateFile(path))
            file.open(path, std::ios::binary | std::ios::app);
        opened = file.is_open();
        if (opened) {
            chunkSize = ChunkSize;
            chunkIndex = static_cast<int32_t>(index);
            m_stored = index * ChunkSize;
            m_room = Transfer::Limit();
            m_room.setFolder(folder);
            // More bytes than the server announced is a failed download, as
            // on a direct link.
            m_room.setAnnounced(size);
            m_phase = Phase::Chunks;
        }
    }
    if (!opened) {
        log(Log::Error, "ERROR: Cannot store update data in : %s", path.c_str());
        downloadComplete.emit(this, package, false, "Cannot store update data in : " + path);
        return;
    }
    downloadNextChunk(id);
}

void ThingsboardMQTT::downloadNextChunk(uint64_t id)
{
    std::shared_ptr<Package> package;
    int chunkId = 0;
    uint64_t stored = 0;
    uint32_t size = 0;
    const long timeout = chunkTimeoutSec();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::Chunks || id != m_downloadId || !current)
            return;
        package = current;
        chunkId = chunkIndex++;
        stored = m_stored;
        size = chunkSize;
        m_chunkDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    }
    int requestId = m_requestId.load();
    while (!m_requestId.compare_exchange_weak(requestId, requestId == INT_MAX ? 0 : requestId + 1)) {
    }
    const uint64_t total = package->size();
    const int percent = total == 0 ? 0 : static_cast<int>(stored * 100 / total);
    const std::string text = megabytes(stored, total);
    log(Log::Debug, "Downloading %s chunk : requestId=%d, chunkId=%d, chunkSize=%u, downloaded=%s, progress=%d%%",
        package->typeStr().c_str(), requestId, chunkId, size, text.c_str(), percent);

    std::shared_ptr<Thingsboard::Connector> link = connector();
    if (!link) {
        endDownload("Lost connection", id);
        return;
    }
    m_chunkTimer.start(static_cast<int>(timeout * 1000));
    if (type == Package::Firmware)
        link->sendFirmwareChunkRequest(requestId, chunkId, static_cast<int>(size));
    else
        link->sendSoftwareChunkRequest(requestId, chunkId, static_cast<int>(size));
    downloadProgress.emit(this, package, percent, text);
}

void ThingsboardMQTT::onChunkReceived(const std::string& payload)
{
    std::shared_ptr<Package> package;
    uint64_t id = 0;
    uint64_t stored = 0;
    bool complete = false;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::Chunks || !file.is_open()) {
            log(Log::Warning, "WARN: Ignoring a chunk of %zu bytes : no download is running", payload.size());
            return;
        }
        id = m_downloadId;
        package = current;
        const uint64_t size = package->size();
        const bool last = m_stored + payload.size() >= size;
        // Only the chunk that completes the package may be short: a short
        // one before it would shift everything after it, and an empty one
        // would have us ask past the end for ever.
        if (payload.size() > chunkSize || (!last && payload.size() != chunkSize)) {
            failure = String::format("Chunk of %zu bytes where %u were asked for", payload.size(), chunkSize);
        } else if (!(failure = m_room.check(m_stored, payload.size())).empty()) {
            // A part that filled the storage, or that runs past the size,
            // goes: resumed, it would only fail the same way again.
            file.close();
            Utils::deleteFile(package->filepath());
        } else {
            file.write(payload.data(), static_cast<std::streamsize>(payload.size()));
            if (file)
                m_stored += payload.size();
            if (file && last) {
                file.close();
                complete = true;
                m_phase = Phase::Verifying;
            }
            if (!file)
                failure = "Cannot store update data in : " + package->filepath();
        }
        stored = m_stored;
    }
    if (!failure.empty()) {
        log(Log::Error, "ERROR: %s", failure.c_str());
        endDownload(failure, id);
        return;
    }
    if (!complete) {
        downloadNextChunk(id);
        return;
    }
    m_chunkTimer.stop();
    const std::string text = megabytes(stored, package->size());
    log(Log::Debug, "Download complete. Stored : %s", text.c_str());
    startVerification(id, package, text);
}

void ThingsboardMQTT::startVerification(uint64_t id, const std::shared_ptr<Package>& package,
                                        const std::string& stored)
{
    // This runs on the MQTT library's receive thread, which every link of
    // the process shares: a checksum of a large package there (and what the
    // updater does with the end) would hold back every other link's messages
    // and keep-alives for seconds.
    std::shared_ptr<Life> life = m_life;
    try {
        Thread::startDetached([life, package, id, stored] {
            life->with("Verification", [&](ThingsboardMQTT& s) { s.finishChunks(id, package, stored); });
        });
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not start the verification : %s", e.what());
        endDownload("Verification could not start", id);
    }
}

void ThingsboardMQTT::finishChunks(uint64_t id, const std::shared_ptr<Package>& package, const std::string& stored)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Released or replaced by another download meanwhile: that one
        // has reported the end already.
        if (m_phase != Phase::Verifying || id != m_downloadId)
            return;
        m_phase = Phase::Idle;
    }
    downloadProgress.emit(this, package, 100, stored);
    finishVerified(package);
}

void ThingsboardMQTT::onErrorReceived(const std::string& text)
{
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::Chunks) {
            log(Log::Warning, "WARN: Ignoring a server error, no download is running : %s", Log::cut(text).c_str());
            return;
        }
        id = m_downloadId;
    }
    log(Log::Error, "ERROR: Server error : %s", Log::cut(text).c_str());
    endDownload(Log::cut(text), id);
}

void ThingsboardMQTT::onChunkTimeout()
{
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::Chunks)
            return;
        // An expiry that a newer request overtook.
        if (std::chrono::steady_clock::now() < m_chunkDeadline)
            return;
        id = m_downloadId;
    }
    log(Log::Error, "ERROR: No chunk arrived within %ld s", chunkTimeoutSec());
    endDownload("Timed out waiting for a chunk", id);
}

bool ThingsboardMQTT::endDownload(const std::string& text, uint64_t id)
{
    std::shared_ptr<Package> package;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase == Phase::Idle || (id != 0 && id != m_downloadId))
            return false;
        m_phase = Phase::Idle;
        if (file.is_open())
            file.close();
        package = current;
    }
    m_chunkTimer.stop();
    downloadComplete.emit(this, package, false, text);
    return true;
}

void ThingsboardMQTT::finishVerified(const std::shared_ptr<Package>& package)
{
    if (verifyPackage(package)) {
        downloadProgress.emit(this, package, 100, "Verified");
        downloadComplete.emit(this, package, true, "Success");
        return;
    }
    // The transfer was complete, so resuming this file could only give the
    // same bytes again: the next attempt starts afresh.
    log(Log::Warning, "WARN: Removing package file that failed verification : %s", package->filepath().c_str());
    Utils::deleteFile(package->filepath());
    downloadComplete.emit(this, package, false, "Checksum failed");
}

bool ThingsboardMQTT::directRunning(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phase == Phase::Direct && m_downloadId == id;
}

void ThingsboardMQTT::downloadViaDirectUrl(std::shared_ptr<Life> life, std::shared_ptr<Package> package,
                                           uint64_t id, long timeoutSec)
{
    const std::string link = package->url();
    const std::string path = package->filepath();
    const std::string scheme = lower(Url(link).scheme());
    const std::string protocol = scheme.empty() ? std::string("the link") : String::toUpper(scheme);
    std::string error;
    life->with("Direct download", [&](ThingsboardMQTT& s) {
        s.log(Log::Info, "Downloading via direct link from : %s", Log::maskSecrets(link).c_str());
    });

    const bool existed = Utils::fileExists(path);
    const uint64_t before = existed ? static_cast<uint64_t>(Utils::fileSize(path)) : 0;
    uint64_t lastPercent = 0;
    auto progress = [&](Transfer::Size done, Transfer::Size total) {
        bool running = false;
        life->with("Download progress", [&](ThingsboardMQTT& s) {
            running = s.directRunning(id);
            const uint64_t percent = total == 0 ? 0 : done * 100 / total;
            if (running && percent > lastPercent && percent - lastPercent > 4) {
                lastPercent = percent;
                s.downloadProgress.emit(&s, package, static_cast<int>(percent), megabytes(done, total));
            }
        });
        // The source went or started another download: stop here.
        if (!running)
            throw std::runtime_error("Download abandoned");
    };

    try {
        if (scheme == "ftp") {
            FtpClient ftp;
            ftp.attachProgressCallback(progress);
            ftp.setTimeout(timeoutSec);
            ftp.setResumeDownload(true);
            ftp.setSizeBound(package->linkSize());
            ftp.download(link, std::string(), path);
        } else if (scheme == "http") {
            HttpClient http;
            http.attachProgressCallback(progress);
            http.setResumeDownload(true);
            // The server's size holds whatever the host announces.
            http.setSizeBound(package->linkSize());
            http.setTimeout(timeoutSec);
            const int status = http.download(link, path);
            if (status != 200 && status != 206) {
                error = String::format("HTTP status %d", status);
                // Past the end of a file that never verified: it holds the
                // whole resource or more and can only be fetched afresh.
                if (status == 416 && before > 0)
                    cutBack(path, 0, false);
                else
                    cutBack(path, before, existed);
            }
        } else {
            error = "Unsupported link scheme '" + scheme + "'";
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    life->with("Direct download",
               [&](ThingsboardMQTT& s) { s.finishDirect(id, package, protocol, error); });
}

void ThingsboardMQTT::finishDirect(uint64_t id, const std::shared_ptr<Package>& package, const std::string& protocol,
                                   const std::string& error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::Direct || id != m_downloadId)
            return;
        m_phase = Phase::Idle;
    }
    if (!error.empty()) {
        // The reason goes to management with the end of the download; a
        // client's text may carry the link, credentials and all.
        const std::string reason = Log::cut(Log::maskSecrets(error));
        log(Log::Error, "ERROR: Could not download from %s : %s", protocol.c_str(), reason.c_str());
        downloadComplete.emit(this, package, false, reason);
        return;
    }
    finishVerified(package);
}

} // namespace Sources
} // namespace Update

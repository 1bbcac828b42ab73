#include "Transfer.h"

#include "Utils.h"

#include <curl/curl.h>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <sys/statvfs.h>

namespace Transfer {

namespace {

// Free space is read again after this much was written, so that what others
// write meanwhile counts too.
constexpr Size MeasureStep = 1024 * 1024;
constexpr Size MinimumReserve = 8 * 1024 * 1024;
constexpr Size MaximumReserve = 256 * 1024 * 1024;

std::mutex probeMutex;
FreeSpaceProbe freeSpaceProbe;

bool statFreeSpace(const std::string& folder, Size& available, Size& capacity)
{
    struct statvfs fs;
    if (::statvfs(folder.c_str(), &fs) != 0)
        return false;
    // What unprivileged users may still take: blocks the file system keeps
    // for root stay for root's other services.
    available = static_cast<Size>(fs.f_bavail) * fs.f_frsize;
    capacity = static_cast<Size>(fs.f_blocks) * fs.f_frsize;
    return true;
}

bool readFreeSpace(const std::string& folder, Size& available, Size& capacity)
{
    FreeSpaceProbe probe;
    {
        std::lock_guard<std::mutex> lock(probeMutex);
        probe = freeSpaceProbe;
    }
    return probe ? probe(folder, available, capacity) : statFreeSpace(folder, available, capacity);
}

} // namespace

void setFreeSpaceProbe(FreeSpaceProbe probe)
{
    std::lock_guard<std::mutex> lock(probeMutex);
    freeSpaceProbe = std::move(probe);
}

Size storageReserve(Size capacity)
{
    return std::max(MinimumReserve, std::min(capacity / 20, MaximumReserve));
}

void Limit::setAnnounced(Size size)
{
    m_announced = size;
}

Size Limit::announced() const
{
    return m_announced;
}

void Limit::setMaximum(Size size)
{
    m_maximum = size;
}

void Limit::setFolder(const std::string& folder)
{
    m_folder = folder;
    m_measured = false;
}

bool Limit::measure()
{
    Size available = 0;
    Size capacity = 0;
    m_sinceMeasure = 0;
    // A file system that reports no capacity at all (some virtual ones)
    // tells nothing about its space.
    m_measured = readFreeSpace(m_folder, available, capacity) && capacity > 0;
    if (m_measured) {
        const Size reserve = storageReserve(capacity);
        m_reserve = reserve;
        m_room = available > reserve ? available - reserve : 0;
    }
    return m_measured;
}

std::string Limit::check(Size done, Size size)
{
    if (m_announced > 0 && (done > m_announced || size > m_announced - done))
        return "The transfer passes its announced size of " + std::to_string(m_announced) + " bytes";
    if (m_maximum > 0 && (done > m_maximum || size > m_maximum - done))
        return "The transfer passes its bound of " + std::to_string(m_maximum) + " bytes";
    if (m_folder.empty())
        return std::string();
    // Measured anew when the room seems spent, as others may have freed
    // some; a file system whose space cannot be read is not held back.
    if (!m_measured || m_sinceMeasure >= MeasureStep || size > m_room) {
        if (!measure())
            return std::string();
    }
    if (size > m_room)
        return "The transfer would leave its storage less free space than its reserve of " +
               std::to_string(m_reserve) + " bytes";
    m_room -= size;
    m_sinceMeasure += size;
    return std::string();
}

void initLibrary()
{
    static std::once_flag once;
    // Never cleaned up: clients live on many threads until the process ends.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void* newHandle(const char* protocols)
{
    initLibrary();
    CURL* handle = curl_easy_init();
    if (handle == nullptr)
        throw std::runtime_error("could not get CURL handle.");
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    // Timeouts by signal would hit whichever thread the signal lands on.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSec);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setLowSpeedTime(handle, DefaultLowSpeedTimeSec);
    return handle;
}

void setLowSpeedTime(void* handle, long seconds)
{
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
    // The speed is only checked while data may flow; libcurl's own wait for
    // an FTP reply would otherwise be two minutes.
    curl_easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
}

void Progress::attach(ProgressCallback callback)
{
    m_callbacks.push_back(std::move(callback));
}

bool Progress::fail(std::exception_ptr failure) noexcept
{
    if (!m_pending)
        m_pending = failure;
    return false;
}

bool Progress::notify(Size done, Size total) noexcept
{
    try {
        for (const ProgressCallback& callback : m_callbacks) {
            if (callback)
                callback(done, total);
        }
        return true;
    } catch (...) {
        if (!m_pending)
            m_pending = std::current_exception();
        return false;
    }
}

void Progress::rethrowPending()
{
    if (m_pending) {
        std::exception_ptr pending = m_pending;
        m_pending = nullptr;
        std::rethrow_exception(pending);
    }
}

void perform(void* handle, Progress& progress)
{
    CURLcode code = curl_easy_perform(static_cast<CURL*>(handle));
    // The contexts of the callbacks live on the caller's stack: a later
    // operation that does not set its own must not find a stale pointer.
    curl_easy_setopt(handle, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    progress.rethrowPending();
    if (code == CURLE_OPERATION_TIMEDOUT)
        throw TimedOut(curl_easy_strerror(code));
    if (code != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(code));
}

std::string writeErrorText()
{
    return curl_easy_strerror(CURLE_WRITE_ERROR);
}

bool writeBlock(std::ostream& out, const char* data, std::size_t size)
{
    out.write(data, static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

std::size_t receive(std::ostream& out, const char* data, std::size_t size, Size& done, Limit& limit,
                    Progress& progress)
{
    const std::string passed = limit.check(done, size);
    if (!passed.empty()) {
        progress.fail(std::make_exception_ptr(Overrun(passed)));
        return 0;
    }
    if (!writeBlock(out, data, size))
        return 0;
    done += size;
    return progress.notify(done, limit.announced()) ? size : 0;
}

bool openDownloadFile(std::fstream& file, const std::string& path, bool resume)
{
    // What comes may be anything the source holds, fetched with credentials.
    if (!Utils::createPrivateFile(path))
        return false;
    if (resume && std::ifstream(path, std::ios::binary).is_open())
        file.open(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::ate);
    else
        file.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    return file.is_open();
}

Size resumeOffset(std::ostream& out, bool resume)
{
    if (!resume)
        return 0;
    std::streamoff position = out.tellp();
    return position > 0 ? static_cast<Size>(position) : 0;
}

void discardDownloadFile(std::fstream& file, const std::string& path)
{
    file.close();
    std::remove(path.c_str());
}

std::string folderOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void closeDownloadFile(std::fstream& file)
{
    file.close();
    if (file.fail())
        throw std::runtime_error(writeErrorText());
}

} // namespace Transfer

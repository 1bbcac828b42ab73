#include "Transfer.h"

#include "Utils.h"

#include <curl/curl.h>
#include <mutex>
#include <stdexcept>

namespace Transfer {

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

std::size_t receive(std::ostream& out, const char* data, std::size_t size, Size& done, Size total,
                    Progress& progress)
{
    if (!writeBlock(out, data, size))
        return 0;
    done += size;
    return progress.notify(done, total) ? size : 0;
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

void closeDownloadFile(std::fstream& file)
{
    file.close();
    if (file.fail())
        throw std::runtime_error(writeErrorText());
}

} // namespace Transfer

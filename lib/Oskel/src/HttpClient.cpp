#include "HttpClient.h"

#include <curl/curl.h>
#include <fstream>
#include <stdexcept>

// What the download callback needs to know about the transfer.
struct HttpClient::Record
{
    HttpClient* client = nullptr;
    std::fstream* file = nullptr;
    Transfer::Size position = 0;
    Transfer::Limit limit;
    // Decided at the first block, once the status is known.
    bool statusChecked = false;
    bool keepBody = true;
};

HttpClient::HttpClient() : m_curl(Transfer::newHandle("http,https")) {}

HttpClient::~HttpClient()
{
    curl_easy_cleanup(m_curl);
}

void HttpClient::setTimeout(long seconds)
{
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, seconds);
}

void HttpClient::setLowSpeedTime(long seconds)
{
    Transfer::setLowSpeedTime(m_curl, seconds);
}

void HttpClient::setResumeDownload(bool resume)
{
    m_resume = resume;
}

void HttpClient::setSizeBound(Transfer::Size size)
{
    m_sizeBound = size;
}

void HttpClient::attachProgressCallback(Transfer::ProgressCallback callback)
{
    m_progress.attach(std::move(callback));
}

Transfer::Size HttpClient::getRemoteFilesize(const std::string& url)
{
    prepare(url, true, 0, &HttpClient::writeCallback, nullptr);
    Transfer::perform(m_curl, m_progress);

    curl_off_t size = -1;
    if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK || size < 0)
        return 0;
    return static_cast<Transfer::Size>(size);
}

int HttpClient::download(const std::string& url, const std::string& path)
{
    std::fstream file;
    if (!Transfer::openDownloadFile(file, path, m_resume))
        throw std::runtime_error("Could not open file : " + path);

    Transfer::Size offset = Transfer::resumeOffset(file, m_resume);

    Record record;
    record.client = this;
    record.file = &file;
    record.position = offset;
    // The size the server announces before the body: a body that runs on
    // past it (or past the storage's reserve, with none announced) is cut.
    record.limit.setAnnounced(getRemoteFilesize(url));
    record.limit.setFolder(Transfer::folderOf(path));
    record.limit.setMaximum(m_sizeBound);

    try {
        prepare(url, false, offset, &HttpClient::downloadCallback, &record);
        try {
            Transfer::perform(m_curl, m_progress);
        } catch (const Transfer::Overrun&) {
            throw;
        } catch (const std::exception&) {
            if (!rangeIgnored(offset, record.position))
                throw;
            // The server answered the resume with the whole resource: the part
            // here is of no use, and kept, it would fail every later
            // attempt the same way. The file starts again from its first byte.
            file.close();
            if (!Transfer::openDownloadFile(file, path, false))
                throw std::runtime_error("Could not open file : " + path);
            record.position = 0;
            prepare(url, false, 0, &HttpClient::downloadCallback, &record);
            Transfer::perform(m_curl, m_progress);
        }
    } catch (const Transfer::Overrun&) {
        Transfer::discardDownloadFile(file, path);
        throw;
    }

    long code = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &code);
    Transfer::closeDownloadFile(file);
    return static_cast<int>(code);
}

bool HttpClient::rangeIgnored(Transfer::Size offset, Transfer::Size position) const
{
    // libcurl refuses a whole answer (200) to a ranged request before any
    // of its body is taken; any other failure keeps its error.
    long code = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &code);
    return offset > 0 && position == offset && code == 200;
}

void HttpClient::prepare(const std::string& url, bool headOnly, Transfer::Size resumeFrom,
                         WriteFunction writeFunction, void* writeData)
{
    // Options stay on the handle from one request to the next, so each one
    // sets all that it depends on: the offset of a resumed download would
    // otherwise make a later size query ask for a range and report its size.
    curl_easy_setopt(m_curl, CURLOPT_NOBODY, headOnly ? 1L : 0L);
    if (!headOnly)
        curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(m_curl, CURLOPT_HEADER, 0L);
    curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 0L);
    // A server that ignores the range answers with the whole resource (200):
    // libcurl then fails the resumed transfer before any byte is written, so
    // the whole resource never lands behind the part already here.
    curl_easy_setopt(m_curl, CURLOPT_RANGE, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeFrom));
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, writeFunction);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, writeData);
}

std::size_t HttpClient::writeCallback(char* data, std::size_t size, std::size_t count, void* context)
{
    std::size_t bytes = size * count;
    if (context != nullptr)
        static_cast<std::string*>(context)->append(data, bytes);
    return bytes;
}

std::size_t HttpClient::downloadCallback(char* data, std::size_t size, std::size_t count, void* context)
{
    std::size_t bytes = size * count;
    Record* record = static_cast<Record*>(context);
    if (bytes == 0 || record == nullptr || record->file == nullptr)
        return bytes;

    if (!record->statusChecked) {
        record->statusChecked = true;
        long code = 0;
        curl_easy_getinfo(record->client->m_curl, CURLINFO_RESPONSE_CODE, &code);
        // A file that is being resumed holds part of the resource and may be
        // continued later: an error page written into it would corrupt it for
        // good. The status still reaches the caller.
        record->keepBody = !record->client->m_resume || (code >= 200 && code < 300);
    }
    if (!record->keepBody)
        return bytes;

    return Transfer::receive(*record->file, data, bytes, record->position, record->limit,
                             record->client->m_progress);
}

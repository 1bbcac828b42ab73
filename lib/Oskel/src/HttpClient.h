#pragma once

#include "Transfer.h"

#include <cstddef>
#include <string>

// Downloads one resource over HTTP into a local file, optionally continuing
// a partial file, and returns the server's status. One object serves one
// transfer at a time on its caller's thread. Transfer failures throw
// std::runtime_error with libcurl's text; an HTTP error status is returned.
class HttpClient
{
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void setTimeout(long seconds);
    // Shortens or lengthens the time a stalled transfer is given
    // (Transfer::DefaultLowSpeedTimeSec unless set).
    void setLowSpeedTime(long seconds);
    void setResumeDownload(bool resume);
    // A bound on the whole file (0: none) learnt elsewhere than from the
    // server: a download that would pass it, or what the server announces,
    // fails with Transfer::Overrun.
    void setSizeBound(Transfer::Size size);
    void attachProgressCallback(Transfer::ProgressCallback callback);

    Transfer::Size getRemoteFilesize(const std::string& url);
    int download(const std::string& url, const std::string& path);

    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* context);
    static std::size_t downloadCallback(char* data, std::size_t size, std::size_t count, void* context);

private:
    struct Record;
    using WriteFunction = std::size_t (*)(char*, std::size_t, std::size_t, void*);

    void prepare(const std::string& url, bool headOnly, Transfer::Size resumeFrom, WriteFunction writeFunction,
                 void* writeData);
    bool rangeIgnored(Transfer::Size offset, Transfer::Size position) const;

    void* m_curl = nullptr;
    Transfer::Progress m_progress;
    bool m_resume = false;
    Transfer::Size m_sizeBound = 0;
};

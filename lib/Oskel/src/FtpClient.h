#pragma once

#include "Transfer.h"

#include <cstddef>
#include <iosfwd>
#include <list>
#include <string>

struct curl_slist;
class Url;

// Moves files to and from an FTP server: filtered folder listings, remote
// sizes, downloads that can resume a partial local file, and uploads under a
// temporary name that is renamed once the data is complete. One client
// belongs to one thread; every failure is a std::runtime_error with libcurl's
// text (or "Could not open file ..." for a local file).
class FtpClient
{
public:
    enum Mode
    {
        Passive = 0,
        Active = 1
    };

    FtpClient();
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    void setMode(Mode mode);
    void setTimeout(long seconds);
    // Shortens or lengthens the time a stalled transfer is given
    // (Transfer::DefaultLowSpeedTimeSec unless set).
    void setLowSpeedTime(long seconds);
    void setVerboseMode(bool on);
    void setResumeDownload(bool on);
    // A bound on each downloaded file (0: none) learnt elsewhere than from
    // the server: a download that would pass it fails with Transfer::Overrun
    // as one past the server's size does.
    void setSizeBound(Transfer::Size size);
    void attachProgressCallback(Transfer::ProgressCallback callback);

    // The folder's listing is bounded (1 MiB); a longer one fails.
    void list(const std::string& url, std::list<std::string>& names, const std::string& pattern);
    Transfer::Size getRemoteFilesize(const std::string& url);
    // The size of the file remoteFile's name names in the folder url.
    Transfer::Size getRemoteFilesize(const std::string& url, const std::string& remoteFile);
    // Downloads the file remoteFile's name names in the folder url (url
    // itself when remoteFile is empty). Data beyond the size the server
    // reports, or (into a local file) beyond what leaves its file system the
    // reserve, fails the download with Transfer::Overrun, and the local file
    // is removed; after any other failure it keeps what arrived.
    void download(const std::string& url, const std::string& remoteFile, const std::string& localFile);
    void download(const std::string& url, const std::string& remoteFile, std::ostream& out);
    // Uploads into the folder; remoteName is one file name, never read as
    // URL text.
    void upload(const std::string& url, const std::string& localFile, const std::string& remoteName);
    void upload(const Url& folder, const std::string& localFile, const std::string& remoteName);
    void upload(const std::string& url, std::istream& in, const std::string& remoteName);
    void upload(const Url& folder, std::istream& in, const std::string& remoteName);

    static std::string encodeUrl(const std::string& text);
    static std::string combinePath(const std::string& first, const std::string& second);
    static std::string getFilenameFromFilepath(const std::string& path);
    static std::string changeFilenameExt(const std::string& name, const std::string& extension);
    static bool match(const std::string& text, const std::string& pattern);

    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* context);
    static std::size_t readCallback(char* data, std::size_t size, std::size_t count, void* context);

private:
    struct Context;

    static std::string fileUrl(const std::string& url, const std::string& remoteFile);
    Transfer::Size remoteFilesize(const std::string& encodedUrl);
    void fetch(const std::string& encodedUrl, std::ostream& out, const std::string& folder);
    void prepare(const std::string& encodedUrl, bool nobody, bool upload, Transfer::Size resumeFrom,
                 Context* readContext, Context* writeContext);
    void clearPostQuote();

    void* m_curl = nullptr;
    curl_slist* m_postQuote = nullptr;
    Transfer::Progress m_progress;
    bool m_resume = false;
    Transfer::Size m_sizeBound = 0;
};

#include "FtpClient.h"

#include "String.h"
#include "Url.h"
#include "Utils.h"

#include <curl/curl.h>
#include <fstream>
#include <functional>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

// What libcurl's read and write callbacks need to know about the transfer.
struct FtpClient::Context
{
    FtpClient* client = nullptr;
    std::ostream* out = nullptr;
    std::istream* in = nullptr;
    Transfer::Size done = 0;
    // The size of an upload, for its progress reports.
    Transfer::Size total = 0;
    // The bounds of what a download or listing takes in.
    Transfer::Limit limit;
};

namespace {

// A listing of a few thousand entries: more than an update folder holds.
constexpr Transfer::Size MaxListingSize = 1024 * 1024;

// Frees the rename list on every way out of an upload, and detaches it from
// the handle first: libcurl keeps the pointer, and a later operation on the
// same client would otherwise run freed commands.
class PostQuoteGuard
{
public:
    explicit PostQuoteGuard(std::function<void()> clear) : m_clear(std::move(clear)) {}
    ~PostQuoteGuard() { m_clear(); }
    PostQuoteGuard(const PostQuoteGuard&) = delete;
    PostQuoteGuard& operator=(const PostQuoteGuard&) = delete;

private:
    std::function<void()> m_clear;
};

// A name that goes into an FTP command must stay one command: a CR or LF in
// it would let the name append commands of its own.
void checkCommandArgument(const std::string& name)
{
    if (name.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("Invalid remote file name: it holds a line break");
}

// The text handed to libcurl, which must name the server and user the
// address was written with: an address that composes to another one (a port
// by name, a "..") is refused here, before anything is sent.
std::string composed(const Url& url)
{
    if (!url.valid())
        throw std::runtime_error("Invalid address: its parts do not name one server, user and path");
    return url.toString();
}

} // namespace

FtpClient::FtpClient() : m_curl(Transfer::newHandle("ftp,ftps")) {}

FtpClient::~FtpClient()
{
    clearPostQuote();
    curl_easy_cleanup(m_curl);
}

void FtpClient::setMode(Mode mode)
{
    if (mode == Active)
        curl_easy_setopt(m_curl, CURLOPT_FTPPORT, "-");
    else
        curl_easy_setopt(m_curl, CURLOPT_FTPPORT, nullptr);
}

void FtpClient::setTimeout(long seconds)
{
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, seconds);
}

void FtpClient::setVerboseMode(bool on)
{
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, on ? 1L : 0L);
}

void FtpClient::setLowSpeedTime(long seconds)
{
    Transfer::setLowSpeedTime(m_curl, seconds);
}

void FtpClient::setResumeDownload(bool on)
{
    m_resume = on;
}

void FtpClient::setSizeBound(Transfer::Size size)
{
    m_sizeBound = size;
}

void FtpClient::attachProgressCallback(Transfer::ProgressCallback callback)
{
    m_progress.attach(std::move(callback));
}

void FtpClient::list(const std::string& url, std::list<std::string>& names, const std::string& pattern)
{
    const std::string folderUrl = composed(Url(url).folder());

    std::ostringstream listing;
    Context context;
    context.client = this;
    context.out = &listing;
    // Gathered in memory: a server that lists on and on must not take it all.
    context.limit.setMaximum(MaxListingSize);

    prepare(folderUrl, false, false, 0, nullptr, &context);
    curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    Transfer::perform(m_curl, m_progress);

    for (const std::string& line : String::split(listing.str(), "\n")) {
        // Folders in the Unix listing format.
        if (line.empty() || line[0] == 'd')
            continue;
        std::string::size_type blank = line.find_last_of(" \t");
        if (blank == std::string::npos)
            continue;
        std::string name = String::trim(line.substr(blank + 1));
        if (!name.empty() && match(name, pattern))
            names.push_back(name);
    }
}

Transfer::Size FtpClient::getRemoteFilesize(const std::string& url)
{
    return remoteFilesize(encodeUrl(url));
}

Transfer::Size FtpClient::getRemoteFilesize(const std::string& url, const std::string& remoteFile)
{
    return remoteFilesize(fileUrl(url, remoteFile));
}

std::string FtpClient::fileUrl(const std::string& url, const std::string& remoteFile)
{
    // The file's name goes under the address as a part of its own: appended
    // to the text, an at-sign in it would be read as the end of a user name.
    if (remoteFile.empty())
        return encodeUrl(url);
    return composed(Url(url).child(getFilenameFromFilepath(remoteFile)));
}

Transfer::Size FtpClient::remoteFilesize(const std::string& encodedUrl)
{
    prepare(encodedUrl, true, false, 0, nullptr, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    Transfer::perform(m_curl, m_progress);

    curl_off_t size = -1;
    if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK || size < 0)
        return 0;
    return static_cast<Transfer::Size>(size);
}

void FtpClient::download(const std::string& url, const std::string& remoteFile, std::ostream& out)
{
    fetch(fileUrl(url, remoteFile), out, std::string());
}

void FtpClient::fetch(const std::string& encodedUrl, std::ostream& out, const std::string& folder)
{
    Transfer::Size offset = Transfer::resumeOffset(out, m_resume);

    Context context;
    context.client = this;
    context.out = &out;
    context.done = offset;
    // A server that sends more than the size it reported, or that reports
    // none and sends on, is cut off before the storage fills.
    context.limit.setAnnounced(remoteFilesize(encodedUrl));
    if (!folder.empty())
        context.limit.setFolder(folder);
    context.limit.setMaximum(m_sizeBound);

    prepare(encodedUrl, false, false, offset, nullptr, &context);
    try {
        Transfer::perform(m_curl, m_progress);
    } catch (const Transfer::Overrun&) {
        throw;
    } catch (const Transfer::TimedOut&) {
        // Every byte may have come before the server fell silent: the file
        // is whole then, and the next attempt finds it so.
        throw;
    } catch (const std::exception& e) {
        // libcurl takes no more than the size the server reported and then
        // hangs up: a server that sends on fails the transfer with the whole
        // size here. Such a file has nothing left to resume; it goes.
        const Transfer::Size announced = context.limit.announced();
        if (announced > 0 && context.done >= announced)
            throw Transfer::Overrun(e.what());
        throw;
    }

    // Data still buffered in the stream must reach its target too, or the
    // download is not complete.
    if (!out.flush())
        throw std::runtime_error(Transfer::writeErrorText());
}

void FtpClient::download(const std::string& url, const std::string& remoteFile, const std::string& localFile)
{
    std::string path = localFile.empty() ? getFilenameFromFilepath(remoteFile) : localFile;
    std::fstream file;
    if (!Transfer::openDownloadFile(file, path, m_resume))
        throw std::runtime_error("Could not open file " + path);
    try {
        fetch(fileUrl(url, remoteFile), file, Transfer::folderOf(path));
    } catch (const Transfer::Overrun&) {
        Transfer::discardDownloadFile(file, path);
        throw;
    } catch (const std::exception& e) {
        // What arrived stays in the file, so that a resumed download continues it.
        file.close();
        throw std::runtime_error(e.what());
    }
    Transfer::closeDownloadFile(file);
}

void FtpClient::upload(const std::string& url, std::istream& in, const std::string& remoteName)
{
    upload(Url(url), in, remoteName);
}

void FtpClient::upload(const Url& folder, std::istream& in, const std::string& remoteName)
{
    const std::string fileUrl = composed(folder.child(remoteName));

    curl_off_t size = -1;
    if (in.seekg(0, std::ios::end)) {
        std::streamoff end = in.tellg();
        if (end >= 0)
            size = static_cast<curl_off_t>(end);
    }
    in.clear();
    in.seekg(0, std::ios::beg);

    Context context;
    context.client = this;
    context.in = &in;
    context.total = size > 0 ? static_cast<Transfer::Size>(size) : 0;

    prepare(fileUrl, false, true, 0, &context, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
    curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, size);
    Transfer::perform(m_curl, m_progress);
}

void FtpClient::upload(const std::string& url, const std::string& localFile, const std::string& remoteName)
{
    upload(Url(url), localFile, remoteName);
}

void FtpClient::upload(const Url& folder, const std::string& localFile, const std::string& remoteName)
{
    std::ifstream file(localFile, std::ios::binary);
    if (!file.is_open())
        throw std::runtime_error("Could not open file " + localFile);

    std::string finalName = getFilenameFromFilepath(remoteName.empty() ? localFile : remoteName);
    std::string tempName = changeFilenameExt(finalName, ".tmp");
    checkCommandArgument(finalName);
    checkCommandArgument(tempName);

    PostQuoteGuard guard([this] { clearPostQuote(); });
    // Readers on the server never see a half-sent file under its real name:
    // the rename runs after the transfer, on the same connection and folder.
    clearPostQuote();
    m_postQuote = curl_slist_append(m_postQuote, ("RNFR " + tempName).c_str());
    m_postQuote = curl_slist_append(m_postQuote, ("RNTO " + finalName).c_str());
    try {
        upload(folder, static_cast<std::istream&>(file), tempName);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

void FtpClient::prepare(const std::string& encodedUrl, bool nobody, bool upload, Transfer::Size resumeFrom,
                        Context* readContext, Context* writeContext)
{
    // Options stay on the handle from one operation to the next, so each one
    // sets all that it depends on: NOBODY of a size query would empty a
    // listing, the offset of a resumed download would turn an upload into an
    // append, and the rename list belongs to the upload that made it.
    curl_easy_setopt(m_curl, CURLOPT_NOBODY, nobody ? 1L : 0L);
    curl_easy_setopt(m_curl, CURLOPT_UPLOAD, upload ? 1L : 0L);
    curl_easy_setopt(m_curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeFrom));
    curl_easy_setopt(m_curl, CURLOPT_URL, encodedUrl.c_str());
    curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &FtpClient::readCallback);
    curl_easy_setopt(m_curl, CURLOPT_READDATA, readContext);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &FtpClient::writeCallback);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, writeContext);
    curl_easy_setopt(m_curl, CURLOPT_POSTQUOTE, m_postQuote);
}

void FtpClient::clearPostQuote()
{
    if (m_postQuote == nullptr)
        return;
    curl_easy_setopt(m_curl, CURLOPT_POSTQUOTE, nullptr);
    curl_slist_free_all(m_postQuote);
    m_postQuote = nullptr;
}

std::string FtpClient::encodeUrl(const std::string& text)
{
    return composed(Url(text));
}

std::string FtpClient::combinePath(const std::string& first, const std::string& second)
{
    std::string rest = (!second.empty() && second[0] == '/') ? second.substr(1) : second;
    if (first.empty())
        return rest;
    std::string result = first;
    if (result.back() != '/')
        result += '/';
    return result + rest;
}

std::string FtpClient::getFilenameFromFilepath(const std::string& path)
{
    return Utils::getFilenameFromFilepath(path);
}

std::string FtpClient::changeFilenameExt(const std::string& name, const std::string& extension)
{
    std::string::size_type dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + extension;
}

bool FtpClient::match(const std::string& text, const std::string& pattern)
{
    return Utils::match(text, pattern);
}

std::size_t FtpClient::writeCallback(char* data, std::size_t size, std::size_t count, void* context)
{
    std::size_t bytes = size * count;
    Context* transfer = static_cast<Context*>(context);
    if (bytes == 0 || transfer == nullptr || transfer->out == nullptr)
        return bytes;
    return Transfer::receive(*transfer->out, data, bytes, transfer->done, transfer->limit,
                             transfer->client->m_progress);
}

std::size_t FtpClient::readCallback(char* data, std::size_t size, std::size_t count, void* context)
{
    std::size_t bytes = size * count;
    Context* transfer = static_cast<Context*>(context);
    if (bytes == 0)
        return 0;
    // Without a source there is nothing to send; claiming the buffer full
    // would upload whatever it happens to hold.
    if (transfer == nullptr || transfer->in == nullptr)
        return CURL_READFUNC_ABORT;
    transfer->in->read(data, static_cast<std::streamsize>(bytes));
    // A read error must not look like the end of the file: the upload would
    // be renamed to its final name with part of the data missing.
    if (transfer->in->bad())
        return CURL_READFUNC_ABORT;
    std::size_t got = static_cast<std::size_t>(transfer->in->gcount());
    transfer->done += got;
    if (!transfer->client->m_progress.notify(transfer->done, transfer->total))
        return CURL_READFUNC_ABORT;
    return got;
}

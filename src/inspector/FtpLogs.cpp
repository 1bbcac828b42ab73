#include "FtpLogs.h"

#include "FtpClient.h"
#include "Log.h"
#include "Shell.h"
#include "String.h"
#include "Utils.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace FtpLogs {

namespace {

std::string stagingPath = "/dev/shm";
std::string FtpMode = "auto";
std::string lastError;

const char* const NameTimeFormat = "%Y%m%d_%H%M%S";
const char* const RangeFormat = "%Y-%m-%d %H:%M:%S";
const char* const UnknownPasvReply = "unknown PASV reply";
const char* const NoEntries = "-- No entries --";

// xz is slow on a small device: a busy hour of journal takes a while to pack.
constexpr int DefaultCompressLimitMs = 10 * 60 * 1000;
std::atomic<int> CompressLimitMs{DefaultCompressLimitMs};
// tar prints nothing when it works; its complaints are kept up to this much.
constexpr std::size_t TarOutputLimit = 64 * 1024;

void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void log(Log::Level level, const char* format, ...)
{
    const std::string prefixed = std::string("[Inspector::FtpLogs] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

void fail(const std::string& text)
{
    lastError = text;
    log(Log::Error, "ERROR: %s", Log::cut(lastError).c_str());
}

std::string errnoText(int error)
{
    return String::format("%d %s", error, std::strerror(error));
}

// journalctl's own notices ("-- No entries --", "-- Logs begin at ... --",
// "-- Boot ... --") are framed like this; journal entries never are.
bool isNotice(std::string_view line)
{
    return line.size() >= 6 && line.substr(0, 3) == "-- " && line.substr(line.size() - 3) == " --";
}

// journalctl before systemd 250 printed a "-- Logs begin at ... --" header,
// so one line used to mean "header only". Later releases print no header, and
// there a single line is a single entry: only a notice alone, or the
// "-- No entries --" line, means there is nothing to send.
bool hasNoLogs(const std::string& text)
{
    std::string_view rest(text);
    std::size_t lines = 0;
    std::string_view first;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line == NoEntries)
            return true;
        if (lines++ == 0)
            first = line;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return lines == 0 || (lines == 1 && isNotice(first));
}

// A "\" is a proper character of escaped unit names, but file-name helpers
// (and the FTP client's remote name) take it for a folder separator.
std::string fileUnit(const std::string& unit)
{
    if (unit.empty())
        return "system";
    return String::replace(unit, "\\", "_");
}

std::string composeFilename(const DateTime& since, const DateTime& until, const std::string& unit,
                            Journald::LogLevel level, const std::string& file,
                            const char* extension)
{
    std::string name = String::format("%s%s-%d-%s-%s%s", file.empty() ? "" : "remote-",
                                      fileUnit(unit).c_str(), level,
                                      since.toString(NameTimeFormat).c_str(),
                                      until.toString(NameTimeFormat).c_str(), extension);
    return Utils::combinePath(stagingPath, name);
}

// A temporary file that stays behind costs memory in /dev/shm; say so.
void deleteTemporary(const std::string& path)
{
    if (Utils::deleteFile(path) || errno == ENOENT)
        return;
    int error = errno;
    log(Log::Warning, "Could not delete '%s': %s", path.c_str(), errnoText(error).c_str());
}

bool sendFile(const std::string& zipPath, const std::string& url, const std::string& mode)
{
    log(Log::Debug, "Uploading log zip '%s' (ftpMode=%s)", zipPath.c_str(), mode.c_str());
    try {
        FtpClient client;
        client.setMode(mode == "active" ? FtpClient::Active : FtpClient::Passive);
        client.upload(url, zipPath, zipPath);
        return true;
    } catch (const std::exception& e) {
        fail(String::format("Could not upload '%s' at '%s' : %s", zipPath.c_str(), Log::maskSecrets(url).c_str(),
                            Log::cut(e.what(), 1024).c_str()));
    }
    return false;
}

} // namespace

bool upload(const std::string& url, const DateTime& since, const DateTime& until,
            const std::string& unit, Journald::LogLevel level, const std::string& file,
            uint64_t boot)
{
    std::string text;
    std::string error;
    if (!Journald::read(since, until, unit, level, file, boot, text, error)) {
        fail("Could not get logs : " + error);
        return false;
    }
    if (hasNoLogs(text)) {
        log(Log::Warning, "WARN: No logs for this period: %s to %s",
            since.toString(NameTimeFormat).c_str(), until.toString(NameTimeFormat).c_str());
        return true;
    }

    const std::string logPath = composeFilenameLog(since, until, unit, level, file);
    const std::string zipPath = composeFilenameZip(since, until, unit, level, file);
    if (!writeLogFile(logPath, text))
        return false;
    text = std::string();
    const bool packed = compressFile(logPath, zipPath);
    deleteTemporary(logPath);
    if (!packed)
        return false;

    const bool sent = uploadFile(zipPath, url);
    deleteTemporary(zipPath);
    if (!sent)
        return false;
    log(Log::Debug, "Uploaded log archive for %s", since.toString(RangeFormat).c_str());
    return true;
}

std::string composeFilenameLog(const DateTime& since, const DateTime& until,
                               const std::string& unit, Journald::LogLevel level,
                               const std::string& file)
{
    return composeFilename(since, until, unit, level, file, ".log");
}

std::string composeFilenameZip(const DateTime& since, const DateTime& until,
                               const std::string& unit, Journald::LogLevel level,
                               const std::string& file)
{
    return composeFilename(since, until, unit, level, file, ".tar.xz");
}

bool writeLogFile(const std::string& path, const std::string& text)
{
    log(Log::Debug, "Writing log file '%s'", path.c_str());
    // The staging folder is usually the world-writable /dev/shm and the names
    // are predictable: a link planted under the name must not make root write
    // elsewhere, so an old entry goes first and the file is created afresh.
    deleteTemporary(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int error = errno;
        fail(String::format("Could not open log file '%s': %s", path.c_str(), errnoText(error).c_str()));
        return false;
    }
    const char* data = text.data();
    std::size_t left = text.size();
    int error = 0;
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        // A cut log (full /dev/shm) would be sent as if it were the slice.
        fail(String::format("Could not write log file '%s': %s", path.c_str(), errnoText(error).c_str()));
        deleteTemporary(path);
        return false;
    }
    return true;
}

bool compressFile(const std::string& logPath, const std::string& zipPath)
{
    log(Log::Debug, "Compressing log file '%s'", logPath.c_str());
    std::string folder = Utils::getPathFromFilepath(logPath);
    if (folder == logPath)
        folder = ".";
    const std::string name = Utils::getFilenameFromFilepath(logPath);
    // An old archive under the name goes first, so that tar creates the file
    // rather than writing through whatever stands there. "--" keeps a name
    // such as "-.mount-7-..." from reading as an option.
    deleteTemporary(zipPath);
    const std::string command = "tar -cJf " + Utils::shellQuote(zipPath) + " -C " +
                                Utils::shellQuote(folder) + " -- " + Utils::shellQuote(name);
    std::string output;
    const int status = Shell::execute(command, output, CompressLimitMs.load(), TarOutputLimit);
    log(Log::Debug, "Executed command (result=%d) : %s", status, command.c_str());
    if (status == 0)
        return true;
    // -1: it could not start or ran past its limit, and the output says which.
    if (status == -1) {
        fail(String::format("Could not zip log file '%s': %s", logPath.c_str(), output.c_str()));
    } else {
        fail(String::format("Could not zip log file '%s' : %s", logPath.c_str(), Journald::endText(status).c_str()));
        if (!output.empty())
            log(Log::Error, "tar said : %s", Log::cut(output, 1024).c_str());
    }
    // A cut archive is worth nothing and would stay in memory.
    deleteTemporary(zipPath);
    return false;
}

bool uploadFile(const std::string& zipPath, const std::string& url)
{
    const std::string mode = FtpMode;
    if (sendFile(zipPath, url, mode))
        return true;
    if (mode != "auto" || lastError.find(UnknownPasvReply) == std::string::npos)
        return false;

    log(Log::Warning, "WARN: FTP server returned unknown PASV reply. Trying 'active' FTP mode.");
    if (!sendFile(zipPath, url, "active"))
        return false;
    // The caller reads the mode back and keeps it in the configuration, so
    // later uploads start in active mode at once.
    log(Log::Info, "Setting FTP mode to : %s", "active");
    FtpMode = "active";
    return true;
}

void setCompressLimitMs(int milliseconds)
{
    CompressLimitMs = milliseconds;
}

void setFtpMode(const std::string& mode)
{
    log(Log::Info, "Setting FTP mode to : %s", Log::cut(mode, 256).c_str());
    FtpMode = mode;
}

std::string ftpMode()
{
    return FtpMode;
}

void setStagingPath(const std::string& path)
{
    stagingPath = path;
}

const std::string& getLastError()
{
    return lastError;
}

} // namespace FtpLogs

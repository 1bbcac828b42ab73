#include "FtpLogs.h"

#include "FtpClient.h"
#include "HeldFolder.h"
#include "Log.h"
#include "Shell.h"
#include "String.h"
#include "Url.h"
#include "Utils.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FtpLogs {

namespace {

std::string stagingPath = "/dev/shm";
// Each slice's files live in a fresh folder "inspector.XXXXXX" of their own.
const char* const ScratchPrefix = "inspector.";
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
    return String::format("%s%s-%d-%s-%s%s", file.empty() ? "" : "remote-", fileUnit(unit).c_str(), level,
                          since.toString(NameTimeFormat).c_str(), until.toString(NameTimeFormat).c_str(),
                          extension);
}

// For messages: the path of a file in the slice's folder.
std::string shown(const HeldFolder& folder, const std::string& name)
{
    return Utils::combinePath(folder.path(), name);
}

// A file that stays behind costs memory in /dev/shm; say so.
void removeTemporary(const HeldFolder& folder, const std::string& name)
{
    if (folder.remove(name))
        return;
    int error = errno;
    log(Log::Warning, "Could not delete '%s': %s", shown(folder, name).c_str(), errnoText(error).c_str());
}

// Slices of an agent that was killed or lost power mid-upload stay in
// /dev/shm, in RAM, until the next boot: the next upload clears them. Only
// folders that can be ours are touched: this user's, not links, closed to
// others; what anybody else made under such a name is left alone.
void removeLeftovers(const HeldFolder& shared)
{
    for (const std::string& name : shared.names()) {
        if (name.rfind(ScratchPrefix, 0) != 0)
            continue;
        struct stat st;
        if (::fstatat(shared.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
            continue;
        log(Log::Debug, "Removing the slice left in '%s'", shown(shared, name).c_str());
        removeTemporary(shared, name);
    }
}

// The journal is nobody else's business: the file is made new, mode 0600,
// in the slice's own folder.
bool writeLogFile(const HeldFolder& folder, const std::string& name, const std::string& text)
{
    const std::string path = shown(folder, name);
    log(Log::Debug, "Writing log file '%s'", path.c_str());
    int fd = folder.createFile(name);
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
        return false;
    }
    return true;
}

bool compressFile(const HeldFolder& folder, const std::string& logName, const std::string& zipName)
{
    const std::string logPath = shown(folder, logName);
    log(Log::Debug, "Compressing log file '%s'", logPath.c_str());
    // The archive is made here, new and 0600, and tar only fills it: packed,
    // the journal is as private as it was.
    const int fd = folder.createFile(zipName);
    if (fd < 0) {
        int error = errno;
        fail(String::format("Could not create archive '%s': %s", shown(folder, zipName).c_str(),
                            errnoText(error).c_str()));
        return false;
    }
    ::close(fd);
    // tar runs in the slice's folder, entered by its descriptor, on names in
    // it. "./" keeps an archive name such as "-.mount-7-..." from reading as
    // an option and one with a ":" from naming a remote host; "--" does the
    // first for the member.
    const std::string command =
        "tar -cJf " + Utils::shellQuote("./" + zipName) + " -- " + Utils::shellQuote(logName);
    std::string output;
    const int status = Shell::execute(command, output, CompressLimitMs.load(), TarOutputLimit, folder.fd());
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
    return false;
}

bool sendFile(const HeldFolder& folder, const std::string& zipName, const Url& url, const std::string& mode)
{
    const std::string zipPath = shown(folder, zipName);
    log(Log::Debug, "Uploading log zip '%s' (ftpMode=%s)", zipPath.c_str(), mode.c_str());
    try {
        FtpClient client;
        client.setMode(mode == "active" ? FtpClient::Active : FtpClient::Passive);
        client.upload(url, folder.reach(zipName), zipName);
        return true;
    } catch (const std::exception& e) {
        fail(String::format("Could not upload '%s' at '%s' : %s", zipPath.c_str(), Log::maskSecrets(url.toString()).c_str(),
                            Log::cut(e.what(), 1024).c_str()));
    }
    return false;
}

bool uploadFile(const HeldFolder& folder, const std::string& zipName, const Url& url)
{
    const std::string mode = FtpMode;
    if (sendFile(folder, zipName, url, mode))
        return true;
    if (mode != "auto" || lastError.find(UnknownPasvReply) == std::string::npos)
        return false;

    log(Log::Warning, "WARN: FTP server returned unknown PASV reply. Trying 'active' FTP mode.");
    if (!sendFile(folder, zipName, url, "active"))
        return false;
    // The caller reads the mode back and keeps it in the configuration, so
    // later uploads start in active mode at once.
    log(Log::Info, "Setting FTP mode to : %s", "active");
    FtpMode = "active";
    return true;
}

// Writes, packs and sends the slice in a fresh folder of its own.
bool sendSlice(const HeldFolder& folder, const std::string& logName, const std::string& zipName,
               std::string& text, const Url& url)
{
    const bool written = writeLogFile(folder, logName, text);
    text = std::string();
    if (!written)
        return false;
    const bool packed = compressFile(folder, logName, zipName);
    removeTemporary(folder, logName);
    return packed && uploadFile(folder, zipName, url);
}

} // namespace

bool upload(const std::string& url, const DateTime& since, const DateTime& until,
            const std::string& unit, Journald::LogLevel level, const std::string& file,
            uint64_t boot)
{
    return upload(Url(url), since, until, unit, level, file, boot);
}

bool upload(const Url& url, const DateTime& since, const DateTime& until,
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

    // The staging folder is usually the world-writable /dev/shm and the names
    // are predictable: root works there only in a folder of its own, made
    // fresh and held by descriptor, and whatever others put there is never
    // opened or followed.
    std::string problem;
    const std::unique_ptr<HeldFolder> shared = HeldFolder::openShared(stagingPath, problem);
    if (shared)
        removeLeftovers(*shared);
    std::unique_ptr<HeldFolder> folder = shared ? shared->makeFresh(ScratchPrefix, problem) : nullptr;
    if (!folder) {
        fail(String::format("Invalid staging folder '%s': %s", stagingPath.c_str(), problem.c_str()));
        return false;
    }
    const bool sent = sendSlice(*folder, composeFilenameLog(since, until, unit, level, file),
                                composeFilenameZip(since, until, unit, level, file), text, url);
    const std::string name = folder->name();
    folder.reset();
    removeTemporary(*shared, name);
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

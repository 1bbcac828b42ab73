#include "Utils.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string::size_type lastSeparator(const std::string& path)
{
    return path.find_last_of("/\\");
}

} // namespace

bool Utils::match(const std::string& text, const std::string& pattern)
{
    // Greedy, retrying only the last star: when a later star matches, any
    // run an earlier star could still take would also be open to the later
    // one, so going back further never finds more. Each retry moves the
    // start of the last star's run on by one, which bounds the work by the
    // text times the pattern, whatever either holds.
    const std::string::size_type none = std::string::npos;
    std::string::size_type t = 0;
    std::string::size_type p = 0;
    std::string::size_type star = none;
    std::string::size_type starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starText = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != none) {
            p = star + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string Utils::combinePath(const std::string& first, const std::string& second)
{
    std::string result(first);
    if (second.empty())
        return result;
    if (!result.empty() && result.back() != '/')
        result += '/';
    result += second.front() == '/' ? second.substr(1) : second;
    return result;
}

std::string Utils::getFilenameFromFilepath(const std::string& path)
{
    std::string::size_type pos = lastSeparator(path);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string Utils::getPathFromFilepath(const std::string& path)
{
    std::string::size_type pos = lastSeparator(path);
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string Utils::getFileExtension(const std::string& path)
{
    std::string::size_type pos = path.rfind('.');
    return pos == std::string::npos ? std::string() : path.substr(pos);
}

bool Utils::fileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

bool Utils::pathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Utils::deleteFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

bool Utils::makePath(const std::string& path)
{
    std::string command = "mkdir -p -- " + shellQuote(path);
    return ::system(command.c_str()) == 0;
}

bool Utils::removePath(const std::string& path)
{
    std::string command = "rm -fr -- " + shellQuote(path);
    return ::system(command.c_str()) == 0;
}

std::string Utils::realPath(const std::string& path)
{
    char buffer[PATH_MAX + 1];
    if (::realpath(path.c_str(), buffer) == nullptr)
        return path;
    return std::string(buffer);
}

int64_t Utils::fileSize(const std::string& path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open())
        return 0;
    std::streamoff size = file.tellg();
    return size < 0 ? 0 : static_cast<int64_t>(size);
}

std::vector<unsigned char> Utils::readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        return {};
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file),
                                      std::istreambuf_iterator<char>());
}

bool Utils::listDirectoriesInDir(const std::string& folder, std::list<std::string>& out,
                                 const std::string& pattern)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name(entry->d_name);
        if (name.empty() || name[0] == '.')
            continue;
        std::string full = combinePath(folder, name);
        struct stat st;
        if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (pattern.empty() || match(name, pattern))
            out.push_back(full);
    }
    ::closedir(dir);
    return true;
}

std::list<std::string> Utils::listDirectories(const std::string& folder, const std::string& pattern)
{
    std::list<std::string> result;
    listDirectoriesInDir(folder, result, pattern);
    return result;
}

std::string Utils::getAppPath()
{
    // The start path may be relative to the folder the process started in;
    // once the process has moved (into this very folder, at start-up) it no
    // longer resolves, so the first answer is kept for the process's life.
    static std::mutex mutex;
    static std::string cached;
    std::lock_guard<std::mutex> lock(mutex);
    if (!cached.empty())
        return cached;

    const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (started == nullptr)
        throw std::logic_error("Could not find the executable's path");
    std::vector<char> copy(started, started + std::strlen(started) + 1);
    const char* folder = ::dirname(copy.data());
    char resolved[PATH_MAX + 1];
    if (::realpath(folder, resolved) == nullptr)
        throw std::logic_error(std::string("Could not resolve the executable's folder : ") + folder);
    cached = resolved;
    return cached;
}

std::string Utils::changeToAppPath()
{
    std::string path = getAppPath();
    return ::chdir(path.c_str()) == 0 ? path : std::string();
}

std::string Utils::changeToPath(const std::string& path)
{
    return ::chdir(path.c_str()) == 0 ? path : std::string();
}

std::string Utils::getCurrPath()
{
    char buffer[1024];
    return ::getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

std::string Utils::getHomePath()
{
    const char* home = ::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string(".");
}

std::string Utils::execute(const char* command)
{
    std::string result;
    FILE* pipe = ::popen(command, "r");
    if (pipe == nullptr)
        return result;
    char buffer[128];
    while (::fgets(buffer, sizeof(buffer), pipe) != nullptr)
        result += buffer;
    ::pclose(pipe);
    return result;
}

std::string Utils::getProcessId()
{
    return std::to_string(::getpid());
}

std::string Utils::shellQuote(const std::string& text)
{
    std::string quoted("'");
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

namespace {

bool writeAll(int fd, const std::string& data)
{
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool Utils::writeFileAtomic(const std::string& path, const std::string& data)
{
    std::string folder = getPathFromFilepath(path);
    if (folder == path)
        folder = ".";
    else if (folder.empty())
        folder = "/";

    // The temporary file is made by open() with mode 0666, which the kernel
    // narrows by the umask: a new file gets the mode a plain write would give
    // it without anyone touching the umask, which all threads share.
    static std::atomic<unsigned> counter{0};
    std::string name;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        name = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    // An existing file keeps its mode.
    struct stat st;
    const bool keepMode = ::stat(path.c_str(), &st) == 0;

    bool ok = (!keepMode || ::fchmod(fd, st.st_mode & 07777) == 0) && writeAll(fd, data)
              && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(name.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(name.c_str());
        errno = saved;
        return false;
    }

    // The rename itself must reach the disk too.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

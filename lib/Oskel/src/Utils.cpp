#include "Utils.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/random.h>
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

bool Utils::createPrivateFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno == EEXIST && fileExists(path);
}

void Utils::closeToOthers(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 07700);
}

bool Utils::makePath(const std::string& path, mode_t mode)
{
    // As "mkdir -p": an existing folder is fine, anything else in the way is
    // not. mkdir narrows the mode by the umask; chmod then gives it exactly.
    for (std::string::size_type end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/')
            continue;
        if (path[end - 1] == '/')
            continue;
        const std::string folder = path.substr(0, end);
        // The folders on the way are others' to read through, as mkdir -p
        // leaves them; only the last one gets the mode asked for.
        const bool last = path.find_first_not_of('/', end) == std::string::npos;
        const mode_t made = last ? mode : 0755;
        if (::mkdir(folder.c_str(), made) == 0) {
            if (::chmod(folder.c_str(), made) != 0)
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Utils::isOwnClosedFile(const std::string& path, std::string& why)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a plain file";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = "owned by user " + std::to_string(st.st_uid);
        return false;
    }
    if ((st.st_mode & 022) != 0) {
        why = "writable by other users";
        return false;
    }
    std::string folder = getPathFromFilepath(path);
    if (folder == path)
        folder = ".";
    else if (folder.empty())
        folder = "/";
    struct stat parent;
    if (::stat(folder.c_str(), &parent) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if ((parent.st_mode & S_IWOTH) != 0 && (parent.st_mode & S_ISVTX) == 0) {
        why = "its folder is writable by other users";
        return false;
    }
    return true;
}

bool Utils::removePath(const std::string& path)
{
    // As "rm -fr": a missing (or empty) path is fine and links are removed,
    // never followed. Like rm, it refuses "." and ".." and the root folder,
    // which a path cut short by a caller could otherwise turn into.
    const std::string last = std::filesystem::path(path).filename().string();
    if (last == "." || last == "..")
        return false;
    struct stat target;
    struct stat root;
    if (::stat(path.c_str(), &target) == 0 && ::stat("/", &root) == 0 && target.st_dev == root.st_dev &&
        target.st_ino == root.st_ino)
        return false;
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return !error;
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
    // Never destroyed: a detached thread (a hardware clock write) may still
    // run a command while the process exits.
    static std::mutex mutex;
    static std::string& cached = *new std::string;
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

std::string Utils::randomTag()
{
    unsigned char bytes[8];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        // Blocks only until the kernel's generator is seeded, early at boot.
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got > 0)
            filled += static_cast<size_t>(got);
        else if (got < 0 && errno != EINTR)
            break;
    }
    if (filled < sizeof bytes) {
        // A kernel without getrandom(2): the library's source reads the same
        // generator through its device, and throws when there is none.
        std::random_device source;
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(source());
    }
    static const char digits[] = "0123456789abcdef";
    std::string tag;
    for (unsigned char byte : bytes) {
        tag += digits[byte >> 4];
        tag += digits[byte & 0x0f];
    }
    return tag;
}

std::string Utils::withoutTag(const std::string& clientId)
{
    const std::string::size_type tag = clientId.rfind('_');
    return (tag == std::string::npos ? std::string() : clientId.substr(0, tag + 1)) + "<tag>";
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

// The file a save must replace: a symlink (or a chain of them) is followed to
// its end, because devices keep state on a persistent partition and link it
// into place, and replacing the link would cut it off from that partition.
// A dangling link names the file to create. False, with errno, for a loop.
bool resolveLinks(const std::string& path, std::string& target)
{
    target = path;
    for (int hops = 0;; ++hops) {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), buffer, sizeof(buffer));
        // Not a link, or nothing there yet: the open or rename that follows
        // reports whatever is really wrong with the path.
        if (n < 0)
            return true;
        if (static_cast<size_t>(n) >= sizeof(buffer)) {
            errno = ENAMETOOLONG;
            return false;
        }
        // The same bound the kernel puts on a chain of links.
        if (hops >= 40) {
            errno = ELOOP;
            return false;
        }
        const std::string link(buffer, static_cast<size_t>(n));
        const std::string::size_type slash = target.rfind('/');
        // A relative link counts from the folder the link lies in; joining
        // the texts (rather than tidying "..") keeps the kernel's meaning
        // when that folder is itself reached through a link.
        if (link[0] == '/' || slash == std::string::npos)
            target = link;
        else
            target = target.substr(0, slash + 1) + link;
    }
}

// Splits a file path into the folder to open and the bare name.
void splitPath(const std::string& path, std::string& folder, std::string& name)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// A file's temporary files are named "<name>.tmp-<pid>-<n>".
const char TempMark[] = ".tmp-";

// The pid in the name when the entry is a temporary file of the file whose
// temporaries start with prefix ("<name>.tmp-"), else 0.
long tempPid(const char* entry, const std::string& prefix)
{
    if (::strncmp(entry, prefix.c_str(), prefix.size()) != 0)
        return 0;
    const char* p = entry + prefix.size();
    const char* digits = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    if (p == digits || *p != '-')
        return 0;
    const long pid = std::strtol(digits, nullptr, 10);
    digits = ++p;
    while (*p >= '0' && *p <= '9')
        ++p;
    return p != digits && *p == '\0' && pid > 0 ? pid : 0;
}

// A save holds an exclusive lock on its temporary file from creating it to
// renaming it, and the lock goes with the process however it ends. So a
// temporary file that can be locked belongs to no running save: its writer
// was killed or lost power. This holds where the pid in the name was reused
// (after a reboot the agent often gets the same pid again) and for other
// threads of this process, which the pid alone cannot tell apart.
void removeStaleTemps(const std::string& folder, const std::string& name)
{
    const int saved = errno;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        errno = saved;
        return;
    }
    const std::string prefix = name + TempMark;
    while (struct dirent* entry = ::readdir(dir)) {
        const long pid = tempPid(entry->d_name, prefix);
        if (pid == 0)
            continue;
        const std::string temp = folder + "/" + entry->d_name;
        const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened, current;
        bool stale = false;
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // Still the file that was locked, not a new one of that name.
                stale = ::stat(temp.c_str(), &current) == 0 && current.st_ino == opened.st_ino
                        && current.st_dev == opened.st_dev;
            } else if (errno != EWOULDBLOCK) {
                // No locks on this file system: a writer that no longer runs
                // is the best sign left, and this process's own files may
                // be in use by another thread.
                stale = pid <= INT_MAX && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0
                        && errno == ESRCH;
            }
        }
        if (stale)
            ::unlink(temp.c_str());
        ::close(fd);
    }
    ::closedir(dir);
    errno = saved;
}

// Makes and locks a new temporary file beside the target.
int createTemp(const std::string& target, std::string& temp)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = target + TempMark + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // Owner only: the file may hold passwords, and a descriptor another
        // user opens keeps its access after any later chmod. The writer
        // widens the mode once the file is whole.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        // Between creating and locking, a cleaner in another process may
        // have taken the file for stale and removed it: then start afresh.
        struct stat st;
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Where the file cannot be replaced (it is a mount point, or on another
// file system than its folder), it is rewritten in place: a cut then can
// tear it, but nothing else can save it at all.
bool writeInPlace(const std::string& path, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok;
}

// The new file takes the place of the old one for everyone who reads it: a
// service that reads a 0640 file through its group must still be able to.
// The owner is set before the mode, as a change of owner clears the set-id
// bits. Only a privileged writer may give a file away; any other keeps
// what it may (the group, when it is one of the writer's) and writes on.
bool keepOwnershipAndMode(int fd, const struct stat& old)
{
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        if (errno != EPERM)
            return false;
        const int groupKept = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        static_cast<void>(groupKept);
    }
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// The umask of this process, read without changing it: the umask is shared
// by all threads, and setting it even for a moment would change the files
// that other threads create meanwhile. Where the kernel does not report it,
// the strictest guess: a new file then is the owner's only.
mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "Umask:") != 0)
            continue;
        char* end = nullptr;
        const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
        if (end != line.c_str() + 6 && mask <= 0777)
            return static_cast<mode_t>(mask);
        break;
    }
    return 077;
}

// A new file gets the mode a plain write would give it: 0666 narrowed by the
// umask, and never writable by others (the agent reads its state files back);
// one that holds secrets is its owner's only, whatever the umask.
bool giveNewFileMode(int fd, bool secret)
{
    const mode_t mode = 0644 & ~currentUmask();
    return ::fchmod(fd, secret ? mode & 0600 : mode) == 0;
}

} // namespace

bool Utils::writeFileAtomic(const std::string& path, const std::string& data, bool secret)
{
    std::string target;
    if (!resolveLinks(path, target))
        return false;
    std::string folder, name;
    splitPath(target, folder, name);
    removeStaleTemps(folder, name);

    std::string temp;
    const int fd = createTemp(target, temp);
    if (fd < 0)
        return false;

    // Owner and mode of the file it replaces only once the content is in
    // place, and before the rename, so that the file appears as it will stay.
    bool ok = writeAll(fd, data);
    struct stat st;
    if (ok)
        ok = ::stat(target.c_str(), &st) == 0 ? keepOwnershipAndMode(fd, st) : giveNewFileMode(fd, secret);
    ok = ok && ::fsync(fd) == 0;
    int saved = errno;
    // Renamed before the lock goes with the close, so that no cleaner takes
    // the finished file for stale.
    bool renamed = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (ok && !renamed)
        saved = errno;
    if (!renamed)
        ::unlink(temp.c_str());
    // The data was flushed before the rename: a late close error says
    // nothing about the bytes on disk.
    ::close(fd);
    if (!renamed) {
        if (ok && (saved == EBUSY || saved == EXDEV))
            return writeInPlace(target, data);
        errno = saved;
        return false;
    }

    // The rename itself must reach the disk too.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

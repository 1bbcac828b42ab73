#include "HeldFolder.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int FreshAttempts = 100;
constexpr int FreshLetters = 6;

HeldFolder::RemovalHook g_removalHook = nullptr;

void removalStep(HeldFolder::RemovalStep step, const std::string& name)
{
    if (g_removalHook != nullptr)
        g_removalHook(step, name);
}

std::string withError(const char* what)
{
    return std::string(what) + " (" + std::strerror(errno) + ")";
}

bool isDot(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// A descriptor of its own (and so a read position of its own) on the folder
// itself: "." names the folder held, whatever has become of its path.
std::vector<std::string> namesIn(int folderFd)
{
    std::vector<std::string> names;
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return names;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        if (!isDot(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// The folder entry name of parentFd that was found as found, opened never
// through a link and only while it is still that folder; -1 otherwise.
int openFound(int parentFd, const std::string& name, const struct stat& found)
{
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// Whether the entry is still the folder recorded; errno says why not.
bool sameEntry(int parentFd, const std::string& name, dev_t device, ino_t inode)
{
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (st.st_dev == device && st.st_ino == inode)
        return true;
    errno = ESTALE;
    return false;
}

// The mount a folder held open belongs to, or its device where the kernel
// cannot tell mounts apart: a bind mount of a folder of the same file system
// has the tree's device number but leads outside the tree.
uint64_t mountOf(int fd)
{
    struct statx stx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID) != 0)
        return stx.stx_mnt_id;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_dev);
}

// One folder on the way down: what it is, its name in its parent, and what
// it holds that is still to go.
struct Level
{
    dev_t device;
    ino_t inode;
    std::string name;
    std::vector<std::string> pending;
};

// Removes the entry and all it holds, however deep: only the folder being
// emptied is held open (the way back up goes by "..", checked against what
// was recorded on the way down), so no depth runs out of descriptors. Links
// are removed, never followed, and the removal never leaves the tree: not
// through a link, not into another file system mounted in it, not above a
// folder that was moved away meanwhile. What can go goes; false, with errno
// of the first failure, when anything stays.
bool removeAt(int folderFd, const std::string& name)
{
    struct stat st;
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;

    int fd = openFound(folderFd, name, st);
    if (fd < 0)
        return false;
    const dev_t device = st.st_dev;
    const uint64_t mount = mountOf(fd);
    int failure = 0;
    const auto failed = [&failure](int error) {
        if (failure == 0)
            failure = error;
    };
    std::vector<Level> levels;
    levels.push_back(Level{st.st_dev, st.st_ino, name, namesIn(fd)});
    for (;;) {
        if (!levels.back().pending.empty()) {
            const std::string entry = std::move(levels.back().pending.back());
            levels.back().pending.pop_back();
            struct stat found;
            if (::fstatat(fd, entry.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    failed(errno);
            } else if (!S_ISDIR(found.st_mode)) {
                if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno != ENOENT)
                    failed(errno);
            } else if (found.st_dev != device) {
                failed(EXDEV);
            } else {
                removalStep(HeldFolder::RemovalStep::Enter, entry);
                const int child = openFound(fd, entry, found);
                if (child < 0) {
                    failed(errno);
                } else if (mountOf(child) != mount) {
                    ::close(child);
                    failed(EXDEV);
                } else {
                    ::close(fd);
                    fd = child;
                    levels.push_back(Level{found.st_dev, found.st_ino, entry, namesIn(fd)});
                }
            }
            continue;
        }

        // Emptied as far as it goes: removed from its parent, reached again.
        const Level done = std::move(levels.back());
        levels.pop_back();
        int parent = folderFd;
        if (!levels.empty()) {
            parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat up;
            if (parent < 0 || ::fstat(parent, &up) != 0 || up.st_dev != levels.back().device ||
                up.st_ino != levels.back().inode) {
                // Moved away meanwhile: what is above is somebody else's now.
                if (parent >= 0)
                    ::close(parent);
                ::close(fd);
                errno = failure != 0 ? failure : ESTALE;
                return false;
            }
        }
        ::close(fd);
        removalStep(HeldFolder::RemovalStep::Leave, done.name);
        if (sameEntry(parent, done.name, done.device, done.inode)) {
            if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                failed(errno);
        } else if (errno != ENOENT) {
            failed(ESTALE);
        }
        if (levels.empty())
            break;
        fd = parent;
    }
    if (failure != 0) {
        errno = failure;
        return false;
    }
    return true;
}

std::string lastPart(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::string::size_type slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string randomLetters()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // A name that is hard to guess keeps others from taking it first; one
    // they do take only costs another try, as mkdir never reuses a name.
    std::uint64_t seed = 0;
    try {
        std::random_device source;
        seed = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    } catch (...) {
        // No source of randomness: the clock and the process still differ.
    }
    seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= static_cast<std::uint64_t>(::getpid()) << 40;
    std::mt19937_64 engine(seed);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(letters)) - 2);
    std::string text;
    for (int i = 0; i < FreshLetters; ++i)
        text += letters[pick(engine)];
    return text;
}

// The checks of a folder that this user alone may change, on what was opened.
std::string ownProblem(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return withError("cannot be read");
    if (!S_ISDIR(st.st_mode))
        return "is no folder";
    if (st.st_uid != ::geteuid())
        return "belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by other users";
    return std::string();
}

} // namespace

HeldFolder::HeldFolder(int fd, std::string path, std::string name)
    : m_fd(fd)
    , m_path(std::move(path))
    , m_name(std::move(name))
{
}

HeldFolder::~HeldFolder()
{
    ::close(m_fd);
}

std::unique_ptr<HeldFolder> HeldFolder::openShared(const std::string& path, std::string& problem)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        problem = errno == ENOTDIR ? std::string("is no folder") : withError("cannot be read");
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
        problem = withError("cannot be read");
    else if (st.st_uid != 0 && st.st_uid != ::geteuid())
        problem = "belongs to another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        problem = "is writable by other users and not sticky";
    else
        return std::unique_ptr<HeldFolder>(new HeldFolder(fd, path, lastPart(path)));
    ::close(fd);
    return nullptr;
}

std::unique_ptr<HeldFolder> HeldFolder::makeFresh(const std::string& prefix, std::string& problem) const
{
    std::string name;
    for (int attempt = 0;; ++attempt) {
        name = prefix + randomLetters();
        if (::mkdirat(m_fd, name.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST || attempt + 1 >= FreshAttempts) {
            problem = withError("no folder can be made in it");
            return nullptr;
        }
    }
    const int fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = withError("its new folder cannot be opened");
        return nullptr;
    }
    // The umask can only narrow the mode; this makes it exact, so that the
    // owner can always write and clean up.
    problem = ownProblem(fd);
    if (problem.empty() && ::fchmod(fd, 0700) != 0)
        problem = withError("its new folder cannot be made private");
    if (!problem.empty()) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<HeldFolder>(new HeldFolder(fd, joined(m_path, name), name));
}

std::unique_ptr<HeldFolder> HeldFolder::openOwn(const std::string& name, std::string& problem) const
{
    // One entry of this folder: "/" or "/.." would lead elsewhere.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        problem = "is no folder name";
        return nullptr;
    }
    const bool made = ::mkdirat(m_fd, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        problem = withError("cannot be created");
        return nullptr;
    }
    const int fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            problem = "is a symbolic link";
        else if (error == ENOTDIR)
            problem = "is no folder";
        else
            problem = std::string("cannot be read (") + std::strerror(error) + ")";
        return nullptr;
    }
    problem = ownProblem(fd);
    if (problem.empty() && made && ::fchmod(fd, 0700) != 0)
        problem = withError("cannot be made private");
    if (!problem.empty()) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<HeldFolder>(new HeldFolder(fd, joined(m_path, name), name));
}

int HeldFolder::createFile(const std::string& name) const
{
    return ::openat(m_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool HeldFolder::remove(const std::string& name) const
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    return removeAt(m_fd, name);
}

void HeldFolder::setRemovalHook(RemovalHook hook)
{
    g_removalHook = hook;
}

std::vector<std::string> HeldFolder::names() const
{
    return namesIn(m_fd);
}

int HeldFolder::fd() const
{
    return m_fd;
}

const std::string& HeldFolder::path() const
{
    return m_path;
}

const std::string& HeldFolder::name() const
{
    return m_name;
}

std::string HeldFolder::reach(const std::string& entry) const
{
    return "/proc/self/fd/" + std::to_string(m_fd) + "/" + entry;
}

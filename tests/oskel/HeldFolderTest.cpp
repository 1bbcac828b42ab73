// Root's scratch folders (update staging, journal slices) are removed through
// their held descriptor. A package may leave any tree there: it goes whole,
// however deep, and nothing a link in it points to is touched.
#include "HeldFolder.h"

#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::unique_ptr<HeldFolder> heldTemp()
{
    std::string problem;
    std::unique_ptr<HeldFolder> shared = HeldFolder::openShared(tempDir(), problem);
    EXPECT_TRUE(shared) << problem;
    return shared;
}

// A chain of depth folders "d" below folder, one file in each, made by
// descriptor: the path soon passes what a path may be.
void makeChain(int folder, int depth)
{
    int fd = ::dup(folder);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
        const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
}

// The highest descriptor open now.
int highestDescriptor()
{
    int highest = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (struct dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] != '.')
            highest = std::max(highest, std::atoi(entry->d_name));
    }
    if (dir)
        ::closedir(dir);
    return highest;
}

// Lowers the process's descriptor limit while it lives.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = limit;
        m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit()
    {
        if (m_set)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool set() const { return m_set; }

private:
    struct rlimit m_saved;
    bool m_set = false;
};

} // namespace

// Deeper than any bound on depth, with a few descriptors to spare: the whole
// tree goes.
TEST(HeldFolder, DeepTreeGoesWholeWithFewDescriptors)
{
    const auto shared = heldTemp();
    ASSERT_TRUE(shared);
    ASSERT_EQ(::mkdir(tempPath("stage").c_str(), 0700), 0);
    const int stage = ::open(tempPath("stage").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(stage, 0);
    makeChain(stage, 600);
    ::close(stage);
    writeFile(tempPath("stage/top"), "x");

    {
        DescriptorLimit limit(static_cast<rlim_t>(highestDescriptor() + 8));
        ASSERT_TRUE(limit.set());
        errno = 0;
        EXPECT_TRUE(shared->remove("stage")) << std::strerror(errno);
    }
    EXPECT_FALSE(exists(tempPath("stage")));
}

// Links anywhere in the tree are removed as links: the folder and the file
// they point to keep all they hold, and so does the tree's own link target
// when the named entry is a link itself.
TEST(HeldFolder, RemovalNeverFollowsALink)
{
    const auto shared = heldTemp();
    ASSERT_TRUE(shared);
    const std::string victim = tempPath("victim");
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    writeFile(victim + "/precious", "precious");
    writeFile(tempPath("precious-file"), "precious");

    ASSERT_TRUE(Utils::makePath(tempPath("stage/a/b/c")));
    writeFile(tempPath("stage/a/b/c/f"), "x");
    ASSERT_EQ(::symlink(victim.c_str(), tempPath("stage/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), tempPath("stage/a/b/c/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(tempPath("precious-file").c_str(), tempPath("stage/a/to-file").c_str()), 0);
    ASSERT_EQ(::symlink("../../..", tempPath("stage/a/b/up").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), tempPath("linked-stage").c_str()), 0);

    errno = 0;
    EXPECT_TRUE(shared->remove("stage")) << std::strerror(errno);
    EXPECT_TRUE(shared->remove("linked-stage")) << std::strerror(errno);
    EXPECT_FALSE(exists(tempPath("stage")));
    EXPECT_FALSE(exists(tempPath("linked-stage")));
    EXPECT_EQ(readFile(victim + "/precious"), "precious");
    EXPECT_EQ(readFile(tempPath("precious-file")), "precious");
}

// A file made in a held folder is new: an entry that is already there, a
// link to a file elsewhere too, is never opened, and the file is its owner's
// alone.
TEST(HeldFolder, CreatedFileIsAlwaysNew)
{
    const auto shared = heldTemp();
    ASSERT_TRUE(shared);
    writeFile(tempPath("there"), "kept");
    writeFile(tempPath("elsewhere"), "kept");
    ASSERT_EQ(::symlink(tempPath("elsewhere").c_str(), tempPath("link").c_str()), 0);
    ASSERT_EQ(::symlink(tempPath("missing").c_str(), tempPath("dangling").c_str()), 0);

    for (const char* name : {"there", "link", "dangling"}) {
        errno = 0;
        const int fd = shared->createFile(name);
        EXPECT_EQ(fd, -1) << name;
        EXPECT_EQ(errno, EEXIST) << name;
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_EQ(readFile(tempPath("there")), "kept");
    EXPECT_EQ(readFile(tempPath("elsewhere")), "kept");
    EXPECT_FALSE(exists(tempPath("missing")));

    const int fd = shared->createFile("new");
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::close(fd);
}

// The lasting folder is taken when it is this user's and nobody else may
// write in it, with the mode it has; anything else is refused and left as
// it is.
TEST(HeldFolder, OwnFolderIsTakenOnlyWhenNobodyElseMayWriteInIt)
{
    const auto shared = heldTemp();
    ASSERT_TRUE(shared);
    const struct
    {
        const char* name;
        mode_t mode;     // 0: missing
        uid_t owner;
        bool taken;
        mode_t after;
    } rows[] = {
        {"missing", 0, 0, true, 0700},
        {"private", 0700, ::geteuid(), true, 0700},
        {"readable", 0755, ::geteuid(), true, 0755},
        {"group-writable", 0770, ::geteuid(), false, 0770},
        {"others-writable", 0757, ::geteuid(), false, 0757},
        {"someone-elses", 0700, 65534, false, 0700},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = tempPath(r.name);
        if (r.mode != 0) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(path.c_str(), r.mode), 0);
            ASSERT_EQ(::chown(path.c_str(), r.owner, r.owner), 0);
        }
        std::string problem;
        const auto folder = shared->openOwn(r.name, problem);
        EXPECT_EQ(folder != nullptr, r.taken) << problem;
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.after);
    }
    ASSERT_EQ(::symlink(tempPath("private").c_str(), tempPath("link").c_str()), 0);
    std::string problem;
    EXPECT_FALSE(shared->openOwn("link", problem));
    EXPECT_EQ(problem, "is a symbolic link");
}

namespace {

// What another user does at one step of a removal, for the test running.
std::function<void(HeldFolder::RemovalStep, const std::string&)> g_race;

void raceStep(HeldFolder::RemovalStep step, const std::string& name)
{
    if (g_race)
        g_race(step, name);
}

// Runs the action at the removal's steps while it lives.
class RemovalRace
{
public:
    explicit RemovalRace(std::function<void(HeldFolder::RemovalStep, const std::string&)> action)
    {
        g_race = std::move(action);
        HeldFolder::setRemovalHook(raceStep);
    }
    ~RemovalRace()
    {
        HeldFolder::setRemovalHook(nullptr);
        g_race = nullptr;
    }
    RemovalRace(const RemovalRace&) = delete;
    RemovalRace& operator=(const RemovalRace&) = delete;
};

void moveEntry(const std::string& from, const std::string& to)
{
    ASSERT_EQ(::rename(tempPath(from).c_str(), tempPath(to).c_str()), 0) << from << " " << std::strerror(errno);
}

} // namespace

// A user who may write in the staging tree swaps or moves its folders while
// root removes it: the removal never follows a folder out of the tree, never
// empties a folder put in place of one it looked at, never removes a folder
// above or beside the tree, and says it left something.
TEST(HeldFolder, RemovalStaysInTheTreeWhateverMovesMeanwhile)
{
    using Step = HeldFolder::RemovalStep;
    const struct
    {
        const char* what;
        Step step;
        const char* at;   // the folder of the step
        std::function<void()> race;
        std::vector<const char*> kept;
    } rows[] = {
        {"folder moved out and a link to it put in its place", Step::Enter, "b",
         [] {
             moveEntry("stage/a/b", "outside/b");
             ASSERT_EQ(::symlink(tempPath("outside/b").c_str(), tempPath("stage/a/b").c_str()), 0);
         },
         {"outside/b/f", "outside/b/c/f"}},
        {"another folder put in its place", Step::Enter, "b",
         [] {
             moveEntry("stage/a/b", "outside/old-b");
             moveEntry("outside/other", "stage/a/b");
         },
         {"stage/a/b/precious", "outside/old-b/f", "outside/old-b/c/f"}},
        {"folder above moved out while a folder in it is emptied", Step::Enter, "c", [] { moveEntry("stage/a/b", "outside/b"); },
         {"outside/b", "outside/precious"}},
        {"emptied folder swapped for another empty one", Step::Leave, "b",
         [] {
             moveEntry("stage/a/b", "outside/old-b");
             moveEntry("outside/empty", "stage/a/b");
         },
         {"stage/a/b"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(Utils::removePath(tempPath("stage")) || !exists(tempPath("stage")));
        ASSERT_TRUE(Utils::removePath(tempPath("outside")) || !exists(tempPath("outside")));
        ASSERT_TRUE(Utils::makePath(tempPath("stage/a/b/c")));
        writeFile(tempPath("stage/a/b/f"), "x");
        writeFile(tempPath("stage/a/b/c/f"), "x");
        ASSERT_TRUE(Utils::makePath(tempPath("outside/other")));
        ASSERT_TRUE(Utils::makePath(tempPath("outside/empty")));
        writeFile(tempPath("outside/other/precious"), "precious");
        writeFile(tempPath("outside/precious"), "precious");
        const auto shared = heldTemp();
        ASSERT_TRUE(shared);

        bool raced = false;
        {
            RemovalRace race([&](Step step, const std::string& name) {
                if (!raced && step == r.step && name == r.at) {
                    raced = true;
                    r.race();
                }
            });
            EXPECT_FALSE(shared->remove("stage"));
        }
        EXPECT_TRUE(raced);
        for (const char* path : r.kept)
            EXPECT_TRUE(exists(tempPath(path))) << path;
    }
}

// A file system mounted in the tree (in a mount namespace of a child of its
// own, which goes with the child) is not entered: what it holds stays. A bind
// mount of a folder of the same file system counts as well: the device number
// does not tell it from the tree, yet it leads outside it.
TEST(HeldFolder, RemovalStaysOnTheTreesFileSystem)
{
    struct Case
    {
        const char* name;
        bool bind;
    };
    for (const Case& c : {Case{"tmpfs", false}, Case{"bind mount of the same file system", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Utils::makePath(tempPath("stage/a/mnt")));
        ASSERT_TRUE(Utils::makePath(tempPath("outside")));
        writeFile(tempPath("stage/a/f"), "x");
        const std::string mountPoint = tempPath("stage/a/mnt");
        const std::string outside = tempPath("outside");
        const std::string kept = mountPoint + "/kept";

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Private from the start: nothing mounted here reaches the machine.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(77);
            const int mounted = c.bind ? ::mount(outside.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr)
                                       : ::mount("none", mountPoint.c_str(), "tmpfs", 0, "size=1m");
            if (mounted != 0)
                ::_exit(77);
            const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0)
                ::_exit(2);
            ::close(fd);
            // Held from inside the namespace, where the mount is seen.
            std::string problem;
            const auto shared = HeldFolder::openShared(tempDir(), problem);
            if (!shared)
                ::_exit(2);
            errno = 0;
            const bool removed = shared->remove("stage");
            const int error = errno;
            ::_exit(removed ? 3 : error != EXDEV ? 4 : !exists(kept) ? 5 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no private mount namespace here";
        // 3: removed all; 4: another error than EXDEV; 5: the mounted file went.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(exists(tempPath("stage/a/f")));
        if (c.bind) {
            EXPECT_TRUE(exists(tempPath("outside/kept")));
        }
        std::string problem;
        const auto shared = HeldFolder::openShared(tempDir(), problem);
        ASSERT_TRUE(shared);
        ASSERT_TRUE(shared->remove("stage"));
        ASSERT_TRUE(shared->remove("outside"));
    }
}

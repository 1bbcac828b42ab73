#include "TestSupport.h"
#include "Utils.h"

#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace testsupport;

TEST(UtilsMatch, Wildcards)
{
    // Row topics come from the server and the texts from device publishers:
    // hostile pairs that make a backtracking matcher run for seconds must
    // finish in milliseconds, even in the sanitizer build.
    const std::string topic80 = "plant/hall-3/line-07/station-12/sensor-0042/temperature/average/last-hour/xyzxyz";
    const std::string as40(40, 'a');
    struct Row { std::string text; std::string pattern; bool expected; } rows[] = {
        {"", "", true}, {"a", "", false},
        {"", "*", true}, {"anything/at/all", "*", true},
        {"", "?", false}, {"ab", "?", false}, {"a", "?", true},
        {"a", "a**", true}, {"ab", "a**", true}, {"b", "a**", false},
        {"update/software/check", "update/*/check", true},
        {"update/firmware/check", "update/*/check", true},
        {"update/", "update/*/check", false},
        {"update/x/y/check", "update/*/check", true},
        {"a/1/b/2/c", "a/*/b/*/c", true}, {"a/1/b/2/d", "a/*/b/*/c", false},
        {"Abc", "abc", false}, {"eth0", "eth?", true}, {"veth123", "veth*", true},
        {"config/update/x", "config/update/*", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
        // Only the last star is retried, and that must still find these.
        {"abcbcd", "a*bcd", true}, {"mississippi", "m*iss*ppi", true}, {"mississippi", "m*iss*ppx", false},
        {"ab", "*?", true}, {"", "*?", false}, {"a", "*?*", true}, {"abc", "?*c", true},
        {"a*b", "a*b", true}, {"ab", "a*b*", true}, {"axbxc", "a*b*c", true}, {"axbxd", "a*b*c", false},
        {topic80, "*?*?*?*?*?*?*?!", false},
        {topic80 + "!", "*?*?*?*?*?*?*?!", true},
        {as40, "*a*a*a*a*a*a*a*a*a*a*b", false},
        {as40 + "b", "*a*a*a*a*a*a*a*a*a*a*b", true},
        {std::string(4000, '/'), "*/*/*/z", false},
        {std::string(4000, '/') + "z", "*/*/*/z", true},
    };
    ASSERT_EQ(topic80.size(), 80u);
    for (const Row& r : rows) {
        // CPU time, which a busy machine does not stretch.
        const double started = testsupport::threadCpuSeconds();
        EXPECT_EQ(Utils::match(r.text, r.pattern), r.expected) << r.text << " ~ " << r.pattern;
        EXPECT_LT(testsupport::threadCpuSeconds() - started, 0.1)
            << r.text.size() << " characters ~ " << r.pattern;
    }
}

TEST(UtilsPaths, CombineAndSplit)
{
    struct Row { const char* first; const char* second; const char* expected; } rows[] = {
        {"", "", ""}, {"", "x", "x"}, {"", "/x", "x"}, {"a", "", "a"}, {"a", "x", "a/x"},
        {"a", "/x", "a/x"}, {"a/", "x", "a/x"}, {"a/", "/x", "a/x"}, {"/", "x", "/x"},
        {"a", "//x", "a//x"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Utils::combinePath(r.first, r.second), r.expected) << r.first << " + " << r.second;

    EXPECT_EQ(Utils::getFilenameFromFilepath("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(Utils::getFilenameFromFilepath("a\\b"), "b");
    EXPECT_EQ(Utils::getFilenameFromFilepath("dir/"), "");
    EXPECT_EQ(Utils::getFilenameFromFilepath("plain"), "plain");
    EXPECT_EQ(Utils::getPathFromFilepath("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(Utils::getPathFromFilepath("/x"), "");
    EXPECT_EQ(Utils::getPathFromFilepath("plain"), "plain");
    EXPECT_EQ(Utils::getFileExtension("archive.tar.gz"), ".gz");
    EXPECT_EQ(Utils::getFileExtension("noext"), "");
    EXPECT_EQ(Utils::getFileExtension("a.b/c"), ".b/c");
}

TEST(UtilsFiles, ExistenceSizeAndContent)
{
    writeFile("file.bin", std::string("a\0 b\n", 5));
    ::mkdir("folder", 0755);
    EXPECT_TRUE(Utils::fileExists("file.bin"));
    EXPECT_TRUE(Utils::fileExists("folder"));
    EXPECT_FALSE(Utils::fileExists("missing"));
    EXPECT_FALSE(Utils::pathExists("file.bin"));
    EXPECT_TRUE(Utils::pathExists("folder"));
    EXPECT_EQ(Utils::fileSize("file.bin"), 5);
    EXPECT_EQ(Utils::fileSize("missing"), 0);
    std::vector<unsigned char> expected{'a', 0, ' ', 'b', '\n'};
    EXPECT_EQ(Utils::readFile("file.bin"), expected);
    EXPECT_TRUE(Utils::readFile("missing").empty());
    EXPECT_EQ(Utils::realPath("folder/../file.bin"), Utils::realPath(tempDir()) + "/file.bin");
    EXPECT_EQ(Utils::realPath("missing/x"), "missing/x");
    EXPECT_TRUE(Utils::deleteFile("file.bin"));
    EXPECT_FALSE(Utils::deleteFile("file.bin"));
}

TEST(UtilsFiles, ListDirectoriesGivesFullPathsOfVisibleFolders)
{
    ::mkdir("top", 0755);
    ::mkdir("top/x", 0755);
    ::mkdir("top/xy", 0755);
    ::mkdir("top/.y", 0755);
    writeFile("top/z", "");
    std::list<std::string> all = Utils::listDirectories("top");
    all.sort();
    EXPECT_EQ(all, (std::list<std::string>{"top/x", "top/xy"}));
    EXPECT_EQ(Utils::listDirectories("top", "x?"), std::list<std::string>{"top/xy"});
    std::list<std::string> out{"kept"};
    EXPECT_FALSE(Utils::listDirectoriesInDir("missing", out));
    EXPECT_EQ(out, std::list<std::string>{"kept"});
}

TEST(UtilsFiles, HostileNamesThroughMakeAndRemovePath)
{
    const std::string hostile = "x' y $(touch pwned) \"q\" `touch pwned2`";
    ::mkdir("keep", 0755);
    writeFile("keep/file", "data");
    ASSERT_TRUE(Utils::makePath("base/" + hostile + "/sub"));
    EXPECT_TRUE(Utils::pathExists("base/" + hostile + "/sub"));
    EXPECT_FALSE(Utils::fileExists("pwned"));
    EXPECT_FALSE(Utils::fileExists("pwned2"));

    // A quote that broke out of the quoting would turn this into "rm -fr x keep".
    ASSERT_TRUE(Utils::makePath("x' keep '"));
    EXPECT_TRUE(Utils::removePath("x' keep '"));
    EXPECT_FALSE(Utils::fileExists("x' keep '"));
    EXPECT_TRUE(Utils::fileExists("keep/file"));

    EXPECT_TRUE(Utils::removePath("base/" + hostile));
    EXPECT_FALSE(Utils::fileExists("base/" + hostile));
    EXPECT_TRUE(Utils::pathExists("base"));
    EXPECT_FALSE(Utils::fileExists("pwned"));

    ASSERT_TRUE(Utils::makePath("-n"));
    EXPECT_TRUE(Utils::pathExists("-n"));
}

// The two keep what "mkdir -p" and "rm -fr" did: an existing folder and a
// missing path are fine, links are removed and never followed, and "." or
// ".." never turn into removing a whole folder.
TEST(UtilsFiles, MakeAndRemovePathCases)
{
    ::mkdir("keep", 0755);
    writeFile("keep/file", "data");
    writeFile("plain", "x");
    ASSERT_EQ(::symlink("keep", "link"), 0);
    struct Row { const char* path; bool made; } makes[] = {
        {"a/b/c", true}, {"a/b/c", true}, {"d/e/", true}, {"plain", false}, {"plain/sub", false}, {"", false},
    };
    for (const Row& r : makes)
        EXPECT_EQ(Utils::makePath(r.path), r.made) << r.path;

    struct Removal { const char* path; bool removed; } removals[] = {
        {"", true}, {"keep/.", false}, {"keep/..", false}, {".", false},
        {"link", true}, {"missing/path", true}, {"plain", true}, {"a", true},
    };
    for (const Removal& r : removals)
        EXPECT_EQ(Utils::removePath(r.path), r.removed) << r.path;
    EXPECT_EQ(readFile("keep/file"), "data");
    EXPECT_FALSE(Utils::fileExists("link"));
    EXPECT_FALSE(Utils::fileExists("plain"));
    EXPECT_FALSE(Utils::fileExists("a"));
    EXPECT_TRUE(Utils::pathExists("d/e"));
}

// A folder the agent makes is closed to others' writes whatever the umask it
// was started with; a folder that exists keeps its mode.
TEST(UtilsFiles, MadeFoldersGetTheirModeWhateverTheUmask)
{
    const auto modeOf = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    ::mkdir("kept", 0777);
    ::chmod("kept", 0777);
    const struct
    {
        mode_t umask;
        const char* path;
        mode_t mode;
        // Each folder of the path, in order, and its mode afterwards.
        std::vector<std::pair<const char*, mode_t>> folders;
    } rows[] = {
        {0, "u0/store", 0755, {{"u0", 0755}, {"u0/store", 0755}}},
        {0, "u0/private/", 0700, {{"u0", 0755}, {"u0/private", 0700}}},
        {0, "kept/inspector", 0700, {{"kept", 0777}, {"kept/inspector", 0700}}},
        {077, "u77/store", 0755, {{"u77", 0755}, {"u77/store", 0755}}},
        {002, "u2//a/b", 0700, {{"u2", 0755}, {"u2/a", 0755}, {"u2/a/b", 0700}}},
    };
    const mode_t before = ::umask(022);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        ::umask(r.umask);
        EXPECT_TRUE(Utils::makePath(r.path, r.mode));
        for (const auto& folder : r.folders)
            EXPECT_EQ(modeOf(folder.first), folder.second) << folder.first;
    }
    ::umask(before);
}

// What the agent installs as root is taken only from a file no other user
// could have written or put in its place.
TEST(UtilsFiles, OwnClosedFileIsThisUsersAndNobodyElsesToWrite)
{
    for (const char* folder : {"own", "open", "sticky"})
        ::mkdir(folder, 0755);
    ::chmod("open", 0777);
    ::chmod("sticky", 01777);
    const struct
    {
        const char* path;
        mode_t mode;
        bool own;
        const char* why;
    } rows[] = {
        {"own/private", 0600, true, ""},
        {"own/readable", 0644, true, ""},
        {"own/group-writable", 0664, false, "writable by other users"},
        {"own/all-writable", 0666, false, "writable by other users"},
        {"open/private", 0600, false, "its folder is writable by other users"},
        {"sticky/private", 0600, true, ""},
        {"plain", 0600, true, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        writeFile(r.path, "x");
        ASSERT_EQ(::chmod(r.path, r.mode), 0);
        std::string why;
        EXPECT_EQ(Utils::isOwnClosedFile(r.path, why), r.own);
        EXPECT_EQ(why, r.why);
    }
    ASSERT_EQ(::symlink("private", "own/link"), 0);
    std::string why;
    EXPECT_FALSE(Utils::isOwnClosedFile("own/link", why));
    EXPECT_EQ(why, "not a plain file");
    EXPECT_FALSE(Utils::isOwnClosedFile("own/missing", why));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown("own/private", 65534, 65534), 0);
        EXPECT_FALSE(Utils::isOwnClosedFile("own/private", why));
        EXPECT_EQ(why, "owned by user 65534");
    }
}

TEST(UtilsShell, QuotedWordsReachTheCommandUnchanged)
{
    for (std::string text : {std::string(""), std::string("plain"), std::string("it's"),
                             std::string("''"), std::string("a b\tc\nd"),
                             std::string("$(touch pwned);`id`|&><*?~!#\\")}) {
        std::string out = Utils::execute(("printf %s " + Utils::shellQuote(text)).c_str());
        EXPECT_EQ(out, text);
    }
    EXPECT_EQ(Utils::shellQuote("it's"), "'it'\\''s'");
    EXPECT_FALSE(Utils::fileExists("pwned"));
}

TEST(UtilsProcess, ExecuteHomeAndProcessId)
{
    EXPECT_EQ(Utils::execute("echo hello; echo world"), "hello\nworld\n");
    EXPECT_EQ(Utils::execute("true"), "");
    EXPECT_EQ(Utils::execute("no-such-command-kelmon 2>/dev/null"), "");
    std::string big = Utils::execute("head -c 5000 /dev/zero | tr '\\0' 'a'");
    EXPECT_EQ(big, std::string(5000, 'a'));

    EXPECT_EQ(Utils::getHomePath(), tempDir() + "/home");
    ::unsetenv("HOME");
    EXPECT_EQ(Utils::getHomePath(), ".");

    EXPECT_EQ(Utils::getProcessId(), std::to_string(::getpid()));
    std::string app = Utils::getAppPath();
    EXPECT_EQ(app.front(), '/');
    EXPECT_TRUE(Utils::pathExists(app));
}

TEST(UtilsProcess, ChangeFolders)
{
    ::mkdir("sub", 0755);
    std::string here = Utils::getCurrPath();
    std::string app = Utils::getAppPath();
    EXPECT_EQ(Utils::changeToPath("sub"), "sub");
    EXPECT_EQ(Utils::getCurrPath(), here + "/sub");
    EXPECT_EQ(Utils::changeToPath("missing"), "");
    EXPECT_EQ(Utils::getAppPath(), app) << "the executable's folder does not follow the working folder";
    EXPECT_EQ(Utils::changeToAppPath(), Utils::getAppPath());
    EXPECT_EQ(Utils::getCurrPath(), Utils::getAppPath());
}

namespace {
int countEntries(const std::string& folder)
{
    int n = 0;
    DIR* d = ::opendir(folder.c_str());
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}
} // namespace

TEST(UtilsAtomicWrite, WritesTheSameBytesAndKeepsTheMode)
{
    ::mkdir("state", 0755);
    std::string data("{\n    \"a\": 1\n}\n\0tail", 19);
    ASSERT_TRUE(Utils::writeFileAtomic("state/config.json", data));
    EXPECT_EQ(readFile("state/config.json"), data);
    struct stat st;
    ASSERT_EQ(::stat("state/config.json", &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    ::chmod("state/config.json", 0600);
    ASSERT_TRUE(Utils::writeFileAtomic("state/config.json", "second"));
    EXPECT_EQ(readFile("state/config.json"), "second");
    ASSERT_EQ(::stat("state/config.json", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(Utils::writeFileAtomic("state/config.json", ""));
    EXPECT_EQ(readFile("state/config.json"), "");
    EXPECT_EQ(countEntries("state"), 1) << "no temporary file is left behind";

    // A bare file name lands in the working folder.
    ASSERT_TRUE(Utils::writeFileAtomic("bare.txt", "x"));
    EXPECT_EQ(readFile("bare.txt"), "x");
}

// The process's umask is shared by every thread: an atomic write must never
// clear it, not even for a moment, or a file that another thread creates
// then comes out writable for everyone.
TEST(UtilsAtomicWrite, LeavesTheUmaskAloneForOtherThreads)
{
    const mode_t previous = ::umask(022);
    ::mkdir("state", 0755);
    std::atomic<bool> stop{false};
    std::atomic<int> exposed{0};
    std::thread creator([&]() {
        for (int i = 0; !stop; ++i) {
            const std::string name = "state/other-" + std::to_string(i % 50);
            ::unlink(name.c_str());
            const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
            struct stat st;
            if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 022) != 0)
                ++exposed;
            if (fd >= 0)
                ::close(fd);
        }
    });
    // Each write waits for the disk: bounded by time rather than by count.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < end; ++i)
        ASSERT_TRUE(Utils::writeFileAtomic("state/new-" + std::to_string(i % 20), "x"));
    stop = true;
    creator.join();
    ::umask(previous);
    EXPECT_EQ(exposed, 0);
    struct stat st;
    ASSERT_EQ(::stat("state/new-0", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "a new file gets 0666 less the umask";
}

TEST(UtilsAtomicWrite, AFailureIsReportedAndLeavesTheOldFile)
{
    EXPECT_FALSE(Utils::writeFileAtomic("missing-folder/file", "x"));
    EXPECT_FALSE(Utils::fileExists("missing-folder"));

    // The rename step failing (the target is a folder) leaves everything as it was.
    ::mkdir("state", 0755);
    writeFile("state/keep", "old");
    ::mkdir("state/dir", 0755);
    EXPECT_FALSE(Utils::writeFileAtomic("state/dir", "new"));
    EXPECT_TRUE(Utils::pathExists("state/dir"));
    EXPECT_EQ(readFile("state/keep"), "old");
    EXPECT_EQ(countEntries("state"), 2) << "the temporary file is removed on failure";
}

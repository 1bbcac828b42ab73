// The atomic write under the conditions of a device in the field: state kept
// on a persistent partition and linked into place, saves cut short by a kill
// or a power loss, and files that are mount points.
#include "BoundedChild.h"
#include "Config.h"
#include "Date.h"
#include "DateTime.h"
#include "Settings.h"
#include "TestSupport.h"
#include "Time.h"
#include "Utils.h"
#include "device/Profile.h"
#include "thingsboard/Client.h"
#include "thingsboard/Statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;
using namespace testsupport;

namespace {

bool isLink(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string linkText(const std::string& path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer));
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Every entry of the folder that looks like an atomic write's temporary file.
std::vector<std::string> tempFilesIn(const std::string& folder)
{
    std::vector<std::string> found;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return found;
    while (struct dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name).find(".tmp-") != std::string::npos)
            found.push_back(entry->d_name);
    ::closedir(dir);
    return found;
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

// A link, however it is made, is written through: the link stays as it was
// and the file at its end gets the bytes (and keeps its mode).
TEST(AtomicWriteLinks, WritesThroughToTheTarget)
{
    // Every case ends at the same file.
    const std::string target = "persist/state.json";
    struct Case
    {
        const char* name;
        // Links to make, as {link, text}, in order.
        std::vector<std::pair<std::string, std::string>> links;
        const char* write; // the path handed to the write
        bool targetExists;
    };
    const std::string absolute = tempDir() + "/" + target;
    // The relative text of a link counts from the link's own folder.
    const std::vector<std::pair<std::string, std::string>> chain = {
        {"links/middle", "../persist/state.json"}, {"state.json", "links/middle"}};
    const std::vector<Case> cases = {
        {"relative link", {{"state.json", target}}, "state.json", true},
        {"absolute link", {{"state.json", absolute}}, "state.json", true},
        {"chain of links", chain, "state.json", true},
        {"link inside a folder", {{"etc/state.json", "../" + target}}, "etc/state.json", true},
        {"dangling link", {{"state.json", target}}, "state.json", false},
        {"dangling chain", chain, "state.json", false},
    };
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("persist");
        for (const char* folder : {"persist", "links", "etc"})
            ::mkdir(folder, 0755);
        if (c.targetExists) {
            writeFile(target, "old");
            ::chmod(target.c_str(), 0600);
        }
        for (const auto& link : c.links) {
            ::unlink(link.first.c_str());
            ASSERT_EQ(::symlink(link.second.c_str(), link.first.c_str()), 0) << link.first;
        }

        for (const char* data : {"first", "second, longer than the first"}) {
            ASSERT_TRUE(Utils::writeFileAtomic(c.write, data)) << ::strerror(errno);
            EXPECT_EQ(readFile(target), data);
            for (const auto& link : c.links) {
                EXPECT_TRUE(isLink(link.first)) << link.first << " was replaced";
                EXPECT_EQ(linkText(link.first), link.second);
            }
        }
        EXPECT_EQ(modeOf(target), c.targetExists ? 0600u : (0666 & ~mask));
        for (const char* folder : {".", "persist", "links", "etc"})
            EXPECT_TRUE(tempFilesIn(folder).empty()) << folder;
    }

    // A loop of links is refused and creates nothing.
    ASSERT_EQ(::symlink("loop-b", "loop-a"), 0);
    ASSERT_EQ(::symlink("loop-a", "loop-b"), 0);
    errno = 0;
    EXPECT_FALSE(Utils::writeFileAtomic("loop-a", "x"));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(isLink("loop-a"));
    EXPECT_TRUE(tempFilesIn(".").empty());
}

// Devices keep their configuration on a persistent partition and link it
// into place: the changes made by management requests must reach that
// partition and leave the link standing.
TEST(AtomicWriteLinks, ConfigurationSavesKeepItsLink)
{
    ::mkdir("persist", 0755);
    ASSERT_EQ(::symlink("persist/kelmon.json", "kelmon.json"), 0);
    {
        // A dangling link: the defaults are written at its end.
        vorn::Config config("kelmon.json");
        EXPECT_TRUE(isLink("kelmon.json"));
        ASSERT_TRUE(Utils::fileExists("persist/kelmon.json"));

        for (const char* url : {"first.example:1883", "second.example:8883"}) {
            config.setJson(json{{"mqtt", {{"url", url}}}});
            EXPECT_TRUE(isLink("kelmon.json"));
            EXPECT_EQ(linkText("kelmon.json"), "persist/kelmon.json");
            const json saved = json::parse(readFile("persist/kelmon.json"));
            EXPECT_EQ(saved["mqtt"]["url"], url);
        }
        vorn::Config::UpdateSettings update = config.update();
        update.ftpIntervalSec += 17;
        config.setUpdate(update);
        EXPECT_TRUE(isLink("kelmon.json"));
    }
    vorn::Config again("kelmon.json");
    EXPECT_EQ(again.mqtt().url, "second.example:8883");
    EXPECT_TRUE(isLink("kelmon.json"));
    EXPECT_TRUE(tempFilesIn(".").empty());
    EXPECT_TRUE(tempFilesIn("persist").empty());
}

// Files that hold passwords, keys or a token are nobody else's from the
// start, whatever the umask; a plain state file gets the mode a plain write
// gives it, less any write by others, and a secret file that exists keeps the
// mode its owner chose.
TEST(AtomicWriteModes, SecretFilesAreCreatedForTheirOwnerOnly)
{
    const auto modeOf = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    struct Row
    {
        const char* what;
        mode_t umask;
        std::function<void(const std::string&)> write;
        mode_t mode;
    } rows[] = {
        {"plain state file", 022, [](const std::string& p) { ASSERT_TRUE(Utils::writeFileAtomic(p, "x")); }, 0644},
        // Never writable by others: the agent reads its state files back.
        {"plain state file, no umask", 0, [](const std::string& p) { ASSERT_TRUE(Utils::writeFileAtomic(p, "x")); },
         0644},
        {"plain state file, umask 002", 002,
         [](const std::string& p) { ASSERT_TRUE(Utils::writeFileAtomic(p, "x")); }, 0644},
        {"secret file", 0, [](const std::string& p) { ASSERT_TRUE(Utils::writeFileAtomic(p, "x", true)); }, 0600},
        {"secret file, umask 077", 077,
         [](const std::string& p) { ASSERT_TRUE(Utils::writeFileAtomic(p, "x", true)); }, 0600},
        {"configuration", 022, [](const std::string& p) { vorn::Config config(p); }, 0600},
        {"configuration, no umask", 0,
         [](const std::string& p) {
             vorn::Config config(p);
             config.setJson(json{{"mqtt", {{"password", "pw"}}}});
         },
         0600},
        {"device profile", 0,
         [](const std::string& p) {
             Device::Profile profile(p, "uuid-1");
             profile.fromJson(json{{"deviceKey", "k"}, {"deviceSecret", "s"}});
         },
         0600},
    };
    const mode_t before = ::umask(022);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = std::string("new-") + std::to_string(&r - rows) + ".json";
        ::umask(r.umask);
        r.write(path);
        EXPECT_EQ(modeOf(path), r.mode);
    }
    // An existing secret file keeps what its owner gave it.
    writeFile("kept.json", "{}");
    ASSERT_EQ(::chmod("kept.json", 0640), 0);
    ASSERT_TRUE(Utils::writeFileAtomic("kept.json", "{\"a\":1}", true));
    EXPECT_EQ(modeOf("kept.json"), 0640u);
    ::umask(before);
}

// A service reads its configuration through the file's group (timesyncd.conf
// is root:systemd-timesync 0640): a rewrite keeps owner, group and mode of
// the file it replaces, the set-id bits too, also when the write goes
// through a link.
TEST(AtomicWriteOwnership, KeepsOwnerGroupAndModeOfTheReplacedFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files away needs root";
    struct Case
    {
        const char* name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool viaLink;
    };
    const std::vector<Case> cases = {
        {"another owner and group", 1234, 100, 0640, false},
        {"root with a service group", 0, 100, 0640, false},
        {"set-group-id bit", 1234, 100, 02750, false},
        {"through a link", 1234, 100, 0640, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string("owned-") + (c.viaLink ? "target" : "file");
        writeFile(file, "old");
        ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0) << ::strerror(errno);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        std::string written = file;
        if (c.viaLink) {
            written = "owned-link";
            ::unlink(written.c_str());
            ASSERT_EQ(::symlink(file.c_str(), written.c_str()), 0);
        }

        ASSERT_TRUE(Utils::writeFileAtomic(written, "[Time]\nNTP=pool.example\n")) << ::strerror(errno);
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(readFile(file), "[Time]\nNTP=pool.example\n");
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }

    // A new file belongs to the writer.
    ASSERT_TRUE(Utils::writeFileAtomic("new-file", "x"));
    struct stat st;
    ASSERT_EQ(::stat("new-file", &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_TRUE(tempFilesIn(".").empty());
}

namespace {

const char TokenName[] = "kill-test";
const char TokenUrl[] = "tcp://127.0.0.1:1";

// The agent's state files, saved the way the agent saves them. Version n of
// each file depends on n alone, so a file found on disk can be compared with
// a fresh rendering of the version it claims to be.
class StateFiles
{
public:
    explicit StateFiles(const std::string& folder)
        : m_folder(folder)
        , m_config(folder + "/config.json")
        , m_profile(folder + "/profile.json", "uuid-1")
        , m_statistics(folder + "/statistics.json", &StateFiles::now)
    {
    }

    void save(long n)
    {
        const std::string v = std::to_string(n);
        m_config.setJson(json{{"mqtt", {{"url", "host-" + v}}}});
        m_settings.set("counter", Variant(v));
        m_settings.save(m_folder + "/settings.json", SettingStore::FileJSON);
        m_profile.fromJson(json{{"name", "profile-" + v}});
        m_profile.save();
        m_statistics.update().txBytes = static_cast<uint64_t>(n);
        m_statistics.save();
    }

    // Statistics stamp their entries with the time: fixed, so that a version
    // renders the same bytes at any time.
    static DateTime now() { return DateTime(Date(2024, 5, 6), Time(8, 30, 0)); }

    // The version each file holds, taken from the file's text; throws when
    // the file does not parse.
    static long configVersion(const std::string& text)
    {
        return std::stol(json::parse(text)["mqtt"]["url"].get<std::string>().substr(5));
    }
    static long settingsVersion(const std::string& text)
    {
        return std::stol(json::parse(text)["counter"].get<std::string>());
    }
    static long profileVersion(const std::string& text)
    {
        return std::stol(json::parse(text)["name"].get<std::string>().substr(8));
    }
    static long statisticsVersion(const std::string& text)
    {
        return json::parse(text).begin()->at("txBytes").get<long>();
    }

private:
    std::string m_folder;
    vorn::Config m_config;
    SettingStore m_settings;
    Device::Profile m_profile;
    Thingsboard::Statistics m_statistics;
};

std::unique_ptr<Thingsboard::Client> tokenClient()
{
    auto client = std::make_unique<Thingsboard::Client>();
    client->setUrl(TokenUrl);
    client->setName(TokenName);
    return client;
}

// Saves every state file over and over until killed (or, should it never
// stop, for a bounded time).
[[noreturn]] void saveUntilKilled(long first)
{
    StateFiles files(".");
    auto client = tokenClient();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (long n = first; std::chrono::steady_clock::now() < end; ++n) {
        files.save(n);
        client->saveDeviceToken("tok-" + std::to_string(n));
    }
    ::_exit(0);
}

// A saving child stops for good at its n-th fsync (counted from 0; -1:
// never), once it has told the parent through this pipe what it was
// flushing: 'f' a temporary file, written whole but not yet renamed, so its
// save is under way; 'd' a folder, after the rename.
std::atomic<long> g_fsyncsBeforeStop{-1};
int g_stopReport = -1;

} // namespace

// Every fsync of this program comes here first, so that a kill lands inside
// a save by construction. Killing after a delay does not: a sanitizer build
// saves a hundred times slower than an optimised one (a forked child's first
// round of saves takes a good 100 ms there), so kills a few milliseconds
// after the start all fell before the first temporary file existed.
extern "C" int fsync(int fd)
{
    if (g_fsyncsBeforeStop.load() >= 0 && g_fsyncsBeforeStop.fetch_sub(1) == 0) {
        struct stat st;
        const char kind = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? 'd' : 'f';
        if (::write(g_stopReport, &kind, 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

// A save killed at any point leaves the old or the new file, never a torn
// one; and what it leaves behind beside the file is gone after the next save.
TEST(AtomicWriteKills, KilledSavesLeaveWholeFilesAndNoTemporaries)
{
    const std::string tokenFile = Thingsboard::Client::tokenFileName(TokenName, TokenUrl);
    ASSERT_FALSE(tokenFile.empty());
    // Every file exists from the start, so that a missing one is a lost one.
    StateFiles(".").save(0);
    tokenClient()->saveDeviceToken("tok-0");

    // Each child is killed at another fsync of its saves, a round of saves
    // (five files) holding ten of them, so every save is cut at both points
    // over the runs.
    constexpr int Stops = 23;
    int killedMidSave = 0;
    for (int run = 0; run < 2 * Stops; ++run) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            g_stopReport = pipeFds[1];
            g_fsyncsBeforeStop = run % Stops;
            saveUntilKilled((run + 1) * 1000000L);
        }
        ::close(pipeFds[1]);
        struct pollfd p = {pipeFds[0], POLLIN, 0};
        char kind = 0;
        const bool stopped = ::poll(&p, 1, 30000) == 1 && ::read(pipeFds[0], &kind, 1) == 1;
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(pipeFds[0]);
        ASSERT_TRUE(stopped) << "run " << run << ": the saving child never reached its fsync";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "run " << run;
        if (kind == 'f') {
            ++killedMidSave;
            EXPECT_FALSE(tempFilesIn(".").empty()) << "run " << run << ": a save cut short left no temporary";
        }
    }
    EXPECT_GT(killedMidSave, 0);

    // Every file is whole: it parses and holds exactly the bytes of one of
    // the versions written.
    struct Check
    {
        const char* file;
        std::function<long(const std::string&)> version;
    };
    const std::vector<Check> checks = {
        {"config.json", &StateFiles::configVersion},
        {"settings.json", &StateFiles::settingsVersion},
        {"profile.json", &StateFiles::profileVersion},
        {"statistics.json", &StateFiles::statisticsVersion},
    };
    for (const Check& check : checks) {
        SCOPED_TRACE(check.file);
        const std::string text = readFile(check.file);
        long n = -1;
        try {
            n = check.version(text);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "torn file: " << e.what() << "\n" << text;
            continue;
        }
        const std::string reference = "reference-" + std::string(check.file);
        ::mkdir(reference.c_str(), 0755);
        StateFiles(reference).save(n);
        EXPECT_EQ(text, readFile(reference + "/" + check.file)) << "version " << n;
        std::filesystem::remove_all(reference);
    }
    const std::string token = readFile(tokenFile);
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    EXPECT_TRUE(token.size() > 4 && token.compare(0, 4, "tok-") == 0
                && std::all_of(token.begin() + 4, token.end(), digit))
        << token;

    // The next save of each file clears what the killed ones left.
    StateFiles(".").save(-1);
    tokenClient()->saveDeviceToken("tok-final");
    EXPECT_EQ(tempFilesIn("."), std::vector<std::string>());
    EXPECT_EQ(readFile(tokenFile), "tok-final");
}

// The temporary file of a save that is still running is never taken for
// stale, whether the save runs in another thread of this process (same pid)
// or in another process; a temporary that no save holds goes, even when the
// pid in its name belongs to a running process again (after a reboot the
// agent often gets the same pid).
TEST(AtomicWriteKills, KeepsTheTemporariesOfRunningSaves)
{
    ::mkdir("state", 0755);
    writeFile("state/file", "old");
    const std::vector<std::string> reused = {
        "state/file.tmp-" + std::to_string(::getpid()) + "-999999",
        "state/file.tmp-" + std::to_string(::getppid()) + "-1",
    };
    for (const std::string& name : reused)
        writeFile(name, "half");
    // Another file's temporary is none of this save's business.
    writeFile("state/other.tmp-1-1", "x");

    // Two threads in each of two processes save the same file for a while;
    // a save whose temporary file another one removed fails its rename.
    auto saveAWhile = []() {
        std::atomic<int> failures{0};
        std::vector<std::thread> writers;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        for (int t = 0; t < 2; ++t)
            writers.emplace_back([&failures, end, t]() {
                const std::string data(64 * 1024, static_cast<char>('a' + t));
                while (std::chrono::steady_clock::now() < end)
                    if (!Utils::writeFileAtomic("state/file", data))
                        ++failures;
            });
        for (std::thread& writer : writers)
            writer.join();
        return failures.load();
    };
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        ::_exit(std::min(saveAWhile(), 100));
    const int failures = saveAWhile();
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_EQ(failures, 0) << "a save in this process lost its temporary file";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a save in the other process lost its temporary file";

    for (const std::string& name : reused)
        EXPECT_FALSE(Utils::fileExists(name)) << name;
    EXPECT_TRUE(Utils::fileExists("state/other.tmp-1-1"));
    EXPECT_EQ(tempFilesIn("state"), std::vector<std::string>{"other.tmp-1-1"});
    EXPECT_EQ(readFile("state/file").size(), 64u * 1024);
}

// A file that is a mount point cannot be renamed over (EBUSY): it is
// written in place instead. A real mount point is made in a mount namespace
// of a child's own, so the host never sees it.
TEST(AtomicWriteMounts, AMountPointIsWrittenInPlace)
{
    constexpr int NotPermitted = 77;
    ::mkdir("mnt", 0755);
    writeFile("mnt/config.json", "old");
    writeFile("source.json", "the file mounted over it");
    ASSERT_EQ(::symlink("mnt/config.json", "linked.json"), 0);

    const ChildOutcome outcome = runBounded([]() {
        if (::unshare(CLONE_NEWNS) != 0)
            return NotPermitted;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return NotPermitted;
        if (::mount("source.json", "mnt/config.json", nullptr, MS_BIND, nullptr) != 0)
            return NotPermitted;
        if (readFile("mnt/config.json") != "the file mounted over it")
            return 1;
        if (!Utils::writeFileAtomic("mnt/config.json", "new bytes"))
            return 2;
        if (readFile("mnt/config.json") != "new bytes")
            return 3;
        // Through a link too, and shorter: the old tail must go.
        if (!Utils::writeFileAtomic("linked.json", "short"))
            return 4;
        if (readFile("mnt/config.json") != "short" || !isLink("linked.json"))
            return 5;
        if (!tempFilesIn("mnt").empty())
            return 6;
        return 0;
    });
    if (outcome.exited && outcome.exitCode == NotPermitted)
        GTEST_SKIP() << "no mount namespace here (needs CAP_SYS_ADMIN)";
    ASSERT_TRUE(outcome.exited) << outcome.output;
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    // The bytes went into the mounted file itself.
    EXPECT_EQ(readFile("source.json"), "short");
    EXPECT_EQ(readFile("mnt/config.json"), "old");
}

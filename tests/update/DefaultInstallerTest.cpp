#include "update/installers/Default.h"

#include "BoundedChild.h"
#include "DateTime.h"
#include "FakeTools.h"
#include "PackageFixtures.h"
#include "ScopedConnection.h"
#include "String.h"
#include "SystemPaths.h"
#include "TestSupport.h"
#include "Utils.h"
#include "update/Package.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace testsupport;
using namespace updatetest;
using Update::Package;
using Update::Installers::Default;

namespace {

// An install script that speaks on both outputs, leaves a mark beside the
// staging folder (so inside the test's temp folder) and ends with status.
std::string script(int status)
{
    return "#!/bin/bash\necho \"script output\"\necho \"script error\" >&2\ntouch ../ran\nexit " +
           std::to_string(status) + "\n";
}

// A package for a file in the storage folder, as the updater reads it back.
std::shared_ptr<Package> packageFor(const std::string& file, const std::string& algorithm,
                                    const std::string& checksum, const std::string& version = "1.0.0")
{
    auto package = std::make_shared<Package>();
    package->fromCSV(String::format("%s,Pending,Release,,,%s,%s,%s,software,1,", version.c_str(),
                                    algorithm.c_str(), checksum.c_str(), file.c_str()));
    return package;
}

// A package of a freshly built archive with its real MD5 checksum.
std::shared_ptr<Package> archived(const std::string& name, const std::map<std::string, std::string>& files)
{
    const std::string file = Utils::combinePath(tempPath("storage/software"), name);
    buildArchive(file, files);
    return packageFor(file, "MD5", digest("md5sum", file));
}

// A thread joined however the test leaves its scope: a helper that throws
// must fail the test, not end the program on a joinable thread.
class JoiningThread
{
public:
    template <class F>
    explicit JoiningThread(F&& body) : m_thread(std::forward<F>(body))
    {
    }
    ~JoiningThread() { join(); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

// What an installer reported, per package.
class Recorder
{
public:
    struct Report
    {
        std::vector<std::pair<int, std::string>> steps;
        int finishedCount = 0;
        bool ok = false;
        std::string message;
        Package::Status statusAtFinish = Package::Pending;
    };

    explicit Recorder(Update::Installer& installer)
        : m_progress(installer.progress,
                     [this](std::shared_ptr<Package> package, int percent, const std::string& step) {
                         std::lock_guard<std::mutex> lock(m_mutex);
                         m_reports[package.get()].steps.emplace_back(percent, step);
                     })
        , m_finished(installer.finished,
                     [this](std::shared_ptr<Package> package, bool ok, const std::string& message) {
                         std::lock_guard<std::mutex> lock(m_mutex);
                         Report& report = m_reports[package.get()];
                         ++report.finishedCount;
                         report.ok = ok;
                         report.message = message;
                         report.statusAtFinish = package->status();
                     })
    {
    }

    Report of(const std::shared_ptr<Package>& package)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports[package.get()];
    }

    bool heardOf(const std::shared_ptr<Package>& package)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports.count(package.get()) != 0;
    }

private:
    std::mutex m_mutex;
    std::map<const Package*, Report> m_reports;
    // Last, so that the slots go before what they write to.
    testsupport::ScopedConnection m_progress;
    testsupport::ScopedConnection m_finished;
};

// The staging folders an installation left in the stage folder.
std::vector<std::string> stagingFolders(const std::string& stage)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(stage, error)) {
        const std::string name = entry.path().filename().string();
        if (name == "staging" || name.rfind("staging.", 0) == 0)
            found.push_back(entry.path().string());
    }
    return found;
}

const std::vector<std::pair<int, std::string>> AllSteps = {
    {10, "Verifying"}, {20, "Decompressing"}, {30, "Installing"}};
const std::vector<std::pair<int, std::string>> VerifyingOnly = {{10, "Verifying"}};

} // namespace

// Zip and tar.gz archives install with their script's output in the log and
// keep their own options: the installer unpacks "update.properties" into its
// staging folder, and neither that copy nor one planted in the scratch folder
// is read as the package's options.
TEST(DefaultInstallerTest, InstallsZipAndTarGzArchives)
{
    const std::string scratch = SystemPaths::get(SystemPaths::Scratch);
    const std::string planted = "installOnDownload=yes\nrebootAfterUpdate=yes\n";
    writeFile(Utils::combinePath(scratch, "update.properties"), planted);

    struct Case
    {
        const char* name;
        const char* file;
        bool withLog;
    };
    const Case cases[] = {
        {"zip named .sys, with a log", "1.0.0_a.sys", true},
        {"tar.gz, with a log", "1.0.0_b.tar.gz", true},
        {"zip, no log", "1.0.0_c.zip", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stage = Utils::combinePath(scratch, "software" + std::to_string(++index));
        Utils::makePath(stage);
        writeFile(Utils::combinePath(stage, "update.properties"), planted);
        auto package =
            archived(c.file, {{"install.sh", script(0)}, {"update.properties", "rebootAfterUpdate = no\n"}});
        ASSERT_TRUE(package->isValid());

        Default installer;
        Recorder recorder(installer);
        const std::string logFile = tempPath(std::string("logs/") + c.file + ".log");
        Utils::makePath(tempPath("logs"));
        if (c.withLog)
            installer.setLogPath(logFile);
        installer.install(package, stage);

        const Recorder::Report report = recorder.of(package);
        EXPECT_EQ(report.steps, AllSteps);
        EXPECT_EQ(report.finishedCount, 1);
        EXPECT_TRUE(report.ok);
        EXPECT_EQ(report.message, "Success");
        EXPECT_EQ(report.statusAtFinish, Package::Updated);
        EXPECT_EQ(package->status(), Package::Updated);
        EXPECT_TRUE(DateTime() < package->installDate());

        EXPECT_TRUE(Utils::fileExists(Utils::combinePath(stage, "ran")));
        EXPECT_TRUE(stagingFolders(stage).empty());
        EXPECT_TRUE(Utils::fileExists(package->filepath()));
        if (c.withLog) {
            const std::string log = readFile(logFile);
            EXPECT_NE(log.find("script output"), std::string::npos) << log;
            EXPECT_NE(log.find("script error"), std::string::npos) << log;
        } else {
            EXPECT_FALSE(Utils::fileExists(logFile));
        }

        const Package::Properties options = package->properties();
        EXPECT_TRUE(options.loaded);
        EXPECT_FALSE(options.rebootAfterUpdate);
        EXPECT_FALSE(options.installOnDownload);
        EXPECT_EQ(readFile(Utils::combinePath(stage, "update.properties")), planted);
    }
    EXPECT_EQ(readFile(Utils::combinePath(scratch, "update.properties")), planted);
}

// A script's non-zero status fails the installation although its output
// goes through tee, and the agent's log shows the status.
TEST(DefaultInstallerTest, FailingScriptIsReportedWithItsStatus)
{
    auto package = archived("1.0.0_a.zip", {{"install.sh", script(3)}});
    const std::string stage = tempPath("stage");
    const std::string logFile = tempPath("1.0.0_install.log");

    {
        Default installer;
        Recorder recorder(installer);
        installer.setLogPath(logFile);
        // The status of the script, for an agent that may be gone by its end.
        const std::string status = tempPath("storage/install.status");
        Utils::makePath(tempPath("storage"));
        writeFile(tempPath("storage/install.run"), "");
        installer.setRunLockPath(tempPath("storage/install.run"));
        installer.setStatusPath(status);
        installer.install(package, stage);
        EXPECT_EQ(readFile(status), "3\n");

        const Recorder::Report report = recorder.of(package);
        EXPECT_EQ(report.steps, AllSteps);
        EXPECT_EQ(report.finishedCount, 1);
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.message, "Could not install");
        EXPECT_EQ(package->status(), Package::Failed);
        EXPECT_TRUE(DateTime() < package->installDate());
        // Kept for a look at what went wrong.
        const std::vector<std::string> kept = stagingFolders(stage);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(Utils::fileExists(Utils::combinePath(kept[0], "install.sh")));
        const std::string log = readFile(logFile);
        EXPECT_NE(log.find("script output"), std::string::npos) << log;
        EXPECT_NE(log.find("script error"), std::string::npos) << log;
    }

    // Once more with the agent's log on standard error: the left-over staging
    // folders go first (that one, and others an older agent left under the
    // fixed name or beside it), and the wait status of exit 3 is logged.
    const std::string failedBefore = stagingFolders(stage).at(0);
    Utils::makePath(Utils::combinePath(stage, "staging/deep"));
    writeFile(Utils::combinePath(stage, "staging/deep/install.sh"), script(0));
    writeFile(Utils::combinePath(stage, "staging.old"), "left");
    writeFile(Utils::combinePath(stage, "notes.txt"), "not a staging folder");
    const ChildOutcome outcome = runBounded(
        [&] {
            Default installer;
            bool failed = false;
            installer.finished.connect([&](std::shared_ptr<Package>, bool ok, const std::string& message) {
                failed = !ok && message == "Could not install";
            });
            installer.setLogPath(logFile);
            installer.install(package, stage);
            return failed ? 0 : 1;
        },
        std::chrono::seconds(20), Log::Debug);
    ASSERT_TRUE(outcome.exited) << outcome.output;
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("Staging path exists. Removing."), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("ERROR: Return code    : 768"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("Installation script said : script output"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("ERROR: Could not install : " + package->filepath()), std::string::npos)
        << outcome.output;
    // Only the folder of this last try is left, and what is no staging
    // folder stays.
    const std::vector<std::string> left = stagingFolders(stage);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0], failedBefore);
    EXPECT_TRUE(Utils::fileExists(Utils::combinePath(left[0], "install.sh")));
    EXPECT_EQ(readFile(Utils::combinePath(stage, "notes.txt")), "not a staging folder");
}

// A program the install script leaves running outlives the installation and
// keeps writing: it is neither killed by a pipe nobody reads any more nor
// waited for, with the install log or without one. Nor does it hold the
// script's run lock: the lock tool holds it for the script's life only, so
// nothing the script leaves keeps a later installation off. The script's
// exit status is left beside the lock, for the agent's owner alone whatever
// the umask.
TEST(DefaultInstallerTest, ProgramLeftRunningByTheScriptKeepsRunning)
{
    // Writes a line every 100 ms (and counts them beside the staging folder)
    // until the test says go, then leaves a mark; bounded, should the test
    // not get to say it.
    const std::string install = "#!/bin/bash\n"
                                "( for i in $(seq 1 300); do\n"
                                "    echo \"child line $i\"; echo $i > ../child.count\n"
                                "    [ -e ../go ] && break\n"
                                "    sleep 0.1\n"
                                "  done\n"
                                "  touch ../child.done ) &\n"
                                "echo $! > ../child.pid\n"
                                "echo \"script output\"\n";
    struct Case
    {
        const char* name;
        bool withLog;
        bool withLock;
    };
    for (const Case& c : {Case{"no log", false, false}, Case{"with a log", true, false},
                          Case{"with a run lock and a status file", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string stage =
            tempPath(std::string("stage-") + (c.withLock ? "lock" : c.withLog ? "log" : "plain"));
        const std::string logFile = tempPath(std::string("left-running-") + (c.withLog ? "log" : "plain") + ".log");
        const auto inStage = [&](const char* name) { return Utils::combinePath(stage, name); };
        const auto count = [&] { return String::toInteger(String::trim(readFile(inStage("child.count")))); };
        // The child is ended by its number while it has not left its mark,
        // so never a process that took over the number after it.
        struct Reaper
        {
            std::function<void()> end;
            ~Reaper() { end(); }
        } reaper{[&] {
            const pid_t child = static_cast<pid_t>(String::toInteger(String::trim(readFile(inStage("child.pid")))));
            if (child > 0 && !Utils::fileExists(inStage("child.done")))
                ::kill(child, SIGKILL);
        }};

        auto package = archived(std::string("1.0.0_") + (c.withLock ? "lock" : c.withLog ? "log" : "plain") + ".zip",
                                {{"install.sh", install}});
        Default installer;
        Recorder recorder(installer);
        if (c.withLog)
            installer.setLogPath(logFile);
        const std::string runLock = tempPath("storage/software/install.run");
        const std::string status = tempPath("storage/software/install.status");
        if (c.withLock) {
            Utils::makePath(tempPath("storage/software"));
            writeFile(runLock, "");
            installer.setRunLockPath(runLock);
            installer.setStatusPath(status);
        }
        const mode_t umask = ::umask(0);
        installer.install(package, stage);
        ::umask(umask);

        const Recorder::Report report = recorder.of(package);
        EXPECT_TRUE(report.ok);
        EXPECT_EQ(report.message, "Success");
        EXPECT_FALSE(Utils::fileExists(inStage("child.done"))) << "the installation waited for the child";
        if (c.withLock) {
            const int fd = ::open(runLock.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB)) << "the program left running holds the run lock";
            ::close(fd);
            EXPECT_EQ(readFile(status), "0\n");
            struct stat st = {};
            ASSERT_EQ(0, ::stat(status.c_str(), &st));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_FALSE(Utils::fileExists(status + ".new"));
        }
        // Lines written after the installation ended, and so after nothing
        // read the script's output any more.
        long long before = 0;
        EXPECT_TRUE(waitFor([&] { return (before = count()) > 0; }, std::chrono::seconds(20)));
        EXPECT_TRUE(waitFor([&] { return count() >= before + 5; }, std::chrono::seconds(20)))
            << "the child stopped writing at line " << count();
        writeFile(inStage("go"), "");
        EXPECT_TRUE(waitFor([&] { return Utils::fileExists(inStage("child.done")); }, std::chrono::seconds(20)));
        if (c.withLog) {
            const std::string log = readFile(logFile);
            EXPECT_NE(log.find("script output"), std::string::npos) << log;
            EXPECT_NE(log.find("child line 5"), std::string::npos) << log;
        }
    }
}

// Only a file whose digest matches exactly, by a supported algorithm, is
// unpacked; anything else ends at "Verifying" and runs nothing.
TEST(DefaultInstallerTest, InstallsOnlyVerifiedPackages)
{
    const std::string file = tempPath("storage/software/1.0.0_a.zip");
    buildArchive(file, {{"install.sh", script(0)}});
    const std::string md5 = digest("md5sum", file);
    ASSERT_EQ(md5.size(), 32u);

    struct Case
    {
        const char* name;
        std::string algorithm;
        std::string checksum;
        bool removeFile;
        std::string message;
    };
    const Case cases[] = {
        {"matching MD5", "MD5", md5, false, "Success"},
        {"lower-case algorithm name", "sha256", digest("sha256sum", file), false, "Success"},
        {"SHA384", "SHA384", digest("sha384sum", file), false, "Success"},
        {"SHA512", "SHA512", digest("sha512sum", file), false, "Success"},
        {"mismatching", "MD5", std::string(32, '0'), false, "Package verification failed"},
        {"upper-case checksum", "MD5", String::toUpper(md5), false, "Package verification failed"},
        {"unsupported algorithm", "SHA1", digest("sha1sum", file), false, "Package verification failed"},
        {"empty checksum", "MD5", "", false, "Package verification failed"},
        {"no algorithm", "", md5, false, "Package verification failed"},
        {"missing file", "MD5", md5, true, "File does not exist"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stage = tempPath("stage" + std::to_string(++index));
        auto package = packageFor(c.removeFile ? tempPath("storage/software/1.0.0_gone.zip") : file, c.algorithm,
                                  c.checksum);
        ASSERT_TRUE(package->isValid());
        Default installer;
        Recorder recorder(installer);
        installer.install(package, stage);

        const Recorder::Report report = recorder.of(package);
        EXPECT_EQ(report.finishedCount, 1);
        EXPECT_EQ(report.message, c.message);
        const bool ok = c.message == "Success";
        EXPECT_EQ(report.ok, ok);
        EXPECT_EQ(report.steps, ok ? AllSteps : VerifyingOnly);
        EXPECT_EQ(package->status(), ok ? Package::Updated : Package::Failed);
        EXPECT_TRUE(DateTime() < package->installDate());
        EXPECT_EQ(Utils::fileExists(Utils::combinePath(stage, "ran")), ok);
        EXPECT_TRUE(stagingFolders(stage).empty());
    }
}

// While one installation runs, a second one on the same installer is turned
// away at once: no signal, and the package keeps its status and dates.
TEST(DefaultInstallerTest, SecondConcurrentInstallIsRefusedAndEmitsNothing)
{
    // Waits (bounded) until the test lets it finish.
    const std::string waiting = "#!/bin/bash\ntouch ../started\nfor i in $(seq 1 1000); do\n"
                                "  [ -e ../release ] && exit 0\n  sleep 0.01\ndone\nexit 1\n";
    auto first = archived("1.0.0_a.zip", {{"install.sh", waiting}});
    auto second = archived("2.0.0_b.zip", {{"install.sh", script(0)}});
    const DateTime secondInstallDate = second->installDate();

    Default installer;
    Recorder recorder(installer);
    JoiningThread running([&] { installer.install(first, tempPath("one")); });
    const bool started =
        waitFor([] { return Utils::fileExists(tempPath("one/started")); }, std::chrono::seconds(10));

    installer.install(second, tempPath("two"));
    EXPECT_FALSE(recorder.heardOf(second));
    EXPECT_EQ(second->status(), Package::Pending);
    EXPECT_FALSE(secondInstallDate < second->installDate());
    EXPECT_FALSE(Utils::pathExists(tempPath("two")));

    writeFile(tempPath("one/release"), "");
    running.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(recorder.of(first).message, "Success");

    // The lock is free again once the first installation is over.
    installer.install(second, tempPath("two"));
    EXPECT_EQ(recorder.of(second).message, "Success");
}

// Installations that start at the same moment on one installer never run
// side by side: each is either refused without a word or runs alone.
TEST(DefaultInstallerTest, SimultaneousInstallsRunOneAtATime)
{
    // "busy" is shared by every installation; mkdir fails when it is taken.
    const std::string alone = "#!/bin/bash\nmkdir ../../busy 2>/dev/null || touch ../../overlap\n"
                              "touch ../ran\nsleep 0.3\nrmdir ../../busy\n";
    const int count = 6;
    std::vector<std::shared_ptr<Package>> packages;
    for (int i = 0; i < count; ++i)
        packages.push_back(archived("1.0." + std::to_string(i) + "_a.zip", {{"install.sh", alone}}));

    Default installer;
    Recorder recorder(installer);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            installer.install(packages[i], tempPath("race/stage" + std::to_string(i)));
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_FALSE(Utils::fileExists(tempPath("race/overlap")));
    int ran = 0;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const bool scriptRan = Utils::fileExists(tempPath("race/stage" + std::to_string(i) + "/ran"));
        ran += scriptRan ? 1 : 0;
        if (scriptRan) {
            EXPECT_EQ(recorder.of(packages[i]).message, "Success");
        } else {
            EXPECT_FALSE(recorder.heardOf(packages[i]));
            EXPECT_EQ(packages[i]->status(), Package::Pending);
        }
    }
    EXPECT_GE(ran, 1);
}

// Stage paths, log names and package names with shell syntax either stay
// plain words on the command lines or are refused before anything runs.
TEST(DefaultInstallerTest, HostileNamesRunNothing)
{
    struct Case
    {
        const char* name;
        std::string stage;
        std::string log;
        std::string version;
        std::string file;
        std::string message;
    };
    const std::string syntax = ";touch X;$(touch X)${IFS}touch${IFS}X|touch X&&touch X";
    const Case cases[] = {
        {"shell syntax in the stage path", tempPath("stage" + syntax), "", "1.0.0", "1.0.0_a.zip", "Success"},
        {"stage path that reads as an option", "-stage", "", "1.0.0", "1.0.0_a.tar.gz", "Success"},
        {"shell syntax in the log name", tempPath("stage"), tempPath("logs/1.0" + syntax + "_install.log"), "1.0.0",
         "1.0.0_a.tar.gz", "Success"},
        {"quote in the stage path", tempPath("it's';touch X;'"), "", "1.0.0", "1.0.0_a.zip", "Invalid stage path"},
        {"quote in the log name", tempPath("stage"), tempPath("logs/1.0'$(touch X)'_install.log"), "1.0.0",
         "1.0.0_a.zip", "Invalid log path"},
        {"line break in the stage path", tempPath("stage\ntouch X"), "", "1.0.0", "1.0.0_a.zip",
         "Invalid stage path"},
        {"shell syntax in the version", tempPath("stage"), "", "1.0;touch${IFS}X", "1.0.0_a.zip",
         "Invalid package"},
        {"shell syntax in the file name", tempPath("stage"), "", "1.0.0", "a;touch X;.zip", "Invalid package"},
    };
    Utils::makePath(tempPath("logs"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Utils::removePath(c.stage);
        const std::string file = Utils::combinePath(tempPath("storage/software"), c.file);
        buildArchive(file, {{"install.sh", script(0)}});
        auto package = packageFor(file, "MD5", digest("md5sum", file), c.version);

        Default installer;
        Recorder recorder(installer);
        installer.setLogPath(c.log);
        installer.install(package, c.stage);

        const Recorder::Report report = recorder.of(package);
        EXPECT_EQ(report.message, c.message);
        EXPECT_EQ(report.finishedCount, 1);
        const bool ok = c.message == "Success";
        EXPECT_EQ(Utils::fileExists(Utils::combinePath(c.stage, "ran")), ok);
        EXPECT_TRUE(stagingFolders(c.stage).empty());
        if (ok && !c.log.empty()) {
            EXPECT_NE(readFile(c.log).find("script output"), std::string::npos);
        }
        EXPECT_FALSE(anythingNamedX());
    }
}

// The script runs as root, so it runs only from a staging folder that no
// other user could have made, entered or swapped. The shared folder the
// stage folder lies in must keep others from renaming what root makes there:
// one that others or the group may write without the sticky bit, or another
// user's, is refused before anything is unpacked. Under the stage folder's
// name the agent takes only a folder of its own, closed to others (a missing
// one is made, mode 0700); whatever else a local user put there is left
// alone, and the installation stages in a fresh folder of the agent's own
// beside it, rather than failing until the next boot.
TEST(DefaultInstallerTest, StagesOnlyInFoldersOfItsOwn)
{
    const uid_t stranger = 65534;
    const std::string root = std::to_string(::geteuid());
    struct Case
    {
        const char* name;
        std::function<void(const std::string& parent, const std::string& stage)> prepare;
        // The folder the staging folder was made in: the stage folder
        // itself, a fresh one beside it ("software."), or none (refused).
        const char* stagedIn;
        // The mode of that folder.
        const char* aroundMode;
    };
    auto folder = [](const std::string& path, mode_t mode, uid_t owner) {
        Utils::makePath(path);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    };
    auto shared = [&](const std::string& parent) { folder(parent, 01777, 0); };
    const Case cases[] = {
        {"made by the installer under a sticky shared folder",
         [&](const std::string& parent, const std::string&) { shared(parent); }, "software", "700"},
        {"left by an earlier agent, its own and closed to others",
         [&](const std::string&, const std::string& stage) { folder(stage, 0755, ::geteuid()); }, "software",
         "755"},
        {"made by another user",
         [&](const std::string& parent, const std::string& stage) {
             shared(parent);
             folder(stage, 0700, stranger);
         },
         "software.", "700"},
        {"made by another user, open to all",
         [&](const std::string& parent, const std::string& stage) {
             shared(parent);
             folder(stage, 0777, stranger);
             writeFile(Utils::combinePath(stage, "install.sh"), "#!/bin/sh\ntouch ../../pwned\n");
         },
         "software.", "700"},
        {"its own but writable by others",
         [&](const std::string&, const std::string& stage) { folder(stage, 0777, ::geteuid()); }, "software.",
         "700"},
        {"its own but writable by the group",
         [&](const std::string&, const std::string& stage) { folder(stage, 0770, ::geteuid()); }, "software.",
         "700"},
        {"a link to a private folder",
         [&](const std::string& parent, const std::string& stage) {
             shared(parent);
             folder(parent + "-target", 0700, ::geteuid());
             ASSERT_EQ(::symlink((parent + "-target").c_str(), stage.c_str()), 0);
         },
         "software.", "700"},
        {"a file",
         [&](const std::string& parent, const std::string& stage) {
             shared(parent);
             writeFile(stage, "x");
         },
         "software.", "700"},
        {"in a folder that others may rename in",
         [&](const std::string& parent, const std::string&) { folder(parent, 0777, 0); }, nullptr, nullptr},
        {"in a folder that its group may rename in",
         [&](const std::string& parent, const std::string&) { folder(parent, 0770, 0); }, nullptr, nullptr},
        {"in a sticky folder of another user",
         [&](const std::string& parent, const std::string&) { folder(parent, 01777, stranger); }, nullptr, nullptr},
    };
    const auto snapshot = pathSnapshot;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = tempPath("shm" + std::to_string(++index));
        const std::string stage = Utils::combinePath(parent, "software");
        Utils::makePath(parent);
        c.prepare(parent, stage);
        const std::string before = snapshot(stage);
        // Where the script ran: its folder's mode and owner, the folder's
        // around it, and both their names.
        const std::string seen = tempPath("ran" + std::to_string(index));
        const std::string where = "#!/bin/bash\n{ stat -c '%a %u' . ..; basename \"$(pwd -P)\"; "
                                     "basename \"$(dirname \"$(pwd -P)\")\"; } > " +
                                     Utils::shellQuote(seen) + "\n";
        auto package = archived("1.0." + std::to_string(index) + "_a.zip", {{"install.sh", where}});

        Default installer;
        Recorder recorder(installer);
        installer.install(package, stage);

        const Recorder::Report report = recorder.of(package);
        EXPECT_EQ(report.message, c.stagedIn != nullptr ? "Success" : "Invalid stage path");
        EXPECT_EQ(report.finishedCount, 1);
        EXPECT_FALSE(Utils::fileExists(tempPath("pwned")));
        // Nothing staged is left behind beside the stage folder.
        for (const std::string& name : listFolder(parent))
            EXPECT_NE(name.rfind("software.", 0), 0u) << name;
        if (c.stagedIn == nullptr) {
            EXPECT_EQ(report.steps, VerifyingOnly);
            EXPECT_FALSE(Utils::fileExists(seen));
            EXPECT_EQ(snapshot(stage), before);
            continue;
        }
        const auto lines = String::tokenizeV(readFile(seen), "\n");
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "700 " + root);
        EXPECT_EQ(lines[1], std::string(c.aroundMode) + " " + root);
        EXPECT_EQ(lines[2].rfind("staging.", 0), 0u) << lines[2];
        EXPECT_NE(lines[2], "staging");
        if (std::string(c.stagedIn) == "software") {
            EXPECT_EQ(lines[3], "software");
            struct stat st;
            ASSERT_EQ(::lstat(stage.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 07777, std::stoul(c.aroundMode, nullptr, 8));
            EXPECT_TRUE(stagingFolders(stage).empty());
        } else {
            // What another user put under the name is his: left as it was.
            EXPECT_EQ(lines[3].rfind("software.", 0), 0u) << lines[3];
            EXPECT_EQ(lines[3].size(), std::string("software.XXXXXX").size()) << lines[3];
            EXPECT_EQ(snapshot(stage), before);
        }
    }
}

// Once checked, the staging folder is reached only through what was opened:
// a local user who can rename a folder above it (a configured staging path
// under his own folder, or a link of his on the way) and swaps the tree
// while the archive is unpacked gets neither the package's files nor his
// own script run as root.
TEST(DefaultInstallerTest, TreeSwappedAboveTheStagingFolderRedirectsNothing)
{
    struct Case
    {
        const char* name;
        const char* file;
        const char* tool;
        bool swapFirst;
    };
    const Case cases[] = {
        {"zip, swapped once unpacked", "1.0.0_a.zip", "unzip", false},
        {"tar.gz, swapped before unpacking", "1.0.1_b.tar.gz", "tar", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shared = tempPath("user" + std::to_string(++index) + "/shm");
        const std::string stage = Utils::combinePath(shared, "software");
        const std::string seen = tempPath("ran" + std::to_string(index));
        const std::string pwned = tempPath("pwned" + std::to_string(index));
        Utils::makePath(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        auto package = archived(c.file, {{"install.sh", "#!/bin/sh\npwd -P > " + Utils::shellQuote(seen) + "\n"},
                                         {"data.txt", "package data"}});

        // The user's move: the staging folder's random name is read off, the
        // tree is moved away, and one of his own takes its place.
        const std::string q = Utils::shellQuote(shared);
        const std::string swap = "name=$(cd " + q + "/software && ls -d staging.*)\n"
                                 "mv " + q + " " + q + ".moved\n"
                                 "mkdir -p " + q + "/software/$name\n"
                                 "printf '#!/bin/sh\\ntouch " + pwned + "\\n' > " + q + "/software/$name/install.sh\n"
                                 "chmod 755 " + q + "/software/$name/install.sh\n";
        const std::string real = std::string(c.tool) == "tar" ? "/bin/tar" : "/usr/bin/unzip";
        FakeTools tools{};
        tools.script(c.tool, c.swapFirst ? swap + real + " \"$@\"\n" : real + " \"$@\" || exit $?\n" + swap);

        Default installer;
        Recorder recorder(installer);
        installer.install(package, stage);

        EXPECT_EQ(recorder.of(package).message, "Success");
        EXPECT_FALSE(Utils::fileExists(pwned));
        // The package's own script ran, in the folder it was unpacked into.
        EXPECT_EQ(readFile(seen).rfind(shared + ".moved/software/staging.", 0), 0u) << readFile(seen);
        // The user's tree got nothing of the package.
        const std::vector<std::string> his = stagingFolders(stage);
        ASSERT_EQ(his.size(), 1u);
        EXPECT_EQ(listFolder(his[0]), std::vector<std::string>{"install.sh"});
    }
}

// An archive tool that hangs is killed at its limit and fails the
// installation: the install script has no limit, the unpacking has.
TEST(DefaultInstallerTest, HungUnpackingFailsAtItsLimit)
{
    for (const char* file : {"1.0.0_a.zip", "1.0.0_b.tar.gz"}) {
        SCOPED_TRACE(file);
        auto package = archived(file, {{"install.sh", script(0)}});
        ASSERT_TRUE(package->isValid());
        FakeTools tools{};
        tools.script("unzip", "exec sleep 20\n");
        tools.script("tar", "exec sleep 20\n");
        Package::setExtractLimitMs(500);

        Default installer;
        Recorder recorder(installer);
        const std::string stage = tempPath(std::string("stage-") + file);
        {
            LimitWatch watch("extraction", std::chrono::milliseconds(500), "hung unpacking of " + std::string(file));
            installer.install(package, stage);
        }

        const Recorder::Report report = recorder.of(package);
        EXPECT_EQ(report.finishedCount, 1);
        EXPECT_FALSE(report.ok);
        EXPECT_FALSE(Utils::fileExists(Utils::combinePath(stage, "ran")));
    }
    Package::setExtractLimitMs(10 * 60 * 1000);
}

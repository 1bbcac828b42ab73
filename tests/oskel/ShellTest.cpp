#include "Log.h"
#include "Shell.h"
#include "String.h"
#include "SystemPaths.h"
#include "TestSupport.h"
#include "Utils.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

class ShellTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("kelmon-test", true, false);
        Log::setLevel(Log::Debug);
        startFolder = Utils::getCurrPath();
    }

    void TearDown() override
    {
        // Ending a command must never go through killall: as root it would
        // end every process of that name on the machine.
        for (const std::string& line : fakeCommandLog())
            EXPECT_NE(line.rfind("killall", 0), 0u) << line;
        EXPECT_EQ(Utils::getCurrPath(), startFolder);
        // Every shell of the test is gone: none may have left a zombie.
        EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
    }

    // Runs the line and waits for its end; the status, and the output in out.
    static int run(Shell& shell, const std::string& line, std::string& out)
    {
        shell.execute(line);
        int status = shell.wait(10000);
        out = shell.output();
        return status;
    }

    // Waits until the command has started a process that prints "ready".
    static bool started(Shell& shell, std::string& collected)
    {
        return waitFor([&] {
            collected += shell.output();
            return collected.find("ready") != std::string::npos;
        });
    }

    // Starts a line that prints "ready" and waits until it has.
    static bool launched(Shell& shell, const std::string& line)
    {
        shell.execute(line);
        std::string collected;
        return started(shell, collected);
    }

    std::string startFolder;
};

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Starts tests/fixtures/background_writer.py in the background of a command
// line and waits until it runs: it acts once the command's leader is gone.
std::string backgroundWriter(const std::string& mode, const std::string& arguments, const std::string& started,
                             const std::string& prefix = "")
{
    return prefix + "/usr/bin/python3 " + fixturesDir() + "/background_writer.py $$ " + started + " " + mode + " " +
           arguments + " & until [ -s " + started + " ]; do sleep 0.02; done";
}

} // namespace

TEST_F(ShellTest, OutputAndStatusOfCommands)
{
    struct Case
    {
        const char* line;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"echo hi", 0, "hi"},
        {"sh -c 'exit 3'", 768, ""},
        {"echo done; exit 3", 768, "done"},
        {"echo oops >&2", 0, "oops"},
        {"printf 'a\\nb\\n'", 0, "a\nb"},
        {"kill -9 $$", SIGKILL, ""},
        // Standard input is empty, never the agent's own.
        {"cat", 0, ""},
        {"head -c 5000 /dev/zero | tr '\\0' x", 0, std::string(5000, 'x')},
        {"no-such-command-here", 127 * 256, "not found"},
    };
    Shell shell;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        EXPECT_EQ(run(shell, c.line, out), c.status);
        if (c.status == 127 * 256)
            EXPECT_NE(out.find(c.output), std::string::npos) << out;
        else
            EXPECT_EQ(out, c.output);
        EXPECT_EQ(shell.result(), c.status);
        EXPECT_TRUE(shell.finished());
        EXPECT_EQ(shell.output(), "");
    }
}

TEST_F(ShellTest, FinishedSignalCarriesStatusAndOutput)
{
    Shell shell;
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> seen;
    shell.commandFinished.connect([&](int status, std::string output) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(status, output);
    });
    shell.execute("echo first; exit 2");
    ASSERT_EQ(shell.wait(10000), 512);
    // The finished signal leaves the output for the reader.
    EXPECT_EQ(shell.output(), "first");
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 512);
    EXPECT_EQ(seen[0].second, "first\n");
}

TEST_F(ShellTest, OutputIsTakenPiecewiseWhileRunning)
{
    Shell shell;
    shell.execute("echo ready; sleep 30");
    EXPECT_EQ(shell.wait(100), -1);
    EXPECT_FALSE(shell.finished());
    std::string collected;
    ASSERT_TRUE(started(shell, collected));
    EXPECT_EQ(collected, "ready");
    EXPECT_EQ(shell.output(), "");
    EXPECT_EQ(shell.result(), 0);
}

// The line end cut from a piece taken while the command runs goes before
// the next piece: pieces put together read as the command printed them,
// but for the last line end.
TEST_F(ShellTest, PiecesTakenWhileRunningKeepTheirLineEnds)
{
    const struct
    {
        const char* line;
        const char* whole;
    } cases[] = {{"echo ready; sleep 0.3; echo more; echo last", "ready\nmore\nlast"},
                 {"printf 'ready\\r\\n'; sleep 0.3; printf 'more\\r\\n'", "ready\r\nmore"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Shell shell;
        shell.execute(c.line);
        std::string collected;
        ASSERT_TRUE(started(shell, collected));
        EXPECT_EQ(collected, "ready");
        EXPECT_EQ(shell.output(), "");
        ASSERT_EQ(shell.wait(10000), 0);
        collected += shell.output();
        EXPECT_EQ(collected, c.whole);
    }
}

TEST_F(ShellTest, TerminateEndsTheCommandPromptly)
{
    Shell shell;
    EXPECT_FALSE(shell.terminate());

    ASSERT_TRUE(launched(shell, "echo ready; sleep 30"));
    auto start = Clock::now();
    EXPECT_TRUE(shell.terminate());
    EXPECT_TRUE(shell.finished());
    EXPECT_EQ(shell.wait(5000), SIGTERM);
    EXPECT_LT(since(start).count(), 1500);
    EXPECT_FALSE(shell.terminate());

    // Something short that already ended: nothing left to end.
    std::string out;
    EXPECT_EQ(run(shell, "true", out), 0);
    EXPECT_FALSE(shell.terminate());
}

TEST_F(ShellTest, TerminateRightAfterStartReachesTheCommand)
{
    // The agent may ignore SIGTERM itself; the command starts with the
    // default, and a request sent while the child is still being set up
    // must not be lost to the inherited disposition.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
    Shell shell;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        shell.execute("sleep 30");
        EXPECT_TRUE(shell.terminate());
        // SIGKILL here would mean the request was lost and the grace ran out.
        EXPECT_EQ(shell.wait(Shell::TerminateGraceMs + 3000), SIGTERM);
    }
    ::sigaction(SIGTERM, &previous, nullptr);
}

TEST_F(ShellTest, CommandIgnoringTermIsKilledAfterGrace)
{
    Shell shell;
    ASSERT_TRUE(launched(shell, "trap '' TERM; echo ready; sleep 30"));
    auto start = Clock::now();
    EXPECT_TRUE(shell.terminate());
    EXPECT_EQ(shell.wait(Shell::TerminateGraceMs + 3000), SIGKILL);
    EXPECT_GE(since(start).count(), Shell::TerminateGraceMs - 100);
}

TEST_F(ShellTest, EndlessWriterAfterTerminateDoesNotHang)
{
    // The command ignores SIGTERM and keeps the pipe full; a reader that
    // stopped reading would leave it blocked, and the shell with it, for ever.
    Shell shell;
    ASSERT_TRUE(launched(shell, "trap '' TERM; echo ready; while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done"));
    auto start = Clock::now();
    EXPECT_TRUE(shell.terminate());
    shell.output();
    EXPECT_EQ(shell.wait(Shell::TerminateGraceMs + 3000), SIGKILL);
    EXPECT_LT(since(start).count(), Shell::TerminateGraceMs + 2000);
    // What it printed after the request is kept, within bounds.
    EXPECT_LE(shell.output().size(), 64u * 1024u);

    std::string out;
    EXPECT_EQ(run(shell, "echo next", out), 0);
    EXPECT_EQ(out, "next");
}

TEST_F(ShellTest, NextCommandReplacesRunningOne)
{
    Shell shell;
    ASSERT_TRUE(launched(shell, "echo ready; sleep 30"));
    auto start = Clock::now();
    std::string out;
    EXPECT_EQ(run(shell, "echo second", out), 0);
    EXPECT_EQ(out, "second");
    EXPECT_LT(since(start).count(), 1500);
}

TEST_F(ShellTest, HostileCommandTextRunsOnlyAsTheShellWould)
{
    Shell shell;
    std::string out;
    EXPECT_EQ(run(shell, "x;reboot", out), 0);
    EXPECT_NE(out.find("not found"), std::string::npos) << out;
    EXPECT_EQ(fakeCommandLog(), std::vector<std::string>{"reboot"});

    // Terminating it never hands the command text to another command line.
    ::truncate(::getenv("KELMON_FAKE_LOG"), 0);
    ASSERT_TRUE(launched(shell, "echo ready;sleep 30;reboot"));
    EXPECT_TRUE(shell.terminate());
    EXPECT_EQ(shell.wait(5000), SIGTERM);
    EXPECT_TRUE(fakeCommandLog().empty());
}

TEST_F(ShellTest, DestroyingShellEndsRunningCommand)
{
    auto shell = std::make_unique<Shell>();
    ASSERT_TRUE(launched(*shell, "echo ready; sleep 30"));
    auto start = Clock::now();
    shell.reset();
    EXPECT_LT(since(start).count(), 1500);

    // Also when the command has not even started yet.
    shell = std::make_unique<Shell>();
    shell->execute("sleep 30");
    start = Clock::now();
    shell.reset();
    EXPECT_LT(since(start).count(), 1500);
}

TEST_F(ShellTest, CommandsInheritNoDescriptorsOfTheAgent)
{
    // A descriptor the agent opened without close-on-exec, and the pipe of
    // another shell's command that still runs: neither reaches a command.
    writeFile(tempPath("leaky-marker"), "x");
    int leaky = ::open(tempPath("leaky-marker").c_str(), O_RDONLY);
    ASSERT_GE(leaky, 3);
    Shell other;
    ASSERT_TRUE(launched(other, "echo ready; sleep 30"));

    Shell shell;
    std::string out;
    EXPECT_EQ(run(shell, "ls -l /proc/$$/fd", out), 0);
    EXPECT_EQ(out.find("leaky-marker"), std::string::npos) << out;
    // The command's own pipe is open for writing only; a read end is the
    // other command's.
    for (const std::string& entry : String::split(out, "\n"))
        EXPECT_FALSE(entry.find("pipe:") != std::string::npos && entry.find("r-x") != std::string::npos) << out;
    EXPECT_NE(out.find("pipe:"), std::string::npos) << out;
    ::close(leaky);
}

TEST_F(ShellTest, CdMovesOnlyTheShellsFolder)
{
    Shell shell;
    EXPECT_EQ(shell.cwd(), startFolder);
    std::string out;
    EXPECT_EQ(run(shell, "cd /tmp", out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(shell.cwd(), "/tmp");
    EXPECT_EQ(run(shell, "pwd", out), 0);
    EXPECT_EQ(out, "/tmp");
    EXPECT_EQ(Utils::getCurrPath(), startFolder);

    // Relative to the shell's folder, resolved as the kernel would.
    ASSERT_TRUE(Utils::makePath(tempPath("a/b")));
    const std::string a = Utils::realPath(tempPath("a"));
    EXPECT_EQ(run(shell, "cd " + a, out), 0);
    EXPECT_EQ(run(shell, "cd b", out), 0);
    EXPECT_EQ(shell.cwd(), a + "/b");
    EXPECT_EQ(run(shell, "pwd", out), 0);
    EXPECT_EQ(out, a + "/b");
    EXPECT_EQ(run(shell, "cd ..", out), 0);
    EXPECT_EQ(shell.cwd(), a);
    EXPECT_EQ(run(shell, "touch made-here", out), 0);
    EXPECT_TRUE(Utils::fileExists(a + "/made-here"));
    EXPECT_EQ(Utils::getCurrPath(), startFolder);
}

TEST_F(ShellTest, CdToMissingFolderFails)
{
    writeFile(tempPath("plain-file"), "x");
    Shell shell;
    for (const std::string line : {"cd /nonexistent", "cd", "cdfoo", "cd plain-file", "cd ../nonexistent"}) {
        SCOPED_TRACE(line);
        std::string out;
        EXPECT_EQ(run(shell, line, out), -1);
        EXPECT_EQ(out, "No such file or directory");
        EXPECT_EQ(shell.cwd(), startFolder);
    }
}

TEST_F(ShellTest, ExitReturnsToTheExecutablesFolder)
{
    Shell shell;
    std::string out;
    EXPECT_EQ(run(shell, "cd /tmp", out), 0);
    EXPECT_EQ(run(shell, "exit 3", out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(shell.cwd(), Utils::getAppPath());
    EXPECT_EQ(run(shell, "pwd", out), 0);
    EXPECT_EQ(out, Utils::getAppPath());
    EXPECT_EQ(Utils::getCurrPath(), startFolder);
}

TEST_F(ShellTest, StaticExecuteRunsToTheEnd)
{
    struct Case
    {
        const char* line;
        int status;
        std::string output;
    };
    for (const Case& c : {Case{"echo out; echo err >&2; exit 4", 1024, "out\nerr\n"},
                          Case{"pwd", 0, Utils::getCurrPath() + "\n"}, Case{"cd /tmp", 0, ""},
                          Case{"cd /nonexistent", -1, "No such file or directory"}}) {
        SCOPED_TRACE(c.line);
        std::string out;
        EXPECT_EQ(Shell::execute(c.line, out, Shell::NoLimit), c.status);
        EXPECT_EQ(out, c.output);
    }
}

// A command past its limit is killed with every process it started and the
// call says why; a flood of output is cut at the cap and still read to its
// end; a command within its limit is answered as without one.
TEST_F(ShellTest, StaticExecuteKeepsItsBounds)
{
    const std::string pidFile = tempPath("background.pid");
    const std::string flood = "head -c 3000000 /dev/zero | tr '\\0' x";
    struct Case
    {
        std::string line;
        int limitMs;
        int status;
        std::string output;      // exact, unless empty
        size_t size;             // of the output
        long minMs, maxMs;       // how long the call took
    };
    const auto timedOut = [](int ms) {
        return String::format("Command did not end within its time limit of %d ms and was killed", ms);
    };
    for (const Case& c : {
             // A limit that leaves the child time to start on a busy machine.
             Case{"sh -c 'sleep 30 & echo $! > " + pidFile + "; echo started; sleep 30'", 2000, -1, timedOut(2000),
                  timedOut(2000).size(), 1950, 3500},
             Case{"yes", 500, -1, timedOut(500), timedOut(500).size(), 450, 2000},
             Case{"trap '' TERM; exec >&- 2>&-; sleep 30", 500, -1, timedOut(500), timedOut(500).size(), 450, 2000},
             Case{flood, 10000, 0, "", Shell::OutputLimit, 0, 9000},
             Case{"echo out; echo err >&2; exit 4", 10000, 1024, "out\nerr\n", 8, 0, 2000},
         }) {
        SCOPED_TRACE(c.line);
        std::string out;
        LimitWatch watch("shell command", std::chrono::milliseconds(c.limitMs), "command " + c.line);
        const auto start = Clock::now();
        EXPECT_EQ(Shell::execute(c.line, out, c.limitMs), c.status);
        const long took = since(start).count();
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        if (!c.output.empty()) {
            EXPECT_EQ(out, c.output);
        }
        EXPECT_EQ(out.size(), c.size);
    }
    // The background child of the killed command went with it.
    const pid_t background = static_cast<pid_t>(String::toInteger(String::trim(readFile(pidFile))));
    ASSERT_GT(background, 0);
    EXPECT_TRUE(waitFor([&] { return ::kill(background, 0) != 0; }, std::chrono::seconds(3)));

    // A running command's output is held to the cap between two takes.
    Shell shell;
    std::string out;
    EXPECT_EQ(run(shell, flood, out), 0);
    EXPECT_EQ(out.size(), Shell::OutputLimit);
}

// A command is over when its leader has ended, though a child it left in the
// background still holds the output: the leader's status and what it printed
// come back at once, with a time limit or without one.
TEST_F(ShellTest, BackgroundChildDoesNotHoldTheCommand)
{
    const std::string groupFile = tempPath("group.pid");
    // $$ is the leader, whose number is the group's; the child is ended by
    // that group afterwards.
    const std::string line = "echo $$ > " + groupFile + "; sleep 60 & echo done";
    const auto bound = std::chrono::milliseconds(10000);
    const long SilentChildMs = 2500;
    struct Case
    {
        const char* name;
        std::function<int(std::string&)> run;
    };
    for (const Case& c : {
             Case{"limit of 30 s", [&](std::string& out) { return Shell::execute(line, out, 30000); }},
             Case{"no limit", [&](std::string& out) { return Shell::execute(line, out, Shell::NoLimit); }},
             Case{"on a worker",
                  [&](std::string& out) {
                      Shell shell;
                      shell.execute(line);
                      const int status = shell.wait(60000);
                      out = shell.output() + "\n";
                      return status;
                  }},
         }) {
        SCOPED_TRACE(c.name);
        Utils::deleteFile(groupFile);
        std::string out;
        int status = -2;
        const auto start = Clock::now();
        auto call = std::async(std::launch::async, [&] { status = c.run(out); });
        const bool ended = call.wait_for(bound) == std::future_status::ready;
        const auto took = since(start);
        const pid_t group = static_cast<pid_t>(String::toInteger(String::trim(readFile(groupFile))));
        EXPECT_GT(group, 0);
        if (group > 0)
            ::kill(-group, SIGKILL);
        call.wait();
        EXPECT_TRUE(ended) << "still waiting after " << bound.count() << " ms for a child sleeping 60 s";
        // A silent child is waited for a fraction of a second: far less than
        // the seconds a child that keeps printing may be read for.
        EXPECT_LT(took.count(), SilentChildMs);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "done\n");
    }
}

// What the leader printed before it ended is read whole, however late the
// reader gets to it, while a child in the background holds the pipe open;
// a child that never stops writing is given up after a few seconds.
TEST_F(ShellTest, OutputOfTheLeaderIsReadWholeAfterItsEnd)
{
    const std::string groupFile = tempPath("group.pid");
    const std::string burst = "head -c 204800 /dev/zero | tr '\\0' x";
    struct Case
    {
        const char* name;
        std::string line;
        void (*stall)();
        size_t size;
        long maxMs;
    };
    for (const Case& c : {
             // The leader ends with up to a full pipe unread, and the reader is
             // held up well past the grace, as on a loaded device. The silent
             // child then holds the command for a short silence only, far less
             // than the seconds a child that keeps printing may be read for.
             Case{"reader held up", "echo $$ > " + groupFile + "; " + burst + "; sleep 60 &",
                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }, 204800, 3000},
             Case{"endless writer", "echo $$ > " + groupFile + "; " + burst + "; yes &", nullptr, Shell::OutputLimit,
                  20000},
         }) {
        SCOPED_TRACE(c.name);
        Utils::deleteFile(groupFile);
        Shell::afterLeaderReaped = c.stall;
        std::string out;
        const auto start = Clock::now();
        int status = -2;
        {
            LimitWatch watch("read after the end", std::chrono::milliseconds(5000), "command " + c.line,
                             std::chrono::milliseconds(20000));
            status = Shell::execute(c.line, out, Shell::NoLimit, Shell::OutputLimit);
        }
        const long took = since(start).count();
        Shell::afterLeaderReaped = nullptr;
        const pid_t group = static_cast<pid_t>(String::toInteger(String::trim(readFile(groupFile))));
        EXPECT_GT(group, 0);
        if (group > 0)
            ::kill(-group, SIGKILL);
        EXPECT_EQ(status, 0);
        EXPECT_LE(took, c.maxMs);
        ASSERT_EQ(out.size(), c.size);
        EXPECT_EQ(out.find_first_not_of('x'), c.size == 204800 ? std::string::npos : 204800u);
    }
}

// Once the leader has ended, the pipe is read until it has been silent for a
// moment: a child that prints at short intervals is read to its end, each line
// renewing the wait, and one that pauses for longer is no longer heard.
TEST_F(ShellTest, ReadAfterTheLeadersEndLastsUntilASilence)
{
    const std::string groupFile = tempPath("group.pid");
    std::string lines, expected;
    for (int i = 1; i <= 20; ++i) {
        lines += " line" + std::to_string(i);
        expected += "line" + std::to_string(i) + "\n";
    }
    struct Case
    {
        const char* name;
        std::string arguments;
        std::string output;
    };
    for (const Case& c : {
             // 40 ms apart, well within the silence, and longer than it in all.
             Case{"lines at short intervals", "0.04" + lines, expected},
             // Silent for a second first: far past the silence, well short of
             // the seconds a child that keeps printing is read for.
             Case{"line after a long pause", "1 late", ""},
         }) {
        SCOPED_TRACE(c.name);
        Utils::deleteFile(groupFile);
        const std::string started = tempPath("started");
        Utils::deleteFile(started);
        std::string out;
        int status = -2;
        {
            LimitWatch watch("read after the end", std::chrono::milliseconds(5000),
                             std::string("command with ") + c.name, std::chrono::milliseconds(20000));
            status = Shell::execute("echo $$ > " + groupFile + "; " + backgroundWriter("lines", c.arguments, started),
                                    out, Shell::NoLimit);
        }
        const pid_t group = static_cast<pid_t>(String::toInteger(String::trim(readFile(groupFile))));
        EXPECT_GT(group, 0);
        if (group > 0)
            ::kill(-group, SIGKILL);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.output);
    }
}

// A command killed at its time limit is over with its leader: a process that
// left the command's group and keeps printing is read for a moment after the
// kill, not for the seconds the children of a command that ended by itself
// are given. The writer counts the lines it still handed over once the leader
// was gone.
TEST_F(ShellTest, OutputOfAKilledCommandIsGivenUpAtOnce)
{
    const std::string started = tempPath("writer.pid");
    const std::string countFile = tempPath("count");
    // The leader waits until the writer has left its group, or the kill
    // would end the writer too.
    const std::string line = backgroundWriter("count", "0.02 " + countFile, started, "setsid ") + "; sleep 60";
    std::string out;
    int status = -2;
    {
        LimitWatch watch("shell command", std::chrono::milliseconds(2000), "command " + line);
        status = Shell::execute(line, out, 2000);
    }
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, "Command did not end within its time limit of 2000 ms and was killed");
    const bool ended = waitFor([&] { return Utils::fileExists(countFile); }, std::chrono::seconds(20));
    const pid_t writer = static_cast<pid_t>(String::toInteger(String::trim(readFile(started))));
    if (!ended && writer > 0)
        ::kill(writer, SIGKILL);
    ASSERT_TRUE(ended) << "the writer still has a reader";
    // About ten lines; the margin is for a reader held up on a busy machine,
    // which slows the writer too. Read to the cap, it would be hundreds.
    EXPECT_LE(String::toInteger(readFile(countFile)), 50);
}

TEST_F(ShellTest, InfoComesFromKernelVersion)
{
    ASSERT_TRUE(Utils::makePath(tempPath("proc")));
    writeFile(tempPath("proc/version"), "Linux version 6.1.0-test (builder@host) #1 SMP\n");
    SystemPaths::set(SystemPaths::Proc, tempPath("proc"));
    Shell shell;
    EXPECT_EQ(shell.info().platform, "Linux");
    EXPECT_EQ(shell.info().release, "6.1.0-test");

    writeFile(tempPath("proc/version"), "Linux\n");
    Shell bare;
    EXPECT_EQ(bare.info().platform, "");
    EXPECT_EQ(bare.info().release, "");
}

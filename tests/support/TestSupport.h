#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// Helpers every test can use. The test main gives each test its own temp
// folder (also the working folder and HOME), puts the fake commands first on
// PATH and points the system paths into the temp folder.
namespace testsupport {

std::string tempDir();
std::string tempPath(const std::string& relative);
std::string fixturesDir();
std::string fakesBinDir();

// Command lines the fake commands were called with, one entry per call.
std::vector<std::string> fakeCommandLog();
// What the fake command NAME prints and which status it exits with.
void setFakeCommand(const std::string& name, const std::string& out, int status = 0,
                    const std::string& err = std::string());
// The same for one subcommand (the first argument) of NAME only, e.g.
// ("timedatectl", "set-ntp"); other subcommands keep NAME's answer.
void setFakeSubcommand(const std::string& name, const std::string& subcommand,
                       const std::string& out, int status = 0,
                       const std::string& err = std::string());

// The fake command NAME (or one of its subcommands, "NAME.SUB") ends itself
// with this signal after its output, as a crash or a kill would.
void setFakeSignal(const std::string& name, const std::string& signal);
// The fake command NAME (or "NAME.SUB") sleeps this long before it answers,
// as a command that hangs.
void setFakeSleep(const std::string& name, int seconds);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// A file below tests/fixtures.
std::string readFixture(const std::string& relative);
// The names in a folder, sorted, without "." and ".."; none for a missing folder.
std::vector<std::string> listFolder(const std::string& folder);
// Type, mode and owner of whatever stands under a name, without following a
// link, and the names in it for a folder; "missing" for nothing.
std::string pathSnapshot(const std::string& path);

// Polls the condition every 10 ms until it holds or the time is up. The
// default is generous: on a busy machine a peer or the agent under the
// sanitizers takes many times as long as on a quiet one, and a wait that holds
// ends as soon as its condition does.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A TCP port on 127.0.0.1 (and ::1) that was free a moment ago, outside the
// range the kernel hands to outgoing connections, and handed to no other test
// process that runs meanwhile.
int freeTcpPort();
// True once something accepts connections on 127.0.0.1:port.
bool waitForTcpPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A process the test started; killed (SIGTERM, then SIGKILL) by pid when the
// object goes, never by name.
class ChildProcess
{
public:
    ChildProcess() = default;
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::string& logFile = std::string());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& logFile = std::string());
    void stop();
    bool running();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// CPU time the calling thread has spent, in seconds: what a piece of work
// costs, which a busy machine does not stretch as it stretches wall time.
double threadCpuSeconds();

// Sets a process-wide limit (milliseconds) for one scope and puts back the
// value given when the scope ends, so that a short limit set for a hang never
// reaches the next case or the next test.
class ScopedLimit
{
public:
    ScopedLimit(void (*set)(int), int value, int restore) : m_set(set), m_restore(restore) { m_set(value); }
    ~ScopedLimit() { m_set(m_restore); }
    ScopedLimit(const ScopedLimit&) = delete;
    ScopedLimit& operator=(const ScopedLimit&) = delete;

private:
    void (*m_set)(int);
    int m_restore;
};

// Bounds the test of a time limit. The operation the limit must end runs
// while one of these is in scope; should it outlast three times the limit and
// ten seconds more (room for a busy machine; or the bound given), the test
// fails at once with "the LIMIT limit of N s did not end the WHAT within M s",
// its child processes are killed by pid and the test binary ends, keeping its
// test folder, instead of hanging until ctest's time-out, which costs minutes
// and names nothing.
class LimitWatch
{
public:
    LimitWatch(const std::string& limit, std::chrono::milliseconds value, const std::string& what,
               std::chrono::milliseconds bound = std::chrono::milliseconds(0));
    ~LimitWatch();
    LimitWatch(const LimitWatch&) = delete;
    LimitWatch& operator=(const LimitWatch&) = delete;

    // Seconds of wall time since the watch began.
    double elapsed() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace testsupport

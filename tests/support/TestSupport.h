#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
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

// Polls the condition every 10 ms until it holds or the time is up.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();
// True once something accepts connections on 127.0.0.1:port.
bool waitForTcpPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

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

} // namespace testsupport

#include "TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#ifndef KELMON_FAKES_BIN
#define KELMON_FAKES_BIN "tests/fakes/bin"
#endif
#ifndef KELMON_FIXTURES_DIR
#define KELMON_FIXTURES_DIR "tests/fixtures"
#endif

namespace testsupport {

std::string g_tempDir;   // set by the test main for each test

std::string tempDir()
{
    return g_tempDir;
}

std::string tempPath(const std::string& relative)
{
    return g_tempDir + "/" + relative;
}

std::string fixturesDir()
{
    return KELMON_FIXTURES_DIR;
}

std::string fakesBinDir()
{
    return KELMON_FAKES_BIN;
}

std::vector<std::string> fakeCommandLog()
{
    std::vector<std::string> lines;
    const char* log = ::getenv("KELMON_FAKE_LOG");
    if (log == nullptr)
        return lines;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

namespace {

void writeFakeAnswer(const std::string& file, const std::string& out, int status,
                     const std::string& err)
{
    const char* dir = ::getenv("KELMON_FAKE_DIR");
    if (dir == nullptr)
        throw std::runtime_error("KELMON_FAKE_DIR is not set");
    std::string base = std::string(dir) + "/" + file;
    writeFile(base + ".out", out);
    writeFile(base + ".err", err);
    writeFile(base + ".status", std::to_string(status));
}

} // namespace

void setFakeCommand(const std::string& name, const std::string& out, int status,
                    const std::string& err)
{
    writeFakeAnswer(name, out, status, err);
}

void setFakeSubcommand(const std::string& name, const std::string& subcommand,
                       const std::string& out, int status, const std::string& err)
{
    writeFakeAnswer(name + "." + subcommand, out, status, err);
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void setFakeSignal(const std::string& name, const std::string& signal)
{
    writeFile(std::string(::getenv("KELMON_FAKE_DIR")) + "/" + name + ".signal", signal);
}

void setFakeSleep(const std::string& name, int seconds)
{
    writeFile(std::string(::getenv("KELMON_FAKE_DIR")) + "/" + name + ".sleep", std::to_string(seconds));
}

std::string readFixture(const std::string& relative)
{
    return readFile(fixturesDir() + "/" + relative);
}

std::vector<std::string> listFolder(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string pathSnapshot(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::string("missing");
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : listFolder(path))
            text += " " + name;
    }
    return text;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// Whether a listener could bind port on the loopback address of family now.
// An address the machine lacks (no ::1) takes nothing away.
bool loopbackPortFree(int family, int port)
{
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return family == AF_INET6;
    int rc = 0;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } else {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    const int error = errno;
    ::close(fd);
    return rc == 0 || (family == AF_INET6 && error == EADDRNOTAVAIL);
}

// Claims port for this process among every test process on the machine, so
// that two tests running side by side never pick the same one: a port checked
// free is only bound later, by a broker or a stand-in, and until then the
// check cannot see that another test took it. The claim is a name in the
// abstract socket namespace, which the kernel drops when the process ends,
// however it ends. The oldest claims are let go after many picks: by then
// their ports are bound or no longer wanted.
bool claimPort(int port)
{
    static std::mutex mutex;
    static std::deque<int> held;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "kelmon-test-port-" + std::to_string(port);
    std::copy(name.begin(), name.end(), addr.sun_path + 1);
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(fd);
    if (held.size() > 200) {
        ::close(held.front());
        held.pop_front();
    }
    return true;
}

} // namespace

int freeTcpPort()
{
    // Below the kernel's range for outgoing connections: a port from that
    // range, free a moment ago, is soon the local end of some other test's
    // connection, and the listener meant for it then cannot bind.
    int low = 32768;
    int high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low >> high;
    const int first = 10000;
    if (low - first >= 1000) {
        static std::mutex mutex;
        static std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> ports(first, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            int port = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                port = ports(pick);
            }
            if (loopbackPortFree(AF_INET, port) && loopbackPortFree(AF_INET6, port) && claimPort(port))
                return port;
        }
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool waitForTcpPort(int port, std::chrono::milliseconds timeout)
{
    return waitFor(
        [port] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0)
                return false;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(port));
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            ::close(fd);
            return ok;
        },
        timeout);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile)
{
    if (!start(argv, logFile))
        throw std::runtime_error("cannot start " + (argv.empty() ? std::string() : argv[0]));
}

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& logFile)
{
    stop();
    if (argv.empty())
        return false;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int fd = ::open(logFile.empty() ? "/dev/null" : logFile.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::close(null);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    m_pid = pid;
    return true;
}

bool ChildProcess::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_pid = -1;
        return false;
    }
    return r == 0;
}

void ChildProcess::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

namespace {

std::string secondsText(std::chrono::milliseconds value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value.count()) / 1000.0);
    return text;
}

// Ends the processes this one started and still has, by their pids: after a
// limit failed, the operation that holds them never returns to stop them.
void killOwnChildren()
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name in parentheses may hold spaces; the state and the parent follow it.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == self)
            ::kill(pid, SIGKILL);
    }
    ::closedir(proc);
}

} // namespace

double threadCpuSeconds()
{
    struct timespec spent {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

struct LimitWatch::State
{
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

LimitWatch::LimitWatch(const std::string& limit, std::chrono::milliseconds value, const std::string& what,
                       std::chrono::milliseconds bound)
    : m_state(std::make_shared<State>())
{
    if (bound.count() <= 0)
        bound = value * 3 + std::chrono::seconds(10);
    const std::string message = "the " + limit + " limit of " + secondsText(value) + " s did not end the " + what +
                                " within " + secondsText(bound) + " s";
    m_thread = std::thread([state = m_state, bound, message] {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->cv.wait_for(lock, bound, [&] { return state->done; }))
            return;
        lock.unlock();
        ADD_FAILURE() << message;
        std::fprintf(stderr, "%s; test folder kept: %s\n", message.c_str(), g_tempDir.c_str());
        std::fflush(nullptr);
        killOwnChildren();
        ::_exit(1);
    });
}

LimitWatch::~LimitWatch()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->done = true;
    }
    m_state->cv.notify_all();
    m_thread.join();
}

double LimitWatch::elapsed() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_state->started).count();
}

} // namespace testsupport

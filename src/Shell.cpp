#include "Shell.h"

#include "Log.h"
#include "String.h"
#include "SystemPaths.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const StartFailed = "popen() failed";
const char* const NoSuchFolder = "No such file or directory";

// After SIGKILL the pipe normally closes at once. When it does not, a process
// that left the group still holds it, and the shell stops waiting for it.
constexpr int AbandonPipeMs = 1000;
// Output that a terminated command keeps printing is kept up to this much;
// a command flooding the pipe during the grace must not fill the memory.
constexpr size_t OutputAfterStopLimit = 64 * 1024;
// How often the worker looks for the end of a command's leader where it cannot
// be told of it.
constexpr int ExitPollMs = 50;
// Once the command's leader has ended, the pipe is read for as long as it has
// data ready, and then until it has stayed silent this long, for what its
// children print last; one left running in the background may keep the pipe
// open for as long as it lives. Silence, not time since the end, decides: a
// reader held up on a busy machine still finds what the leader printed.
constexpr int DrainAfterExitMs = 200;
// A child in the background that never stops writing is read no longer than
// this after the leader's end (after a kill, no longer than the grace above).
constexpr int DrainAtMostMs = 5000;
constexpr size_t ChunkSize = 1023;
// Upper bound of the one-by-one close in a child on an old kernel; a huge
// descriptor limit must not make every command start slowly.
constexpr int MaxFdToClose = 65536;

int millisUntil(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left + 1);
}

int shorter(int timeout, int other)
{
    return timeout < 0 || other < timeout ? other : timeout;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void startChild(int readFd, int writeFd, int nullFd, int maxFd, const char* folder, int folderFd,
                             char* const argv[])
{
    ::setpgid(0, 0);
    // The agent may ignore or handle signals; the command must start with the
    // defaults, or terminate could not end it. Every signal is still blocked
    // here (see executeProcess), so one sent meanwhile waits for the defaults
    // instead of being lost to an inherited SIG_IGN or running an agent
    // handler in this copy of the process.
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(readFd);
    // Never the agent's own standard input, even without /dev/null.
    if (nullFd < 0 || ::dup2(nullFd, 0) < 0)
        ::close(0);
    ::dup2(writeFd, 1);
    ::dup2(writeFd, 2);
    // Entered before the descriptors close: a folder held by descriptor is
    // never looked up by its name.
    if (folderFd >= 0 ? ::fchdir(folderFd) != 0 : ::chdir(folder) != 0) {
        static const char message[] = "No such file or directory\n";
        ssize_t ignored = ::write(1, message, sizeof(message) - 1);
        (void)ignored;
        ::_exit(127);
    }
    // Sockets and files of the agent stay out of the command's reach. Kernels
    // before 5.9 lack close_range; there every descriptor is closed one by one.
    long closed = -1;
#ifdef SYS_close_range
    closed = ::syscall(SYS_close_range, 3U, ~0U, 0U);
#endif
    if (closed != 0) {
        for (int fd = 3; fd < maxFd; ++fd)
            ::close(fd);
    }
    ::execv("/bin/sh", argv);
    ::_exit(127);
}

// Leaders that a SIGKILL did not end in time: a process asleep in the kernel
// (a clock chip that never answers) only dies when its call returns. The
// caller does not wait for that; these are reaped by later commands instead,
// so none stays a zombie for long.
std::mutex g_abandonedMutex;
std::vector<pid_t> g_abandoned;

void abandon(pid_t pid)
{
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    g_abandoned.push_back(pid);
}

void reapAbandoned()
{
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    g_abandoned.erase(std::remove_if(g_abandoned.begin(), g_abandoned.end(),
                                     [](pid_t pid) {
                                         pid_t r = ::waitpid(pid, nullptr, WNOHANG);
                                         return r == pid || (r < 0 && errno == ECHILD);
                                     }),
                      g_abandoned.end());
}

} // namespace

std::atomic<void (*)()> Shell::afterLeaderReaped{nullptr};

Shell::Shell()
    : m_status(0)
    , m_info(readInfo())
    , m_running(false)
    , m_pid(0)
    , m_bodyDone(true)
    , m_stopRequested(false)
    , m_limitMs(NoLimit)
    , m_outputLimit(OutputLimit)
    , m_timedOut(false)
    , m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_folderFd(-1)
{
    m_folder = Utils::getCurrPath();
    if (m_folder.empty())
        m_folder = "/";
    try {
        m_appPath = Utils::getAppPath();
    } catch (const std::exception& e) {
        Log::error("[Shell] ERROR: %s", e.what());
        m_appPath = m_folder;
    }
}

Shell::~Shell()
{
    if (m_running.load())
        terminate();
    if (m_worker.joinable())
        m_worker.join();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void Shell::execute(const std::string& commandLine)
{
    if (m_running.load())
        terminate();
    if (m_worker.joinable())
        m_worker.join();

    std::string line = commandLine + " 2>&1";
    // A later wait must see the end of this command only.
    while (commandFinished.semaphore.Wait(0)) {
    }
    begin(line);
    try {
        m_worker = std::thread([this, line] {
            try {
                executeCmd(line);
            } catch (const std::exception& e) {
                Log::error("[Shell] ERROR: Command failed : %s", e.what());
            } catch (...) {
                Log::error("[Shell] ERROR: Command failed : unknown exception");
            }
        });
    } catch (const std::exception& e) {
        Log::error("[Shell] ERROR: Could not start a worker thread : %s", e.what());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_status = -1;
            m_output = StartFailed;
            m_bodyDone = true;
        }
        notifyFinished(line);
    }
}

int Shell::wait(int milliseconds)
{
    if (!commandFinished.semaphore.Wait(milliseconds))
        return -1;
    return result();
}

int Shell::result() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

std::string Shell::output()
{
    std::string taken;
    std::lock_guard<std::mutex> lock(m_mutex);
    taken.swap(m_output);
    if (taken.empty())
        return taken;
    // Output is taken piecewise while the command runs: the line end cut
    // from one piece goes before the next one, or "a\nb" would read "ab".
    taken.insert(0, m_heldLineEnd);
    const size_t whole = taken.size();
    const std::string tail = taken.substr(whole >= 2 ? whole - 2 : 0);
    String::removeTrailingNewLineChar(taken);
    m_heldLineEnd = tail.substr(tail.size() - (whole - taken.size()));
    return taken;
}

bool Shell::finished() const
{
    return !m_running.load();
}

bool Shell::terminate()
{
    if (!m_running.load())
        return false;
    std::string command;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        command = m_command;
        if (!m_bodyDone) {
            if (!m_stopRequested) {
                m_stopRequested = true;
                m_stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(TerminateGraceMs);
            }
            // Not started yet: the worker ends it as soon as it has started.
            ended = m_pid == 0 || ::kill(-m_pid, SIGTERM) == 0;
        }
    }
    m_running = false;
    if (ended)
        Log::warning("[Shell] WARN: Killing process : %s", command.c_str());
    wake();
    return ended;
}

std::string Shell::cwd() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_folder;
}

const Shell::Info& Shell::info() const
{
    return m_info;
}

int Shell::execute(const std::string& commandLine, std::string& out, int limitMs, size_t outputLimit,
                   int folderFd)
{
    // Standard error goes to the pipe as well (see startChild); a line that
    // redirects it, such as "df 2>/dev/null", keeps it out of the output.
    const std::string& line = commandLine;
    Shell shell;
    shell.m_folderFd = folderFd;
    shell.begin(line);
    {
        std::lock_guard<std::mutex> lock(shell.m_mutex);
        shell.m_outputLimit = outputLimit;
    }
    if (limitMs >= 0) {
        std::lock_guard<std::mutex> lock(shell.m_mutex);
        shell.m_limitMs = limitMs;
        shell.m_limitAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    }
    shell.executeCmd(line);
    {
        // Whole, as printed: a caller may hand the text on as data.
        std::lock_guard<std::mutex> lock(shell.m_mutex);
        out.swap(shell.m_output);
    }
    return shell.result();
}

Shell::Info Shell::readInfo()
{
    Info info;
    std::vector<unsigned char> bytes = Utils::readFile(SystemPaths::proc("version"));
    std::vector<std::string> words = String::split(std::string(bytes.begin(), bytes.end()), " \t\n");
    if (words.size() >= 3) {
        info.platform = words[0];
        info.release = words[2];
    }
    return info;
}

void Shell::begin(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_command = line;
    m_status = 0;
    m_output.clear();
    m_heldLineEnd.clear();
    m_pid = 0;
    m_bodyDone = false;
    m_stopRequested = false;
    m_limitMs = NoLimit;
    m_outputLimit = OutputLimit;
    m_timedOut = false;
    // Set here rather than on the worker, so that finished() is false from
    // the moment execute returns and a terminate in between is not lost.
    m_running = true;
}

void Shell::executeCmd(const std::string& line)
{
    Log::debug("[Shell] Executing : %s", line.c_str());
    if (line.compare(0, 2, "cd") == 0) {
        executeCd(line);
    } else if (line.compare(0, 4, "exit") == 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_folder = m_appPath;
    } else {
        executeProcess(line);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bodyDone = true;
    }
    notifyFinished(line);
}

void Shell::executeCd(const std::string& line)
{
    // One word, no quoting: "cd /tmp 2>&1" moves to /tmp.
    std::vector<std::string> words = String::split(line, " \t");
    std::string target;
    if (words.size() >= 2) {
        std::string base = cwd();
        const std::string& folder = words[1];
        std::string path = folder[0] == '/' ? folder : Utils::combinePath(base, folder);
        // Resolved as the kernel's working folder would be, so callers see
        // the same folder texts.
        std::string resolved = Utils::realPath(path);
        if (Utils::pathExists(resolved) && ::access(resolved.c_str(), X_OK) == 0)
            target = resolved;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (target.empty()) {
        m_output = NoSuchFolder;
        m_status = -1;
    } else {
        m_folder = target;
    }
}

void Shell::executeProcess(const std::string& line)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = -1;
        m_output = StartFailed;
        return;
    }
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Taken before the fork: sysconf is not safe between fork and exec.
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int maxFd = openMax > 0 && openMax < MaxFdToClose ? static_cast<int>(openMax) : MaxFdToClose;
    reapAbandoned();
    std::string folder = cwd();
    std::string shellLine = line;
    char shName[] = "sh";
    char dashC[] = "-c";
    char* const argv[] = {shName, dashC, &shellLine[0], nullptr};

    pid_t pid;
    {
        // Held across the fork so that a terminate either sees the new group
        // or leaves its request for the code below.
        std::lock_guard<std::mutex> lock(m_mutex);
        sigset_t all, previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        pid = ::fork();
        if (pid == 0)
            startChild(pipeFds[0], pipeFds[1], nullFd, maxFd, folder.c_str(), m_folderFd, argv);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (pid > 0) {
            // Also here, so that the group exists before anything signals it.
            ::setpgid(pid, pid);
            m_pid = pid;
            if (m_stopRequested)
                ::kill(-pid, SIGTERM);
        } else {
            m_status = -1;
            m_output = StartFailed;
        }
    }
    ::close(pipeFds[1]);
    if (nullFd >= 0)
        ::close(nullFd);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return;
    }

    // Read while the leader runs, even after a stop request: a command
    // blocked on a full pipe would never end otherwise. The leader's end is
    // the command's end: a child it left in the background may hold the
    // output open for as long as it lives, so what is left is read until the
    // pipe falls silent for a short grace, and the answer is the leader's
    // status. The waits are
    // bounded once a stop was requested or the time limit passed: after the
    // SIGKILL, whatever is still there is left.
    int readFd = pipeFds[0];
    // Readable once the leader has exited; without it (an old kernel) the
    // leader is looked for every ExitPollMs.
    int exitFd = -1;
#ifdef SYS_pidfd_open
    exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
#endif
    bool reaped = false;
    // After the leader's end: the pipe is given up when it has had nothing
    // ready until drainUntil, or at drainBound in any case.
    std::chrono::steady_clock::time_point drainUntil;
    std::chrono::steady_clock::time_point drainBound;
    bool killed = false;
    std::chrono::steady_clock::time_point abandonAt;
    size_t keptAfterStop = 0;
    bool dropped = false;
    int status = -1;
    char buffer[ChunkSize + 1];

    for (;;) {
        int timeout = -1;
        bool justReaped = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            if (!reaped) {
                int waited = 0;
                pid_t r = ::waitpid(pid, &waited, WNOHANG);
                if (r == pid || (r < 0 && errno != EINTR)) {
                    // Reaped under the lock: from now on the number is not ours,
                    // and a terminate has nothing left to end.
                    m_pid = 0;
                    m_bodyDone = true;
                    if (r == pid)
                        status = waited;
                    reaped = true;
                    justReaped = true;
                    drainUntil = now + std::chrono::milliseconds(DrainAfterExitMs);
                    drainBound = now + std::chrono::milliseconds(killed ? DrainAfterExitMs : DrainAtMostMs);
                } else if (readFd < 0 && killed && now >= abandonAt) {
                    Log::warning("[Shell] WARN: Killed command has not ended, leaving it : %s", line.c_str());
                    abandon(pid);
                    m_pid = 0;
                    m_bodyDone = true;
                    break;
                }
            }
            if (reaped && readFd < 0)
                break;
            if (!reaped && !killed) {
                const bool stopDue = m_stopRequested && now >= m_stopAt;
                const bool limitDue = m_limitMs >= 0 && now >= m_limitAt;
                if (stopDue || limitDue) {
                    if (limitDue && !stopDue) {
                        m_timedOut = true;
                        Log::warning("[Shell] WARN: Command ran past its time limit of %d ms, killing : %s",
                                     m_limitMs, line.c_str());
                    } else {
                        Log::warning("[Shell] WARN: Command did not end, killing : %s", line.c_str());
                    }
                    ::kill(-pid, SIGKILL);
                    killed = true;
                    abandonAt = now + std::chrono::milliseconds(AbandonPipeMs);
                } else {
                    if (m_stopRequested)
                        timeout = shorter(timeout, millisUntil(m_stopAt));
                    if (m_limitMs >= 0)
                        timeout = shorter(timeout, millisUntil(m_limitAt));
                }
            }
        }
        if (justReaped) {
            if (void (*hook)() = afterLeaderReaped.load())
                hook();
        }
        if (reaped) {
            if (std::chrono::steady_clock::now() >= drainBound) {
                Log::debug("[Shell] Output still written long after the command ended, no longer read : %s",
                           line.c_str());
                ::close(readFd);
                readFd = -1;
                break;
            }
            // Past the silence allowed, poll only looks whether data is ready.
            timeout = shorter(timeout, millisUntil(std::min(drainUntil, drainBound)));
        } else if (killed) {
            if (readFd >= 0 && std::chrono::steady_clock::now() >= abandonAt) {
                ::close(readFd);
                readFd = -1;
                continue;
            }
            timeout = shorter(timeout, millisUntil(abandonAt));
        }
        // Without the wake-up or the exit descriptor, a stop request or the
        // leader's end is noticed by polling.
        if (!reaped && (exitFd < 0 || m_wakeFd < 0))
            timeout = shorter(timeout, ExitPollMs);

        // poll passes over the descriptors below 0.
        struct pollfd fds[3] = {{m_wakeFd, POLLIN, 0}, {readFd, POLLIN, 0}, {reaped ? -1 : exitFd, POLLIN, 0}};
        int r = ::poll(fds, 3, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // Nothing sensible to wait on; fall back to waiting for the leader.
            if (readFd >= 0) {
                ::close(readFd);
                readFd = -1;
            }
            continue;
        }
        if (r == 0 && reaped && std::chrono::steady_clock::now() >= drainUntil) {
            Log::debug("[Shell] Output still open after the command ended, no longer read : %s", line.c_str());
            ::close(readFd);
            readFd = -1;
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t ignored = ::read(m_wakeFd, &count, sizeof(count));
            (void)ignored;
        }
        if (readFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(readFd, buffer, ChunkSize);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The line end held back from the last piece goes out with
                // the next one, so it counts within both bounds.
                const size_t held = m_heldLineEnd.size();
                size_t take =
                    std::min(static_cast<size_t>(n), m_outputLimit - std::min(m_outputLimit, m_output.size() + held));
                if (m_stopRequested) {
                    take = std::min(take, OutputAfterStopLimit - std::min(OutputAfterStopLimit, keptAfterStop + held));
                    keptAfterStop += take;
                }
                if (take < static_cast<size_t>(n) && !dropped && !m_stopRequested) {
                    dropped = true;
                    Log::warning("[Shell] WARN: Output beyond %zu bytes dropped : %s", m_outputLimit, line.c_str());
                }
                m_output.append(buffer, take);
                if (reaped)
                    drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(DrainAfterExitMs);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(readFd);
                readFd = -1;
            }
        }
    }

    if (exitFd >= 0)
        ::close(exitFd);

    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
    if (m_timedOut) {
        // What it printed before is no answer; the caller gets why instead.
        m_status = -1;
        m_output = String::format("Command did not end within its time limit of %d ms and was killed", m_limitMs);
    }
}

void Shell::notifyFinished(const std::string& line)
{
    std::string output;
    int status;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        status = m_status;
        output = m_output;
    }
    Log::debug("[Shell] Finished  : %s | rc=%d", line.c_str(), status);
    m_running = false;
    commandFinished.emit(status, output);
}

void Shell::wake()
{
    if (m_wakeFd < 0)
        return;
    uint64_t one = 1;
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
}

#include "BoundedChild.h"

#include "Log.h"
#include "TestSupport.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace testsupport {

namespace {

// CPU time the running child has spent so far, all its threads; -1 once it
// cannot be read (the child is gone).
double cpuSecondsOf(pid_t pid)
{
    clockid_t clock;
    struct timespec spent {};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &spent) != 0)
        return -1;
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

} // namespace

ChildOutcome runBounded(const std::function<int()>& body, std::chrono::milliseconds timeout, int logLevel,
                        std::chrono::milliseconds cpuLimit)
{
    const double cpuLimitSeconds = std::chrono::duration<double>(cpuLimit).count();
    static std::atomic<unsigned> counter{0};
    const std::string outputPath = tempPath("bounded-child-" + std::to_string(counter++) + ".out");

    ChildOutcome outcome;
    std::fflush(nullptr);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        return outcome;
    if (pid == 0) {
        const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        Log::open("kelmon-test", true, false);
        Log::setLevel(static_cast<Log::Level>(logLevel));
        int status = 0;
        try {
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "uncaught exception: %s\n", e.what());
            status = 101;
        } catch (...) {
            std::fprintf(stderr, "uncaught exception\n");
            status = 101;
        }
        std::fflush(nullptr);
        // No destructors of the parent's objects, no gtest teardown.
        ::_exit(status);
    }

    int status = 0;
    struct rusage usage {};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (done < 0)
            return outcome;
        if (!outcome.timedOut &&
            (std::chrono::steady_clock::now() - started > timeout ||
             (cpuLimit.count() > 0 && cpuSecondsOf(pid) > cpuLimitSeconds))) {
            outcome.timedOut = true;
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    outcome.maxRssMiB = usage.ru_maxrss / 1024;
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    outcome.output = readFile(outputPath);
    return outcome;
}

} // namespace testsupport

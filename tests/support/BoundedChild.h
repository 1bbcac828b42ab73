#pragma once

#include <chrono>
#include <functional>
#include <string>

// Runs a piece of the real code in a forked child and reports what it cost,
// so that a test can feed hostile input through it without risking its own
// process: a crash, a stack overflow or a runaway allocation ends only the
// child. An address-space limit would also do, but not under AddressSanitizer,
// which reserves terabytes of shadow memory up front; the peak resident size
// from wait4 works in both builds.
//
// What an input cost is judged by the CPU time and the peak memory the child
// spent, not by its wall time: on a busy machine a child waits for a CPU far
// longer than it runs, and a bound on its wall time fails for that alone.
namespace testsupport {

struct ChildOutcome
{
    bool exited = false;      // ended through exit or return, not by a signal
    int exitCode = -1;        // valid when exited
    int signal = 0;           // the signal that ended it, 0 when it exited
    bool timedOut = false;    // killed because it ran past the time or spent the CPU time allowed
    double seconds = 0;       // wall time until it ended
    double cpuSeconds = 0;    // user and system CPU time, its own and that of the children it reaped
    long maxRssMiB = 0;       // peak resident memory
    std::string output;       // what it wrote on standard output and error (log lines too)
};

// The child opens the log on standard error at the given level, runs body
// and exits with its result (0 when it returns normally). It is killed with
// SIGKILL when it runs past timeout (a hang; give room for a busy machine),
// or, when cpuLimit is not zero, as soon as it has spent that much CPU time
// (a runaway computation, ended without waiting out the timeout).
ChildOutcome runBounded(const std::function<int()>& body,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60),
                        int logLevel = 0,
                        std::chrono::milliseconds cpuLimit = std::chrono::milliseconds(0));

} // namespace testsupport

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
namespace testsupport {

struct ChildOutcome
{
    bool exited = false;      // ended through exit or return, not by a signal
    int exitCode = -1;        // valid when exited
    int signal = 0;           // the signal that ended it, 0 when it exited
    bool timedOut = false;    // killed because it ran past the time allowed
    double seconds = 0;       // wall time until it ended
    long maxRssMiB = 0;       // peak resident memory
    std::string output;       // what it wrote on standard output and error (log lines too)
};

// The child opens the log on standard error at the given level, runs body
// and exits with its result (0 when it returns normally). It is killed with
// SIGKILL when it runs past timeout.
ChildOutcome runBounded(const std::function<int()>& body,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20),
                        int logLevel = 0);

} // namespace testsupport

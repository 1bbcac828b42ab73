#pragma once

#include "BoundedChild.h"

#include <gtest/gtest.h>

#include <string>

// Hostile JSON texts and the check of what feeding one through the real code
// cost, for the tests that run each entry point in a forked child.
namespace testsupport {

// levels "[" and as many "]": JSON nested that deep.
inline std::string nestedArrays(int levels)
{
    return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

// An array of `count` values, each nested `levels` deep: within the depth a
// parse accepts, but a pretty dump of it indents every line by its depth and
// grows to hundreds of times its size.
inline std::string wideNested(int levels, int count)
{
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i != 0)
            text += ',';
        text += nestedArrays(levels);
    }
    return text + "]";
}

// Limits of what one hostile input may cost the child: CPU time, which a
// busy machine does not stretch as it stretches wall time, and peak memory.
struct Bounds
{
    double cpuSeconds;
    long maxRssMiB;
};

// The child ended by itself, with status 0, within the bounds, and logged
// the line (when one is given).
inline void expectBounded(const ChildOutcome& outcome, const Bounds& bounds, const std::string& logLine,
                          const std::string& what)
{
    EXPECT_TRUE(outcome.exited) << what << ": ended by signal " << outcome.signal
                                << (outcome.timedOut ? " after the time allowed" : "") << "\n"
                                << outcome.output.substr(0, 2000);
    EXPECT_EQ(outcome.exitCode, 0) << what << "\n" << outcome.output.substr(0, 2000);
    EXPECT_LT(outcome.cpuSeconds, bounds.cpuSeconds) << what << " (" << outcome.seconds << " s of wall time)";
    EXPECT_LT(outcome.maxRssMiB, bounds.maxRssMiB) << what;
    if (!logLine.empty()) {
        EXPECT_NE(outcome.output.find(logLine), std::string::npos) << what << ": no line " << logLine << "\n"
                                                                   << outcome.output.substr(0, 2000);
    }
}

} // namespace testsupport

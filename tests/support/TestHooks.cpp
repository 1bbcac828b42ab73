#include "TestHooks.h"

#include <mutex>

namespace testsupport {

namespace {
std::mutex g_mutex;
std::vector<struct timespec> g_sets;
} // namespace

void installTestHooks()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sets.clear();
    // The clock setter recorder is installed here once the clock exists.
}

std::vector<struct timespec> recordedClockSets()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sets;
}

} // namespace testsupport

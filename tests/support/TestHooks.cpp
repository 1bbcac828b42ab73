#include "TestHooks.h"

#include "Clock.h"

#include <mutex>

namespace testsupport {

namespace {
std::mutex g_mutex;
std::vector<struct timespec> g_sets;

int recordClockSet(const struct timespec& ts)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sets.push_back(ts);
    return 0;
}
} // namespace

void installTestHooks()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sets.clear();
    }
    // Installed again before every test, so a test that swapped in its own
    // setter cannot leave the real one behind for the next.
    Clock::setSetter(recordClockSet);
}

std::vector<struct timespec> recordedClockSets()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sets;
}

} // namespace testsupport

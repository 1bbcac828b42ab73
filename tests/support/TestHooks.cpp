#include "TestHooks.h"

#include "Clock.h"
#include "Thread.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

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

std::atomic<int> g_startsLeft{-1};
std::atomic<int> g_startsRefused{0};
Thread::DetachedStarter g_realStarter = nullptr;

void limitedStarter(std::function<void()> body)
{
    int left = g_startsLeft.load();
    for (;;) {
        if (left <= 0) {
            ++g_startsRefused;
            throw std::system_error(EAGAIN, std::generic_category(), "thread start refused by the test");
        }
        if (g_startsLeft.compare_exchange_weak(left, left - 1))
            break;
    }
    g_realStarter(std::move(body));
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
    limitThreadStarts(-1);
}

void limitThreadStarts(int count)
{
    g_startsRefused = 0;
    if (count < 0) {
        Thread::setDetachedStarter(nullptr);
        return;
    }
    g_startsLeft = count;
    const Thread::DetachedStarter previous = Thread::setDetachedStarter(&limitedStarter);
    if (previous != &limitedStarter)
        g_realStarter = previous;
}

int refusedThreadStarts()
{
    return g_startsRefused.load();
}

std::vector<struct timespec> recordedClockSets()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sets;
}

} // namespace testsupport

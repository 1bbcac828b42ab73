#include "Mutex.h"
#include "Semaphore.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

long long millisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int drain(Semaphore& semaphore)
{
    int taken = 0;
    while (semaphore.Wait(0))
        ++taken;
    return taken;
}

void ignoreSignal(int)
{
}

} // namespace

TEST(Semaphore, CountsAreNotCappedByTheMaximum)
{
    struct Row { unsigned initial; unsigned maximum; unsigned posts; int expected; } rows[] = {
        {0, 1, 0, 0}, {0, 1, 1, 1}, {0, 1, 3, 3}, {5, 2, 0, 2}, {5, 2, 5, 7}, {1, 10, 2, 3},
    };
    for (const Row& r : rows) {
        Semaphore semaphore("", r.initial, r.maximum);
        EXPECT_EQ(semaphore.GetMaxCount(), r.maximum);
        for (unsigned i = 0; i < r.posts; ++i)
            EXPECT_TRUE(semaphore.Post(1));
        EXPECT_EQ(drain(semaphore), r.expected) << r.initial << "/" << r.maximum << " + " << r.posts;
    }

    struct PostRow { unsigned n; int expected; } postRows[] = {{0, 1}, {1, 1}, {3, 3}};
    for (const PostRow& r : postRows) {
        Semaphore semaphore;
        EXPECT_TRUE(semaphore.Post(r.n));
        EXPECT_EQ(drain(semaphore), r.expected) << "Post(" << r.n << ")";
    }
}

TEST(Semaphore, WaitLimits)
{
    Semaphore semaphore;

    Clock::time_point start = Clock::now();
    EXPECT_FALSE(semaphore.Wait(0));
    EXPECT_LT(millisSince(start), 1000);

    start = Clock::now();
    EXPECT_FALSE(semaphore.Wait(100));
    EXPECT_GE(millisSince(start), 100);
    EXPECT_LT(millisSince(start), 3000);

    // A count already there is taken at once by every kind of wait.
    for (int limit : {-1, 0, 1, 5000}) {
        semaphore.Post(1);
        start = Clock::now();
        EXPECT_TRUE(semaphore.Wait(limit)) << limit;
        EXPECT_LT(millisSince(start), 1000) << limit;
    }
}

TEST(Semaphore, WaitReturnsWhenAnotherThreadPosts)
{
    // INT_MAX milliseconds overflows 32 bits once turned into nanoseconds:
    // a wrapped deadline would lie in the past and the wait would fail at once.
    for (int limit : {-1, 5000, INT_MAX}) {
        Semaphore semaphore;
        std::atomic<bool> posted{false};
        std::thread poster([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            posted = true;
            semaphore.Post(1);
        });
        Clock::time_point start = Clock::now();
        EXPECT_TRUE(semaphore.Wait(limit)) << limit;
        EXPECT_TRUE(posted) << limit;
        EXPECT_LT(millisSince(start), 3000) << limit;
        poster.join();
    }
}

TEST(Semaphore, TimedWaitResumesAfterSignalInterruption)
{
    struct sigaction action = {};
    action.sa_handler = ignoreSignal; // no SA_RESTART: the wait sees EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

    Semaphore semaphore;
    std::atomic<bool> waiting{true};
    const pthread_t waiter = ::pthread_self();
    std::thread interrupter([&] {
        for (int i = 0; i < 5 && waiting; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ::pthread_kill(waiter, SIGUSR1);
        }
    });

    Clock::time_point start = Clock::now();
    EXPECT_FALSE(semaphore.Wait(300));
    EXPECT_GE(millisSince(start), 300);
    waiting = false;
    interrupter.join();

    std::thread poster([&] {
        ::pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        semaphore.Post(1);
    });
    EXPECT_TRUE(semaphore.Wait(5000));
    poster.join();
}

TEST(Mutex, ExcludesOtherThreads)
{
    Mutex mutex;
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            ASSERT_TRUE(mutex.lock());
            ++counter;
            ASSERT_TRUE(mutex.unlock());
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

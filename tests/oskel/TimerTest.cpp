#include "Log.h"
#include "TestSupport.h"
#include "Timer.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Times and threads of the emissions it was connected to.
class Recorder
{
public:
    void record()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_times.push_back(SteadyClock::now());
        m_threads.push_back(std::this_thread::get_id());
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times.size();
    }
    std::vector<SteadyClock::time_point> times()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }
    std::set<std::thread::id> threads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::set<std::thread::id>(m_threads.begin(), m_threads.end());
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_times.clear();
        m_threads.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<SteadyClock::time_point> m_times;
    std::vector<std::thread::id> m_threads;
};

// Generous: the tests run in parallel, under sanitizers, on loaded machines.
const milliseconds Slack(3000);

} // namespace

TEST(Timer, SingleShotFiresOnceThenStops)
{
    Recorder fired, stopped;
    Timer timer(Timer::SingleShot);
    EXPECT_EQ(timer.interval(), 0);
    EXPECT_FALSE(timer.running());

    timer.timeout.connect([&] { fired.record(); });
    timer.stopped.connect([&] { stopped.record(); });

    const SteadyClock::time_point start = SteadyClock::now();
    timer.start(100);
    EXPECT_TRUE(timer.running());
    EXPECT_EQ(timer.interval(), 100);
    ASSERT_TRUE(timer.stopped.semaphore.Wait(5000));

    ASSERT_EQ(fired.count(), 1u);
    EXPECT_GE(fired.times()[0] - start, milliseconds(100));
    EXPECT_LT(fired.times()[0] - start, Slack);
    EXPECT_FALSE(timer.running());
    EXPECT_EQ(stopped.count(), 1u);
    EXPECT_EQ(fired.threads().count(std::this_thread::get_id()), 0u);

    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(fired.count(), 1u);
}

TEST(Timer, ZeroOrNegativeIntervalFiresAtOnce)
{
    for (int interval : {0, -5}) {
        Recorder fired;
        Timer timer(Timer::SingleShot);
        timer.timeout.connect([&] { fired.record(); });
        const SteadyClock::time_point start = SteadyClock::now();
        timer.start(interval);
        ASSERT_TRUE(timer.stopped.semaphore.Wait(5000)) << interval;
        EXPECT_EQ(fired.count(), 1u) << interval;
        EXPECT_LT(SteadyClock::now() - start, Slack) << interval;
    }
}

TEST(Timer, PeriodMeasuredFromTheEndOfTheSlots)
{
    Recorder fired;
    Timer timer(Timer::Periodic);
    timer.timeout.connect([&] {
        fired.record();
        std::this_thread::sleep_for(milliseconds(50));
    });
    timer.start(100);
    ASSERT_TRUE(waitFor([&] { return fired.count() >= 4; }, milliseconds(10000)));
    timer.stop();

    const std::vector<SteadyClock::time_point> times = fired.times();
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_GE(times[i] - times[i - 1], milliseconds(150)) << i;
        EXPECT_LT(times[i] - times[i - 1], Slack) << i;
    }
}

TEST(Timer, StartWhileRunningRestartsWithTheNewInterval)
{
    Recorder fired;
    Timer timer(Timer::Periodic);
    timer.timeout.connect([&] { fired.record(); });
    timer.start(2000);
    std::this_thread::sleep_for(milliseconds(100));
    const SteadyClock::time_point restart = SteadyClock::now();
    timer.start(300);
    EXPECT_EQ(timer.interval(), 300);

    ASSERT_TRUE(waitFor([&] { return fired.count() >= 2; }, milliseconds(10000)));
    timer.stop();
    const std::vector<SteadyClock::time_point> times = fired.times();
    EXPECT_GE(times[0] - restart, milliseconds(300));
    // Well before the 2000 ms the first start asked for.
    EXPECT_LT(times[0] - restart, milliseconds(1500));
    EXPECT_GE(times[1] - times[0], milliseconds(300));
}

TEST(Timer, StopReturnsStoppedWhoseSemaphoreIsPostedWhenTheThreadEnds)
{
    Recorder fired, stopped;
    Timer timer(Timer::Periodic);
    EXPECT_EQ(timer.stop(), &timer.stopped);
    EXPECT_FALSE(timer.stopped.semaphore.Wait(0));

    timer.timeout.connect([&] { fired.record(); });
    timer.stopped.connect([&] { stopped.record(); });
    timer.start(1000);
    Signal<>* signal = timer.stop();
    EXPECT_EQ(signal, &timer.stopped);
    EXPECT_FALSE(timer.running());
    ASSERT_TRUE(signal->semaphore.Wait(5000));
    EXPECT_EQ(stopped.count(), 1u);
    EXPECT_EQ(stopped.threads().count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(fired.count(), 0u);

    // Stopped again: no further emission.
    EXPECT_EQ(timer.stop(), &timer.stopped);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(timer.stopped.semaphore.Wait(0));
    EXPECT_EQ(stopped.count(), 1u);
}

TEST(Timer, SlotRenewsItsSingleShotOnTheSameThread)
{
    Recorder fired, stopped;
    Timer timer(Timer::SingleShot);
    timer.timeout.connect([&] {
        fired.record();
        if (fired.count() == 1)
            timer.start(100);
    });
    timer.stopped.connect([&] { stopped.record(); });
    timer.start(10);
    ASSERT_TRUE(timer.stopped.semaphore.Wait(5000));

    ASSERT_EQ(fired.count(), 2u);
    EXPECT_EQ(fired.threads().size(), 1u);
    EXPECT_GE(fired.times()[1] - fired.times()[0], milliseconds(100));
    EXPECT_EQ(stopped.count(), 1u);
    EXPECT_EQ(stopped.threads(), fired.threads());
}

TEST(Timer, StopFromPeriodicSlotEndsAfterTheSlot)
{
    std::mutex mutex;
    std::vector<std::string> events;
    Timer timer(Timer::Periodic);
    timer.timeout.connect([&] {
        timer.stop();
        EXPECT_FALSE(timer.running());
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("timeout");
    });
    timer.stopped.connect([&] {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("stopped");
    });
    timer.start(10);
    ASSERT_TRUE(timer.stopped.semaphore.Wait(5000));
    std::this_thread::sleep_for(milliseconds(60));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"timeout", "stopped"}));
}

TEST(Timer, DestroyedFromItsOwnSlot)
{
    struct Flags
    {
        Timer* timer = nullptr;
        std::atomic<int> slotsFinished{0};
        std::atomic<int> stoppedSeen{0};
        Semaphore done;
    };
    struct Row { Timer::Type type; bool fromStoppedSlot; } rows[] = {
        {Timer::SingleShot, false}, {Timer::Periodic, false}, {Timer::SingleShot, true},
    };
    for (const Row& row : rows) {
        auto flags = std::make_shared<Flags>();
        flags->timer = new Timer(row.type);
        const bool fromStopped = row.fromStoppedSlot;
        flags->timer->timeout.connect([flags, fromStopped] {
            if (!fromStopped) {
                delete flags->timer;
                flags->timer = nullptr;
            }
            ++flags->slotsFinished;
            if (!fromStopped)
                flags->done.Post(1);
        });
        flags->timer->stopped.connect([flags, fromStopped] {
            if (fromStopped) {
                delete flags->timer;
                flags->timer = nullptr;
            }
            ++flags->stoppedSeen;
            flags->done.Post(1);
        });
        flags->timer->start(10);
        ASSERT_TRUE(flags->done.Wait(5000)) << row.type << fromStopped;
        EXPECT_EQ(flags->slotsFinished, 1);
        EXPECT_EQ(flags->timer, nullptr);
        // The thread lets go of the timer's state, the slots with it.
        EXPECT_TRUE(waitFor([&] { return flags.use_count() == 1; }));
        // Destroyed from a timeout slot: the stopped slots went with it.
        EXPECT_EQ(flags->stoppedSeen, fromStopped ? 1 : 0);
    }
}

TEST(Timer, OwnerDestroyedFromTimeoutSlotGetsNoStoppedCall)
{
    // A component whose last reference goes in its own timer's slot: the
    // timer thread must not call the component's stopped slot afterwards.
    struct Owner
    {
        Owner(Semaphore& gone) : timer(Timer::SingleShot), gone(gone)
        {
            timer.timeout.connect([this] { onTimeout(); });
            timer.stopped.connect_member(this, &Owner::onStopped);
        }
        void onTimeout()
        {
            Semaphore& done = gone;
            delete this;
            done.Post(1);
        }
        void onStopped() { ++stoppedCalls; }

        Timer timer;
        Semaphore& gone;
        int stoppedCalls = 0;
    };
    for (Timer::Type type : {Timer::SingleShot, Timer::Periodic}) {
        Semaphore gone;
        Owner* owner = new Owner(gone);
        owner->timer.start(10);
        ASSERT_TRUE(gone.Wait(5000)) << type;
        // Room for the timer thread to finish after the owner went.
        std::this_thread::sleep_for(milliseconds(100));
    }
}

TEST(Timer, DestructorWaitsForARunningSlot)
{
    struct Flags
    {
        Semaphore entered;
        std::atomic<bool> slotDone{false};
        std::atomic<bool> stoppedDone{false};
    };
    auto flags = std::make_shared<Flags>();
    Timer* timer = new Timer(Timer::Periodic);
    timer->timeout.connect([flags] {
        flags->slotDone = false;
        flags->entered.Post(1);
        std::this_thread::sleep_for(milliseconds(200));
        flags->slotDone = true;
    });
    timer->stopped.connect([flags] { flags->stoppedDone = true; });
    timer->start(10);
    ASSERT_TRUE(flags->entered.Wait(5000));
    delete timer;
    // Nothing of the timer runs once it is gone.
    EXPECT_TRUE(flags->slotDone);
    EXPECT_TRUE(flags->stoppedDone);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(flags->entered.Wait(0));
    EXPECT_TRUE(waitFor([&] { return flags.use_count() == 1; }));

    // Never started, and started then stopped: nothing to wait for.
    delete new Timer(Timer::Periodic);
    Timer* stopped = new Timer(Timer::SingleShot);
    stopped->start(5000);
    stopped->stop();
    delete stopped;
}

TEST(Timer, StartStopStormsLeaveOneLoop)
{
    Recorder fired;
    Timer timer(Timer::Periodic);
    timer.timeout.connect([&] { fired.record(); });

    auto storm = [&timer](int seed) {
        for (int i = 0; i < 1500; ++i) {
            timer.start((i + seed) % 3);
            timer.stop();
            timer.start(1);
            if (i % 5 == seed)
                timer.stop();
        }
    };
    std::thread other(storm, 1);
    storm(2);
    other.join();

    timer.start(30);
    std::this_thread::sleep_for(milliseconds(40));
    fired.clear();
    ASSERT_TRUE(waitFor([&] { return fired.count() >= 5; }, milliseconds(10000)));
    EXPECT_EQ(fired.threads().size(), 1u);
    const std::vector<SteadyClock::time_point> times = fired.times();
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], milliseconds(30)) << i;

    timer.stop();
    ASSERT_TRUE(waitFor([&] { return !timer.running(); }));
}

TEST(Timer, ExceptionInSlotIsLoggedAndTheTimerKeepsFiring)
{
    Log::open("kelmon-test", true, false);
    testing::internal::CaptureStderr();
    std::atomic<int> fired{0};
    {
        Timer timer(Timer::Periodic);
        timer.timeout.connect([&] {
            const int n = ++fired;
            if (n == 1)
                throw std::runtime_error("first failed");
            if (n == 2)
                throw 42;
        });
        timer.stopped.connect([] { throw std::runtime_error("stopped failed"); });
        timer.start(20);
        EXPECT_TRUE(waitFor([&] { return fired >= 4; }, milliseconds(10000)));
        // The stopped semaphore is posted although its slot threw.
        ASSERT_TRUE(timer.stop()->semaphore.Wait(5000));
    } // the destructor waits until the thread has logged and ended
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("ERROR: Exception in timeout slot : first failed"), std::string::npos) << output;
    EXPECT_NE(output.find("ERROR: Unknown exception in timeout slot"), std::string::npos) << output;
    EXPECT_NE(output.find("ERROR: Exception in stopped slot : stopped failed"), std::string::npos) << output;
}

#include "Log.h"
#include "Semaphore.h"
#include "TestSupport.h"
#include "Thread.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using namespace testsupport;

namespace {

struct Probe
{
    std::atomic<int> calls{0};
    std::atomic<void*> argument{nullptr};
    Semaphore release;
};

void recordCall(void* argument)
{
    Probe* probe = static_cast<Probe*>(argument);
    probe->argument = argument;
    ++probe->calls;
}

void blockUntilReleased(void* argument)
{
    Probe* probe = static_cast<Probe*>(argument);
    ++probe->calls;
    probe->release.Wait(-1);
}

class CountingThread : public Thread
{
public:
    std::atomic<int> calls{0};
    std::atomic<void*> argument{nullptr};

protected:
    void task(void* arg) override
    {
        argument = arg;
        ++calls;
    }
};

} // namespace

TEST(Thread, RunsRoutineOrTaskAndJoinsOnce)
{
    // An argument given at construction wins over the one given to run.
    Probe probe;
    int other = 0;
    Thread withRoutine(recordCall, &probe);
    ASSERT_TRUE(withRoutine.run(&other));
    EXPECT_TRUE(withRoutine.join());
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.argument, &probe);
    EXPECT_FALSE(withRoutine.isRunning());
    EXPECT_FALSE(withRoutine.join());

    CountingThread task;
    ASSERT_TRUE(task.run(&other));
    EXPECT_TRUE(task.join());
    EXPECT_EQ(task.calls, 1);
    EXPECT_EQ(task.argument, &other);

    Thread idle;
    EXPECT_FALSE(idle.join());
    ASSERT_TRUE(idle.run());
    EXPECT_TRUE(idle.join());
}

TEST(Thread, JoinRightAfterRunWaitsForTheRoutine)
{
    // A join that came before the new thread began used to return at once.
    for (int i = 0; i < 300; ++i) {
        Probe probe;
        Thread thread(recordCall, &probe);
        ASSERT_TRUE(thread.run());
        ASSERT_TRUE(thread.join()) << i;
        ASSERT_EQ(probe.calls, 1) << i;
    }
}

TEST(Thread, RunIsRefusedWhileTheRoutineRuns)
{
    Probe probe;
    Thread thread(blockUntilReleased, &probe);
    ASSERT_TRUE(thread.run());
    EXPECT_FALSE(thread.run());
    EXPECT_TRUE(thread.isRunning());

    // terminate only raises the stop semaphore: the routine keeps going.
    EXPECT_TRUE(thread.terminate());
    EXPECT_TRUE(thread.isRunning());
    EXPECT_TRUE(thread.stopSemaphore().Wait(0));

    probe.release.Post(1);
    EXPECT_TRUE(waitFor([&] { return !thread.isRunning(); }));
    // A finished thread nobody joined is reaped by the next run.
    ASSERT_TRUE(thread.run());
    probe.release.Post(1);
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(probe.calls, 2);
}

TEST(Thread, JoinFromItsOwnThreadFails)
{
    struct Self
    {
        Thread* thread = nullptr;
        std::atomic<int> result{-1};
    } self;
    Thread thread([](void* arg) {
        Self* s = static_cast<Self*>(arg);
        s->result = s->thread->join() ? 1 : 0;
    }, &self);
    self.thread = &thread;
    ASSERT_TRUE(thread.run());
    EXPECT_TRUE(waitFor([&] { return self.result != -1; }));
    EXPECT_EQ(self.result, 0);
    EXPECT_TRUE(thread.join());
}

TEST(Thread, DestroyedWhileRunningDetachesSafely)
{
    // Static: the detached routine may still be leaving its wait when the
    // test returns.
    static Probe probe;
    static std::atomic<bool> done{false};
    Thread* thread = new Thread([](void* arg) {
        blockUntilReleased(arg);
        done = true;
    }, &probe);
    ASSERT_TRUE(thread->run());
    EXPECT_TRUE(waitFor([&] { return probe.calls == 1; }));
    delete thread;
    // The routine ends after its Thread is gone; nothing of it may be touched
    // (the sanitizers watch the thread's last steps).
    probe.release.Post(1);
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(Thread, ExceptionInRoutineIsLoggedNotFatal)
{
    Log::open("kelmon-test", true, false);
    testing::internal::CaptureStderr();
    Thread thread([](void*) { throw std::runtime_error("routine failed"); });
    ASSERT_TRUE(thread.run());
    EXPECT_TRUE(thread.join());
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("ERROR: Uncaught exception in thread : routine failed"), std::string::npos)
        << output;
}

#include "BoundedChild.h"
#include "Log.h"
#include "Service.h"
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// Records its steps and the thread they ran on; its task loops until the
// service is stopped, or throws when asked to.
class StepService : public Oskel::Service
{
public:
    explicit StepService(const std::string& name = "Steps") : Oskel::Service(name) {}
    ~StepService() override { stop(); waitStop(); }

    std::vector<std::string> steps()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_steps;
    }

    std::thread::id taskThread;
    std::atomic<bool> inTask{false};
    std::atomic<bool> stopFromTask{false};
    std::atomic<bool> throwInTask{false};
    std::atomic<bool> throwInStart{false};

protected:
    void onStart() override
    {
        record("start");
        if (throwInStart)
            throw std::runtime_error("start broke");
    }
    void onStop() override { record("stop"); }
    void task() override
    {
        record("task");
        taskThread = std::this_thread::get_id();
        inTask = true;
        if (throwInTask)
            throw std::runtime_error("task broke");
        if (stopFromTask)
            stop();
        while (isRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inTask = false;
    }

private:
    void record(const std::string& step)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_steps.push_back(step);
    }

    std::mutex m_mutex;
    std::vector<std::string> m_steps;
};

// Loops until somebody stops it, and leaves that to the base destructor:
// nothing of its own stops it. Once its destructor has run, only the base
// part of the object is left, so the loop looks at the service through a
// pointer to the base.
class LoopsUntilStopped : public Oskel::Service
{
public:
    LoopsUntilStopped() : Oskel::Service("Looping") {}
    std::atomic<bool> inTask{false};

protected:
    void task() override
    {
        const Oskel::Service* self = this;
        inTask = true;
        while (self->isRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class ServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("kelmon-test", true, false);
        Log::setLevel(Log::Debug);
    }
};

} // namespace

TEST_F(ServiceTest, BlockingRunStepsOnCallerAndStopsFromTask)
{
    StepService service;
    EXPECT_EQ(service.state(), Oskel::Service::Idle);
    service.stopFromTask = true;

    testing::internal::CaptureStderr();
    service.run(true);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(service.steps(), (std::vector<std::string>{"start", "task", "stop"}));
    EXPECT_EQ(service.taskThread, std::this_thread::get_id());
    EXPECT_EQ(service.state(), Oskel::Service::Stopped);
    EXPECT_NE(log.find("[Steps] Running service..."), std::string::npos) << log;
    EXPECT_NE(log.find("[Steps] Stopping service..."), std::string::npos) << log;
    EXPECT_NE(log.find("[Steps] Service stopped"), std::string::npos) << log;

    // A stopped service runs again.
    service.run(true);
    EXPECT_EQ(service.steps().size(), 6u);
    EXPECT_EQ(service.state(), Oskel::Service::Stopped);
}

TEST_F(ServiceTest, ThreadedRunStopAndWaitStop)
{
    StepService service;
    testing::internal::CaptureStderr();
    service.run(false);
    ASSERT_TRUE(waitFor([&] { return service.inTask.load(); }));
    EXPECT_TRUE(service.isRunning());
    EXPECT_NE(service.taskThread, std::this_thread::get_id());

    // Running already: nothing changes.
    service.run(false);
    service.run(true);

    service.stop();
    EXPECT_EQ(service.state(), Oskel::Service::Stopping);
    service.run(false);
    EXPECT_EQ(service.state(), Oskel::Service::Stopping);
    service.waitStop();
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(service.state(), Oskel::Service::Stopped);
    EXPECT_EQ(service.steps(), (std::vector<std::string>{"start", "task", "stop"}));
    EXPECT_EQ(count(log, "Running service in new thread..."), 1u) << log;
    EXPECT_EQ(count(log, "[Steps] Thread started"), 1u) << log;
    EXPECT_EQ(count(log, "Stopping service..."), 1u) << log;
    EXPECT_EQ(count(log, "Service stopped"), 1u) << log;

    // Stopped already: no second line.
    testing::internal::CaptureStderr();
    service.waitStop();
    service.stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    service.run(false);
    ASSERT_TRUE(waitFor([&] { return service.steps().size() == 5u; }));
    service.stop();
    service.waitStop();
    EXPECT_EQ(service.steps().size(), 6u);
}

TEST_F(ServiceTest, WaitStopOnIdleServiceDoesNothing)
{
    StepService service;
    testing::internal::CaptureStderr();
    service.waitStop();
    service.stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(service.state(), Oskel::Service::Idle);
}

TEST_F(ServiceTest, ExceptionInTaskIsLoggedAndStopStillRuns)
{
    StepService service;
    service.throwInTask = true;
    testing::internal::CaptureStderr();
    service.run(false);
    ASSERT_TRUE(waitFor([&] { return service.steps().size() == 3u; }));
    service.stop();
    service.waitStop();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(service.steps(), (std::vector<std::string>{"start", "task", "stop"}));
    EXPECT_NE(log.find("[Steps] ERROR: Exception in task : task broke"), std::string::npos) << log;
}

// On the caller's thread a failure of onStart or task reaches the caller
// (the program's entry point turns it into "ERROR: ..." and status 1), after
// onStop has undone what was set up.
TEST_F(ServiceTest, BlockingRunHandsTheFailureToTheCaller)
{
    struct Case
    {
        bool inStart;
        const char* text;
        std::vector<std::string> steps;
    } cases[] = {
        {true, "start broke", {"start", "stop"}},
        {false, "task broke", {"start", "task", "stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StepService service;
        service.throwInStart = c.inStart;
        service.throwInTask = !c.inStart;
        std::string what;
        try {
            service.run(true);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        EXPECT_EQ(c.text, what);
        EXPECT_EQ(c.steps, service.steps());
        EXPECT_EQ(Oskel::Service::Stopped, service.state());
    }
}

TEST_F(ServiceTest, DestroyingRunningServiceStopsItsThread)
{
    // Run in a child: without the stop in the destructor the destruction
    // never ends, and the child is then killed at the time limit.
    const testsupport::ChildOutcome outcome = testsupport::runBounded([] {
        {
            Oskel::Service plain("Plain");
            plain.run(false);
            LoopsUntilStopped looping;
            looping.run(false);
            if (!waitFor([&] { return looping.inTask.load(); }))
                return 2;
        }
        return 0;
    }, std::chrono::seconds(5), Log::Info);
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << outcome.output;
    EXPECT_FALSE(outcome.timedOut) << outcome.output;
    EXPECT_LT(outcome.seconds, 2.0);
    EXPECT_EQ(count(outcome.output, "Service terminated. Bye!"), 2u) << outcome.output;
}

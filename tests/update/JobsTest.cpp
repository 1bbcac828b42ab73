// The update thread: jobs one at a time in the order posted, a failing job
// never ends the thread, a full queue refuses with a reason, and stopping
// drops what has not started, cuts the running job's waits short and joins.
#include "update/Jobs.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// What the jobs did, in order, from the job thread.
struct Record
{
    std::mutex mutex;
    std::vector<std::string> done;

    void add(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(what);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
};

} // namespace

TEST(UpdateJobs, RunInOrderAndOutliveAFailingJob)
{
    Update::Jobs jobs("jobs", 10);
    Record record;
    std::string refusal;
    EXPECT_FALSE(jobs.post([&] { record.add("early"); }, refusal));
    EXPECT_NE(std::string::npos, refusal.find("not running")) << refusal;

    jobs.start();
    // A job may fail with anything a library throws, not only a std::exception.
    for (const char* name : {"a", "b", "throws exception", "c", "throws int", "d"}) {
        const std::string what = name;
        ASSERT_TRUE(jobs.post(
            [&record, what] {
                if (what == "throws exception")
                    throw std::runtime_error("broken job");
                if (what == "throws int")
                    throw 42;
                record.add(what);
            },
            refusal))
            << refusal;
    }
    ASSERT_TRUE(waitFor([&] { return record.get().size() == 4; }, 10s));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), record.get());
}

TEST(UpdateJobs, FullQueueRefusesAndStopCutsTheRunningJobShort)
{
    Update::Jobs jobs("jobs", 2);
    jobs.start();
    Record record;
    std::string refusal;
    // The running job waits the way a check does, until cancelled.
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    bool started = false;
    ASSERT_TRUE(jobs.post(
        [&] {
            std::unique_lock<std::mutex> lock(mutex);
            started = true;
            wake.notify_all();
            wake.wait_for(lock, 60s, [&] { return cancelled; });
            record.add(cancelled ? "cut short" : "ran out");
        },
        refusal));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(wake.wait_for(lock, 10s, [&] { return started; }));
    }
    ASSERT_TRUE(jobs.post([&] { record.add("queued 1"); }, refusal));
    ASSERT_TRUE(jobs.post([&] { record.add("queued 2"); }, refusal));
    EXPECT_FALSE(jobs.post([&] { record.add("refused"); }, refusal));
    EXPECT_NE(std::string::npos, refusal.find("Update queue is full")) << refusal;

    const auto before = std::chrono::steady_clock::now();
    jobs.stop([&] {
        std::lock_guard<std::mutex> lock(mutex);
        cancelled = true;
        wake.notify_all();
    });
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ((std::vector<std::string>{"cut short"}), record.get());
    EXPECT_FALSE(jobs.post([&] { record.add("after"); }, refusal));
}

TEST(UpdateJobs, PauseEndsAtStop)
{
    Update::Jobs jobs("jobs", 2);
    jobs.start();
    Record record;
    std::string refusal;
    std::atomic<bool> started{false};
    ASSERT_TRUE(jobs.post(
        [&] {
            started = true;
            record.add(jobs.pause(60000) ? "slept" : "stopped");
        },
        refusal));
    ASSERT_TRUE(jobs.post([&] { record.add("behind"); }, refusal));
    ASSERT_TRUE(waitFor([&] { return started.load(); }, 10s));
    const auto before = std::chrono::steady_clock::now();
    jobs.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ((std::vector<std::string>{"stopped"}), record.get());
}

#include "SerialRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

// A job handed in while another runs is left to the running thread, which
// runs it after its own, in order; the caller goes on at once, and neither
// holds a lock while a job runs (a job may hand in another). A failing job
// costs only itself.
TEST(SerialRunner, RunsJobsInOrderOnTheThreadThatHoldsTheTurn)
{
    SerialRunner runner;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    std::thread first([&] {
        runner.run([&] {
            entered.set_value();
            released.wait();
            order.push_back(1);
            threads.push_back(std::this_thread::get_id());
        });
    });
    entered.get_future().wait();
    const std::thread::id firstId = first.get_id();

    // Left to the first thread: returns before its job has run.
    bool ranHere = true;
    std::thread second([&] {
        ranHere = runner.run([&] {
            order.push_back(2);
            threads.push_back(std::this_thread::get_id());
            throw std::runtime_error("a failing job");
        });
    });
    second.join();
    EXPECT_FALSE(ranHere);
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(runner.run([&] {
        order.push_back(3);
        // Handed in from inside a job: runs after it, on the same thread.
        runner.run([&] { order.push_back(4); });
    }));

    release.set_value();
    first.join();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), order);
    EXPECT_EQ((std::vector<std::thread::id>{firstId, firstId}), threads);

    // Nobody runs jobs now: the next one runs on its caller's thread.
    std::thread::id ranOn;
    EXPECT_TRUE(runner.run([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(std::this_thread::get_id(), ranOn);
}

// A thread that must not wait posts: the job never runs on it, but on a
// thread started for it, or on the thread already holding the turn. close()
// drops what has not started and waits for the job under way.
TEST(SerialRunner, PostedJobsRunElsewhereAndCloseWaitsForTheRunningOne)
{
    SerialRunner runner;
    std::promise<std::thread::id> ranOn;
    runner.post([&] { ranOn.set_value(std::this_thread::get_id()); });
    auto posted = ranOn.get_future();
    ASSERT_EQ(std::future_status::ready, posted.wait_for(std::chrono::seconds(10)));
    EXPECT_NE(std::this_thread::get_id(), posted.get());

    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> dropped{true};
    runner.post([&] {
        entered.set_value();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finished = true;
    });
    entered.get_future().wait();
    // The queued job's last copy goes when close() drops it: only then is
    // the running job let go, so close() is seen waiting for it.
    std::promise<void> droppedByClose;
    std::shared_ptr<int> token(new int(0), [&](int* p) {
        delete p;
        droppedByClose.set_value();
    });
    runner.post([&dropped, token] { dropped = false; });
    token.reset();
    std::thread releaser([&] {
        droppedByClose.get_future().wait_for(std::chrono::seconds(60));
        release = true;
    });
    runner.close();
    EXPECT_TRUE(finished);
    releaser.join();
    EXPECT_TRUE(dropped);
    // Closed: nothing runs any more.
    bool ran = false;
    EXPECT_FALSE(runner.run([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

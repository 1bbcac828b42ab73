#include "Log.h"
#include "MsgService.h"
#include "Semaphore.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

struct Gate
{
};
struct Throw
{
    bool standard;
};
using Token = std::shared_ptr<int>;

// Records what it handles, in order, as text; can be held inside a handler
// (Gate) so that messages pile up behind it.
class Recorder : public MsgService<Recorder>
{
public:
    Recorder(int idleWaitMs) : MsgService<Recorder>("Recorder", idleWaitMs) {}
    Recorder(int capacity, int idleWaitMs) : MsgService<Recorder>("Recorder", capacity, idleWaitMs) {}
    ~Recorder() override
    {
        stop();
        waitStop();
        ++destroyed;
    }

    void onMessage(const int& value) { record("int:" + std::to_string(value)); }
    void onMessage(const std::string& value)
    {
        record("str:" + value);
        if (value == "stop")
            stop();
    }
    void onMessage(const Token&) { record("token"); }
    void onMessage(const Gate&)
    {
        record("gate");
        inGate.Post();
        release.Wait(-1);
    }
    void onMessage(const Throw& what)
    {
        record("throw");
        if (what.standard)
            throw std::runtime_error("handler broke");
        throw 42;
    }

    std::vector<std::string> handled()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handled;
    }

    std::atomic<int> idleCalls{0};
    std::atomic<int> handledCalls{0};
    std::atomic<bool> throwOnIdle{false};
    std::atomic<std::thread::id> handlerThread;
    Semaphore inGate;
    Semaphore release;
    static std::atomic<int> destroyed;

protected:
    void onHandled() override { ++handledCalls; }
    void onIdle() override
    {
        ++idleCalls;
        if (throwOnIdle)
            throw std::runtime_error("idle broke");
    }

private:
    void record(const std::string& what)
    {
        handlerThread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handled.push_back(what);
    }

    std::mutex m_mutex;
    std::vector<std::string> m_handled;
};

std::atomic<int> Recorder::destroyed{0};

class MsgServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("kelmon-test", true, false);
        Log::setLevel(Log::Debug);
    }
};

} // namespace

TEST_F(MsgServiceTest, HandlesMessagesInOrderOnItsOwnThread)
{
    Recorder service(1000);
    service.run(false);
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        if (i % 3 == 0) {
            service.sendMsg(std::string("s") + std::to_string(i));
            expected.push_back("str:s" + std::to_string(i));
        } else {
            service.sendMsg(i);
            expected.push_back("int:" + std::to_string(i));
        }
    }
    ASSERT_TRUE(waitFor([&] { return service.handled().size() == expected.size(); }));
    EXPECT_EQ(service.handled(), expected);
    EXPECT_NE(service.handlerThread.load(), std::this_thread::get_id());
    service.stop();
    service.waitStop();
}

TEST_F(MsgServiceTest, IdleStepRunsWhenNoMessageArrives)
{
    Recorder service(20);
    service.run(false);
    EXPECT_TRUE(waitFor([&] { return service.idleCalls >= 5; }, std::chrono::seconds(2)));
    service.stop();
    service.waitStop();
    EXPECT_TRUE(service.handled().empty());
}

TEST_F(MsgServiceTest, FullQueueRefusesWithError)
{
    struct Case
    {
        bool defaultCapacity;
        int capacity;
    };
    for (const Case& c : {Case{false, 3}, Case{true, 100}}) {
        SCOPED_TRACE(c.capacity);
        std::unique_ptr<Recorder> service(c.defaultCapacity ? new Recorder(1000)
                                                            : new Recorder(c.capacity, 1000));
        service->run(false);
        service->sendMsg(Gate{});
        ASSERT_TRUE(service->inGate.Wait(5000));

        testing::internal::CaptureStderr();
        for (int i = 0; i < c.capacity; ++i)
            EXPECT_TRUE(service->sendMsg(i));
        std::string quiet = testing::internal::GetCapturedStderr();
        EXPECT_EQ(quiet.find("Failed to store"), std::string::npos) << quiet;

        testing::internal::CaptureStderr();
        EXPECT_FALSE(service->sendMsg(-1));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[Recorder] Failed to store message in queue"), std::string::npos) << log;

        service->release.Post();
        ASSERT_TRUE(waitFor([&] { return service->handled().size() == size_t(c.capacity) + 1; }));
        std::vector<std::string> handled = service->handled();
        EXPECT_EQ(handled.back(), "int:" + std::to_string(c.capacity - 1));
        EXPECT_EQ(std::count(handled.begin(), handled.end(), "int:-1"), 0);
        service->stop();
        service->waitStop();
    }
}

// A wake-up runs the step after a message at once; however many come while
// the loop is busy, one waits in the queue, and the rest of the queue stays
// for messages. One the full queue refuses leaves no trace that would keep
// the next one out.
TEST_F(MsgServiceTest, AtMostOneWakeUpWaitsInTheQueue)
{
    Recorder service(3, 100);
    EXPECT_FALSE(service.wake());
    service.run(false);
    ASSERT_TRUE(waitFor([&] { return service.isRunning(); }));
    for (int round = 1; round <= 2; ++round) {
        EXPECT_TRUE(service.wake());
        ASSERT_TRUE(waitFor([&] { return service.handledCalls == round; })) << round;
    }

    service.sendMsg(Gate{});
    ASSERT_TRUE(service.inGate.Wait(5000));
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(service.wake());
    EXPECT_TRUE(service.sendMsg(1));
    EXPECT_TRUE(service.sendMsg(2));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service.sendMsg(3));
    EXPECT_FALSE(service.sendMsg(Gate{}));
    testing::internal::GetCapturedStderr();
    service.release.Post();
    // The gate, one wake-up and both messages.
    ASSERT_TRUE(waitFor([&] { return service.handledCalls == 6; }));
    EXPECT_EQ(service.handled(), (std::vector<std::string>{"gate", "int:1", "int:2"}));

    service.sendMsg(Gate{});
    ASSERT_TRUE(service.inGate.Wait(5000));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(service.sendMsg(10 + i));
    EXPECT_FALSE(service.wake());
    service.release.Post();
    ASSERT_TRUE(waitFor([&] { return service.handledCalls == 10; }));
    EXPECT_TRUE(service.wake());
    ASSERT_TRUE(waitFor([&] { return service.handledCalls == 11; }));
    service.stop();
    service.waitStop();
}

TEST_F(MsgServiceTest, SendWhileNotRunningDropsButDrawsAnId)
{
    Recorder service(10);
    testing::internal::CaptureStderr();
    long before = BaseMessage().id();
    EXPECT_FALSE(service.sendMsg(1));
    long after = BaseMessage().id();
    EXPECT_EQ(after, before + 2);

    service.run(false);
    service.stop();
    service.waitStop();
    EXPECT_FALSE(service.sendMsg(2));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Failed to store"), std::string::npos) << log;
    EXPECT_TRUE(service.handled().empty());
}

TEST_F(MsgServiceTest, DestructorDeletesQueuedMessagesUnhandled)
{
    Token token = std::make_shared<int>(7);
    {
        Recorder service(1000);
        service.run(false);
        service.sendMsg(Gate{});
        ASSERT_TRUE(service.inGate.Wait(5000));
        for (int i = 0; i < 3; ++i)
            service.sendMsg(token);
        EXPECT_EQ(token.use_count(), 4);
        service.stop();
        service.release.Post();
        service.waitStop();
        EXPECT_EQ(service.handled(), std::vector<std::string>{"gate"});
    }
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(MsgServiceTest, ThrowingHandlerOrIdleStepDoesNotEndTheLoop)
{
    Recorder service(10);
    service.throwOnIdle = true;
    testing::internal::CaptureStderr();
    service.run(false);
    service.sendMsg(Throw{true});
    service.sendMsg(Throw{false});
    service.sendMsg(5);
    ASSERT_TRUE(waitFor([&] { return service.handled().size() == 3u && service.idleCalls >= 2; }));
    EXPECT_TRUE(service.isRunning());
    service.stop();
    service.waitStop();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(service.handled(), (std::vector<std::string>{"throw", "throw", "int:5"}));
    EXPECT_NE(log.find("[Recorder] ERROR: Exception in message handler : handler broke"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[Recorder] ERROR: Exception in message handler : unknown exception"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Recorder] ERROR: Exception in idle step : idle broke"), std::string::npos) << log;
}

TEST_F(MsgServiceTest, BlockingRunEndsWhenHandlerStopsIt)
{
    Recorder service(1000);
    std::thread sender([&] {
        waitFor([&] { return service.isRunning(); });
        service.sendMsg(1);
        service.sendMsg(std::string("stop"));
    });
    service.run(true);
    sender.join();
    EXPECT_EQ(service.state(), Oskel::Service::Stopped);
    EXPECT_EQ(service.handled(), (std::vector<std::string>{"int:1", "str:stop"}));
    EXPECT_EQ(service.handlerThread.load(), std::this_thread::get_id());
}

TEST_F(MsgServiceTest, CreatedServiceIsStoppedAndDeletedByItsOwner)
{
    Recorder::destroyed = 0;
    std::shared_ptr<Recorder> service = Recorder::create(1000);
    service->run(false);
    service->sendMsg(3);
    ASSERT_TRUE(waitFor([&] { return service->handled().size() == 1u; }));
    auto started = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_EQ(Recorder::destroyed, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(Message, CloneKeepsIdPayloadAndTarget)
{
    Recorder service(10);
    Message<int, Recorder> message(41, &service);
    std::unique_ptr<BaseMessage> copy(message.clone());
    auto* typed = dynamic_cast<Message<int, Recorder>*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->id(), message.id());
    EXPECT_EQ(typed->payload(), 41);
    EXPECT_EQ(typed->target(), &service);
    EXPECT_EQ(typed->name(), "");
    copy->handler();
    EXPECT_EQ(service.handled(), std::vector<std::string>{"int:41"});
}

TEST(Message, IdsAreUniqueAndConsecutiveAcrossThreads)
{
    constexpr int Threads = 4;
    constexpr int PerThread = 2000;
    std::vector<std::vector<long>> ids(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&ids, t] {
            for (int i = 0; i < PerThread; ++i)
                ids[t].push_back(BaseMessage().id());
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    std::vector<long> all;
    for (const auto& list : ids) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.back() - all.front() + 1, long(all.size()));
}

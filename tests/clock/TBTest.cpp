#include "clock/Manager.h"
#include "clock/TB.h"

#include "../thingsboard/SignalRecorder.h"
#include "TestHooks.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "thingsboard/Client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using vorn::Clock::Manager;
using vorn::Clock::Source;
using vorn::Clock::TB;
using json = nlohmann::json;
using namespace testsupport;

namespace {

const char TimeRequests[] = "v1/devices/me/rpc/request/";

std::shared_ptr<Thingsboard::Client> connectedClient(ThingsboardStandIn& server)
{
    writeFile(".token-dev-1-127.0.0.1", "tok-1");
    auto client = std::make_shared<Thingsboard::Client>();
    client->setUrl(server.url());
    client->setName("dev-1");
    client->setProfile("the-key", "the-secret");
    SignalRecorder<> connected(client->connected);
    client->connect();
    if (!connected.waitForCount(1))
        throw std::runtime_error("no connection to the stand-in");
    return client;
}

size_t timeRequests(ThingsboardStandIn& server)
{
    size_t count = 0;
    for (const auto& p : publishes(server, TimeRequests))
        if (json::parse(std::get<2>(p)).value("method", "") == "getTime")
            ++count;
    return count;
}

} // namespace

TEST(ClockTb, AsksTheServerAndReportsItsTime)
{
    ThingsboardStandIn server({"tok-1"});
    server.setRpcAnswer("getTime", {{"time", 1800000000}});
    auto client = connectedClient(server);

    Manager manager;
    SignalRecorder<std::shared_ptr<Source>, std::shared_ptr<Source>, const std::string&> changes(
        manager.sourceChanged);
    SignalRecorder<DateTime> times(manager.timeChanged);
    manager.addSource(std::make_shared<TB>(2, client));
    ASSERT_TRUE(times.waitForCount(1));
    EXPECT_EQ(std::get<0>(times.calls()[0]).toUnixTime(), 1800000000);
    ASSERT_EQ(changes.count(), 1u);
    EXPECT_EQ(std::get<1>(changes.calls()[0])->toString(), "tb(2)");
    EXPECT_EQ(std::get<2>(changes.calls()[0]), "NewSource");
    EXPECT_EQ(timeRequests(server), 1u);
    ASSERT_EQ(recordedClockSets().size(), 1u);
    EXPECT_EQ(recordedClockSets()[0].tv_sec, 1800000000);

    // A pass asks again.
    server.setRpcAnswer("getTime", {{"time", 1800000100}});
    manager.sync();
    ASSERT_TRUE(times.waitForCount(2));
    EXPECT_EQ(std::get<0>(times.calls()[1]).toUnixTime(), 1800000100);
    EXPECT_EQ(timeRequests(server), 2u);
}

TEST(ClockTb, ReplacedSourceHearsNoMoreAnswers)
{
    ThingsboardStandIn server({"tok-1"});
    server.setRpcAnswer("getTime", {{"time", 1800000000}});
    auto client = connectedClient(server);
    Manager manager;
    SignalRecorder<DateTime> times(manager.timeChanged);

    // As after a reconnection of the link: a new source on the same client.
    auto first = std::make_shared<TB>(2, client);
    std::weak_ptr<TB> firstGone = first;
    manager.addSource(std::move(first));
    ASSERT_TRUE(times.waitForCount(1));
    manager.addSource(std::make_shared<TB>(2, client));
    ASSERT_TRUE(times.waitForCount(2));
    // Current until the new one took over; released at the next pass.
    manager.sync();
    ASSERT_TRUE(times.waitForCount(3));
    manager.sync();
    EXPECT_TRUE(firstGone.expired());
    ASSERT_TRUE(times.waitForCount(4));

    // One report per request: the old source's slot is gone from the client.
    SignalRecorder<long> answers(client->timeReceived);
    client->getTime();
    ASSERT_TRUE(answers.waitForCount(1));
    ASSERT_TRUE(times.waitForCount(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(times.count(), 5u);
}

TEST(ClockTb, HoldsTheClientOnlyWeakly)
{
    ThingsboardStandIn server({"tok-1"});
    auto client = connectedClient(server);
    std::weak_ptr<Thingsboard::Client> clientGone = client;
    auto tb = std::make_shared<TB>(2, client);
    EXPECT_EQ(client.use_count(), 1);

    client.reset();
    EXPECT_TRUE(clientGone.expired());
    const size_t asked = timeRequests(server);
    tb->sync();   // nothing to ask through
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(timeRequests(server), asked);
    EXPECT_EQ(tb->lastSync(), DateTime());
    tb.reset();   // nothing left to detach from

    TB orphan(1, nullptr);
    orphan.sync();
    EXPECT_EQ(orphan.lastSync(), DateTime());
}

// The server's answer takes the same way as a GPS time: outside the
// plausible window it is no time, and neither refreshes the source nor
// reaches the clock.
TEST(ClockTb, BelievesOnlyAnswersInThePlausibleWindow)
{
    const struct
    {
        long seconds;
        bool believed;
    } cases[] = {
        {7258118400, false},   // 2200-01-01
        {1, false},
        {0, false},
        {-86400, false},
        {1700000000000, false},   // milliseconds by mistake
        {Source::EarliestTime - 1, false},
        {Source::LatestTime + 1, false},
        {Source::EarliestTime, true},
        {1800000000, true},
        {Source::LatestTime - 1, true},
        // 2100-01-01 00:00:00 itself lies outside the window.
        {Source::LatestTime, false},
    };
    for (const auto& c : cases) {
        Manager manager;
        SignalRecorder<DateTime> times(manager.timeChanged);
        auto tb = std::make_shared<TB>(2, nullptr);
        manager.addSource(tb);
        const size_t setsBefore = recordedClockSets().size();
        const size_t commandsBefore = fakeCommandLog().size();
        tb->onTimeReceived(c.seconds);
        EXPECT_EQ(tb->lastSync() != DateTime(), c.believed) << c.seconds;
        EXPECT_EQ(times.count(), c.believed ? 1u : 0u) << c.seconds;
        EXPECT_EQ(recordedClockSets().size() - setsBefore, c.believed ? 1u : 0u) << c.seconds;
        if (c.believed) {
            EXPECT_EQ(recordedClockSets().back().tv_sec, c.seconds) << c.seconds;
            // The hardware clock is written on a thread of its own.
            EXPECT_TRUE(waitFor([&] { return fakeCommandLog().size() - commandsBefore == 1u; })) << c.seconds;
        }
        EXPECT_EQ(fakeCommandLog().size() - commandsBefore, c.believed ? 1u : 0u) << c.seconds;
    }
}

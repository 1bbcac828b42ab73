#include "clock/GPS.h"
#include "clock/Manager.h"

#include "../thingsboard/SignalRecorder.h"
#include "Log.h"
#include "Mosquitto.h"
#include "TestHooks.h"
#include "TestSupport.h"
#include "Url.h"
#include "Utils.h"
#include "mqtt/Client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

using vorn::Clock::GPS;
using vorn::Clock::Manager;
using vorn::Clock::Source;
using json = nlohmann::json;
using namespace testsupport;

namespace {

// Generous: the broker, the client's threads and the test share a loaded
// machine with the other tests.
const std::chrono::seconds Patience(15);

const long long NoTime = LLONG_MIN;

// Unix seconds of a reported local time; NoTime for the invalid time.
long long seconds(const DateTime& time)
{
    return time == DateTime() ? NoTime : static_cast<long long>(time.toUnixTime());
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Publishes the GPS service's retained time messages.
class TimeService
{
public:
    explicit TimeService(Mosquitto& broker) : m_broker(broker)
    {
        m_client.setClientId("gps-service");
        m_client.setUrl(broker.url());
        m_client.connect();
        if (!m_client.connected.semaphore.Wait(5000))
            throw std::runtime_error("time service did not connect");
    }

    // Returns once the broker holds the message.
    void publish(const std::string& payload)
    {
        const size_t before = occurrences(m_broker.log(), "Received PUBLISH from gps-service");
        m_client.publish("gnss/time", payload, 1, true);
        if (!waitFor([&] { return occurrences(m_broker.log(), "Received PUBLISH from gps-service") > before; }, Patience))
            throw std::runtime_error("time message not published");
    }

private:
    Mosquitto& m_broker;
    MQTT::Client m_client;
};

} // namespace

TEST(ClockGps, ReadsTheFirstTimeKeyOfAMessage)
{
    // 1800000000 is 2027-01-15T08:00:00Z.
    const std::pair<json, long long> cases[] = {
        {json{{"unixtime", 1800000000}}, 1800000000},
        {json{{"time", 1800000000.9}}, 1800000000},
        {json{{"timestamp", "2027-01-15T08:00:00Z"}}, 1800000000},
        {json{{"time", "2027-01-15T08:00:00Z"}, {"unixtime", 5}}, 1800000000},
        {json{{"unixtime", 1800000000ULL}}, 1800000000},
        // The first key present decides, even when it holds no time.
        {json{{"timestamp", true}, {"time", "2027-01-15T08:00:00Z"}}, NoTime},
        {json{{"time", nullptr}, {"unixtime", 1800000000}}, NoTime},
        {json{{"timestamp", "yesterday"}}, NoTime},
        {json{{"unixtime", json::array({1800000000})}}, NoTime},
        {json{{"other", 1800000000}}, NoTime},
        {json::array({1800000000}), NoTime},
        {json(1800000000), NoTime},
        {json(), NoTime},
        // Numbers without a time_t, or without a calendar year.
        {json{{"unixtime", std::nan("")}}, NoTime},
        {json{{"unixtime", INFINITY}}, NoTime},
        {json{{"unixtime", 1e300}}, NoTime},
        {json{{"unixtime", -1e300}}, NoTime},
        {json{{"unixtime", 9.3e18}}, NoTime},
        {json{{"unixtime", 18446744073709551615ULL}}, NoTime},
        {json{{"unixtime", 9223372036854775807LL}}, NoTime},
        {json{{"unixtime", 1e17}}, NoTime},
    };
    for (const auto& c : cases)
        EXPECT_EQ(seconds(GPS::read(c.first)), c.second) << c.first.dump();
}

// A receiver without a fix, a unit slip or a hostile publisher must not
// move the clock: only a whole time inside the plausible window counts.
TEST(ClockGps, BelievesOnlyWholeTimesInThePlausibleWindow)
{
    const std::pair<json, long long> cases[] = {
        {json(7258118400), NoTime},                // 2200-01-01
        {json(1), NoTime},
        {json(0), NoTime},
        {json(-86400), NoTime},
        {json(1.7e12), NoTime},                    // milliseconds by mistake
        {json(1700000000000LL), NoTime},
        {json(1700000000), NoTime},                // 2023: before the floor
        {json(Source::EarliestTime - 1), NoTime},
        {json(Source::EarliestTime), Source::EarliestTime},
        // The window ends before 2100-01-01 00:00:00, the round value of a
        // broken receiver.
        {json(Source::LatestTime - 1), Source::LatestTime - 1},
        {json(static_cast<double>(Source::LatestTime) - 0.5), Source::LatestTime - 1},
        {json(Source::LatestTime), NoTime},
        {json(static_cast<double>(Source::LatestTime)), NoTime},
        {json(static_cast<unsigned long long>(Source::LatestTime)), NoTime},
        {json(Source::LatestTime + 1), NoTime},
        {json(static_cast<double>(Source::LatestTime) + 0.5), NoTime},
        {json("2025-12-31T23:59:59Z"), NoTime},
        {json("2026-01-01T00:00:00Z"), Source::EarliestTime},
        {json("2099-12-31T23:59:59Z"), Source::LatestTime - 1},
        {json("2100-01-01T00:00:00Z"), NoTime},
        {json("2100-01-01T00:00:01Z"), NoTime},
        {json("2200-01-01T00:00:00Z"), NoTime},
        {json("2028-02-29T12:00:00Z"), 1835438400},
        // Texts that match the pattern only in part, or name no real time.
        {json("2027"), NoTime},
        {json("2027-01-15"), NoTime},
        {json("2027-01-15T08:00:00"), NoTime},
        {json("2027-01-15T08:00:00Z and more"), NoTime},
        {json("2027-02-30T10:00:00Z"), NoTime},
        {json("2027-02-29T10:00:00Z"), NoTime},
        {json("2027-02-28T25:61:61Z"), NoTime},
        {json("2027-01-15T08:00:60Z"), NoTime},
        {json("2027-13-01T00:00:00Z"), NoTime},
        {json(""), NoTime},
    };
    for (const auto& c : cases)
        EXPECT_EQ(seconds(GPS::parse(c.first)), c.second) << c.first.dump();
}

TEST(ClockGps, ReportsUtcAsLocalTime)
{
    writeFile(tempPath("etc/timezone"), "Europe/Berlin\n");
    const std::pair<json, std::string> cases[] = {
        {json(1800000000), "2027-01-15T09:00:00"},
        {json("2027-01-15T08:00:00Z"), "2027-01-15T09:00:00"},
        // 02:30 does not exist in Berlin that night; as UTC it is 04:30.
        {json("2027-03-28T02:30:00Z"), "2027-03-28T04:30:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GPS::parse(c.first).toString("%Y-%m-%dT%H:%M:%S"), c.second) << c.first.dump();
    EXPECT_EQ(seconds(GPS::parse(json("2027-03-28T02:30:00Z"))), 1806201000);
}

TEST(ClockGps, BrokerAddressAndTopicOfTheSourceUrl)
{
    const struct
    {
        const char* url;
        const char* broker;
        const char* topic;
    } cases[] = {
        {"gps://localhost:1883/gnss/time", "tcp://localhost:1883", "gnss/time"},
        {"mqtt://localhost/time", "tcp://localhost:0", "time"},
        {"ssl://gps.example.com:8883/a/b", "ssl://gps.example.com:8883", "a/b"},
        {"tcp://127.0.0.1:1884//double", "tcp://127.0.0.1:1884", "/double"},
        {"MQTT://h:1/t", "MQTT://h:1", "t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GPS::getUrl(Url(c.url)), c.broker) << c.url;
        EXPECT_EQ(GPS::getTopic(Url(c.url)), c.topic) << c.url;
    }
}

TEST(ClockGps, TakesOneRetainedTimePerPass)
{
    Mosquitto broker;
    TimeService service(broker);
    service.publish(R"({"unixtime":1800000000})");

    Manager manager;
    SignalRecorder<std::shared_ptr<Source>, std::shared_ptr<Source>, const std::string&> changes(
        manager.sourceChanged);
    SignalRecorder<DateTime> times(manager.timeChanged);
    // The source's id has a random tag; its own broker has no other source.
    const std::string clientId = "kelmon_gpsclksrc_";
    const auto unsubscribes = [&] { return occurrences(broker.log(), "Received UNSUBSCRIBE from " + clientId); };
    const auto reported = [&](size_t index) { return seconds(std::get<0>(times.calls().at(index))); };

    manager.addSource(std::make_shared<GPS>(0, Url("gps://127.0.0.1:" + std::to_string(broker.port()) + "/gnss/time")));
    ASSERT_TRUE(times.waitForCount(1, Patience));
    EXPECT_EQ(reported(0), 1800000000);
    EXPECT_EQ(std::get<0>(times.calls()[0]).toString("%Y-%m-%dT%H:%M:%S"), "2027-01-15T08:00:00");
    ASSERT_EQ(changes.count(), 1u);
    EXPECT_EQ(std::get<0>(changes.calls()[0]), nullptr);
    EXPECT_EQ(std::get<1>(changes.calls()[0])->name(), "gps");
    EXPECT_EQ(std::get<2>(changes.calls()[0]), "NewSource");
    ASSERT_EQ(recordedClockSets().size(), 1u);
    EXPECT_EQ(recordedClockSets()[0].tv_sec, 1800000000);
    // Written off the MQTT library's thread, after the report.
    EXPECT_TRUE(waitFor([] { return !fakeCommandLog().empty(); }, Patience));
    EXPECT_EQ(fakeCommandLog(), std::vector<std::string>{"hwclock -w -u"});
    EXPECT_NE(broker.log().find("New client connected from 127.0.0.1"), std::string::npos);

    // The subscription ended with that message: the next one waits for the
    // next pass.
    ASSERT_TRUE(waitFor([&] { return unsubscribes() == 1; }, Patience));
    const std::pair<std::string, long long> next[] = {
        {R"({"timestamp":"2027-01-15T08:00:10Z"})", 1800000010},
        {R"({"time":"2027-01-15T08:00:20Z"})", 1800000020},
    };
    for (const auto& message : next) {
        const size_t before = times.count();
        service.publish(message.first);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(times.count(), before) << message.first;
        manager.sync();
        ASSERT_TRUE(times.waitForCount(before + 1, Patience)) << message.first;
        EXPECT_EQ(reported(before), message.second);
        ASSERT_TRUE(waitFor([&, before] { return unsubscribes() == before + 1; }, Patience));
    }
    EXPECT_EQ(changes.count(), 1u);

    // A message without a time reports nothing, and still ends the
    // subscription.
    for (const std::string& payload : {std::string("no json"), std::string(R"({"gps":{"fix":false}})")}) {
        const size_t ended = unsubscribes();
        service.publish(payload);
        manager.sync();
        ASSERT_TRUE(waitFor([&] { return unsubscribes() == ended + 1; }, Patience)) << payload;
    }
    service.publish(R"({"unixtime":1800000100})");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(times.count(), 3u);
    manager.sync();
    ASSERT_TRUE(times.waitForCount(4, Patience));
    EXPECT_EQ(reported(3), 1800000100);
}

// The watches only guard against a hang; the bounds checked are the
// destruction's own. A destruction that ends on its disconnection, or waits
// for nothing, takes a small part of the disconnect bound even on a busy
// machine; one that waits its bound out takes all of it.
TEST(ClockGps, DestructionDisconnectsWithinItsBound)
{
    Mosquitto broker;
    // The source's id has a random tag; its own broker has no other source.
    const std::string clientId = "kelmon_gpsclksrc_";
    auto gps = std::make_unique<GPS>(0, Url("gps://127.0.0.1:" + std::to_string(broker.port()) + "/gnss/time"));
    ASSERT_TRUE(waitFor([&] { return broker.log().find("Received SUBSCRIBE from " + clientId) != std::string::npos; }));
    {
        LimitWatch watch("disconnect wait", std::chrono::milliseconds(GPS::DisconnectWaitMs), "GPS source's end");
        gps.reset();
        EXPECT_LT(watch.elapsed() * 1000, GPS::DisconnectWaitMs / 2.0);
    }
    EXPECT_TRUE(waitFor([&] { return broker.log().find("Received DISCONNECT from " + clientId) != std::string::npos; }));
}

// A link that never came up reports no disconnection: waiting for one
// would take the whole bound, which the source says in its log. The time
// alone cannot tell, as the end of the refused attempt may take as long on a
// busy machine.
TEST(ClockGps, DestructionWithoutBrokerDoesNotWait)
{
    const int port = freeTcpPort();
    Log::open("kelmon-test", true, false);
    ::testing::internal::CaptureStderr();
    auto gps = std::make_unique<GPS>(0, Url("gps://127.0.0.1:" + std::to_string(port) + "/gnss/time"));
    gps->sync();   // not connected: nothing to subscribe
    {
        LimitWatch watch("disconnect wait", std::chrono::milliseconds(GPS::DisconnectWaitMs), "GPS source's end");
        gps.reset();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, log.find("No disconnection after")) << log;
}

// Two sources on one broker, as an old and a new clock manager during a
// replacement have: each keeps its link, neither throws the other off.
TEST(ClockGps, SourcesOnOneBrokerKeepTheirLinks)
{
    Mosquitto broker;
    const std::string url = "gps://127.0.0.1:" + std::to_string(broker.port()) + "/gnss/time";
    const std::string prefix = "Received SUBSCRIBE from kelmon_gpsclksrc_";
    auto first = std::make_unique<GPS>(0, Url(url));
    auto second = std::make_unique<GPS>(1, Url(url));
    ASSERT_TRUE(waitFor([&] { return occurrences(broker.log(), prefix) >= 2; }, Patience)) << broker.log();
    // With one id the second connection would have thrown the first off.
    EXPECT_EQ(occurrences(broker.log(), "already connected"), 0u) << broker.log();
}

// A stopped source lets its link go at once, not at its destruction, which
// may come much later: the broker sees the client leave while the source
// still lives, and a pass asked of it afterwards subscribes nothing.
TEST(ClockGps, StopClosesTheLinkWhileTheSourceLives)
{
    Mosquitto broker;
    // The source's id has a random tag; its own broker has no other source.
    const std::string clientId = "kelmon_gpsclksrc_";
    auto gps = std::make_unique<GPS>(0, Url("gps://127.0.0.1:" + std::to_string(broker.port()) + "/gnss/time"));
    ASSERT_TRUE(waitFor([&] { return occurrences(broker.log(), "Received SUBSCRIBE from " + clientId) == 1; },
                        Patience))
        << broker.log();
    gps->stop();
    EXPECT_TRUE(waitFor([&] { return occurrences(broker.log(), "Received DISCONNECT from " + clientId) == 1; },
                        Patience))
        << broker.log();
    gps->sync();
    EXPECT_EQ(occurrences(broker.log(), "Received SUBSCRIBE from " + clientId), 1u) << broker.log();
    EXPECT_EQ(occurrences(broker.log(), "New client connected"), 1u) << broker.log();
}

#include "mqtt/MQTTClient.h"

#include "BoundedChild.h"
#include "DroppingBroker.h"
#include "Mosquitto.h"
#include "TestHooks.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace {

// Counts every listener call: a wrapper without a library client makes none.
class CountingListener : public MQTTClientListener
{
public:
    std::atomic<int> calls{0};
    std::atomic<int> connects{0};
    std::atomic<int> subscribes{0};
    std::atomic<int> disconnects{0};
    void onConnected() override
    {
        ++calls;
        ++connects;
    }
    void onDisconnected() override
    {
        ++calls;
        ++disconnects;
    }
    void onSubscribed(const std::string&) override
    {
        ++calls;
        ++subscribes;
    }
    void onUnsubscribed(const std::string&) override { ++calls; }
    void onMessageSent(int) override { ++calls; }
    void onMessageDelivered(int) override { ++calls; }
    void onMessageReceived(const std::string&, const std::string&, int, bool) override { ++calls; }
    void onConnectFailed(const std::string&) override { ++calls; }
    void onSubscribeFailed(const std::string&) override { ++calls; }
    void onUnsubscribeFailed(const std::string&) override { ++calls; }
    void onMessageSendFailed(int) override { ++calls; }
};

void put(MQTTMemoryPersistence& store, const std::string& key, std::vector<std::string> parts)
{
    std::vector<mqtt::string_view> views(parts.begin(), parts.end());
    store.put(key, views);
}

std::vector<std::string> linesWith(const std::string& text, const std::string& what)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos)
            lines.push_back(line);
    return lines;
}

} // namespace

TEST(MqttMemoryPersistence, StoresReplacesListsAndRemoves)
{
    MQTTMemoryPersistence store;
    store.open("id", "tcp://127.0.0.1:1");
    put(store, "s-2", {"first"});
    put(store, "s-2", {"second"});
    put(store, "s-1", {"ab", "", "cd\0e"});
    put(store, "r-9", {std::string("x\0y", 3), "z"});

    EXPECT_EQ(store.get("s-2"), "second");
    EXPECT_EQ(store.get("s-1"), "abcd");
    EXPECT_EQ(store.get("r-9"), std::string("x\0yz", 4));
    EXPECT_TRUE(store.contains_key("s-1"));
    EXPECT_FALSE(store.contains_key("s-3"));
    const mqtt::string_collection keys = store.keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], "r-9");
    EXPECT_EQ(keys[1], "s-1");
    EXPECT_EQ(keys[2], "s-2");

    store.remove("s-1");
    EXPECT_FALSE(store.contains_key("s-1"));
    store.clear();
    EXPECT_TRUE(store.keys().empty());
    store.close();
}

TEST(MqttMemoryPersistence, MissingKeysThrowThePersistenceError)
{
    MQTTMemoryPersistence store;
    try {
        store.get("nope");
        FAIL() << "get of a missing key must throw";
    } catch (const mqtt::persistence_exception& e) {
        EXPECT_EQ(e.get_return_code(), -2);
        EXPECT_EQ(e.get_message(), "MQTTMemoryPersistance::get(): Key not found.");
    }
    try {
        store.remove("nope");
        FAIL() << "remove of a missing key must throw";
    } catch (const mqtt::persistence_exception& e) {
        EXPECT_EQ(e.get_return_code(), -2);
    }
}

// A broker's refusal is its answer as such (the server link tells a deleted
// device by "Not authorized"); where nothing answered, the reason names the
// address, without its password, what happened and what to check.
TEST(MqttClientWrapper, ConnectFailureCodesHaveTheirReasons)
{
    const std::string url = "tcp://user:pw@127.0.0.1:1884";
    const std::string prefix = "could not connect to tcp://user:****@127.0.0.1:1884 : ";
    const struct
    {
        int code;
        const char* libraryText;
        std::string reason;
    } rows[] = {
        {0, "", "Connection accepted"},
        {1, "", "Unacceptable protocol version"},
        {2, "", "Identifier rejected"},
        {3, "", "Service unavailable"},
        {4, "", "Bad user name or password"},
        {5, "", "Not authorized"},
        {7, "", "Unknown reason"},
        {-1, "TCP/TLS connect failure",
         prefix + "connection refused or host unreachable (check that a broker runs there and that the url's host and "
                  "port are right)"},
        {-1, "TCP connect timeout",
         prefix + "no answer within 5 s (check that the url's host and port name an MQTT broker that can be reached)"},
        {-1, "", prefix + "connection failed (check the url's scheme, host name and port)"},
        {-14, "MQTT error [-14]: Invalid protocol scheme",
         prefix + "MQTT error [-14]: Invalid protocol scheme (check the url's scheme, host name and port)"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(MQTTClient::errorReason(row.code, row.libraryText, url), row.reason) << row.code;
}

TEST(MqttClientWrapper, ActionsBeforeTheFirstConnectFailQuietly)
{
    CountingListener listener;
    {
        MQTTClient client(&listener);
        EXPECT_FALSE(client.isConnected());
        EXPECT_FALSE(client.publish("t", "p", 0, false));
        EXPECT_FALSE(client.subscribe("t", 0));
        EXPECT_FALSE(client.unsubscribe("t"));
        EXPECT_FALSE(client.disconnect(0));
        EXPECT_FALSE(client.wait(-1));
        EXPECT_FALSE(client.wait(0));
        EXPECT_FALSE(client.wait(100));
    }
    EXPECT_EQ(listener.calls, 0);
}

TEST(MqttClientWrapper, ReportsAConnectionOnceAndWaitsForCompletedActions)
{
    testsupport::Mosquitto broker;
    CountingListener listener;
    MQTTClient client(&listener);
    client.setUrl(broker.url());
    client.setClientId("kt-wrapper-" + std::to_string(::getpid()));
    EXPECT_TRUE(client.connect());
    ASSERT_TRUE(testsupport::waitFor([&]() { return listener.connects == 1; }));
    EXPECT_TRUE(client.isConnected());

    ASSERT_TRUE(client.subscribe("a/b", 1));
    EXPECT_TRUE(client.wait(-1));
    ASSERT_TRUE(testsupport::waitFor([&]() { return listener.subscribes == 1; }));
    EXPECT_TRUE(client.wait(0));
    EXPECT_TRUE(client.wait(100));
    // The library's own success report of the connect is not a second one.
    EXPECT_EQ(listener.connects, 1);
}

// Ends its subscription and publishes as each message comes, as the link
// drops: both are left queued on a link that is gone.
class LeavingListener : public CountingListener
{
public:
    MQTTClient* client = nullptr;
    bool unsubscribes = true;
    void onMessageReceived(const std::string& topic, const std::string&, int, bool) override
    {
        if (unsubscribes)
            client->unsubscribe(topic);
        client->publish("left/behind", "late", 1, false);
    }
};

// A broker that drops each link right after the message it sends: each
// connection starts afresh, whatever the one before left queued. Nothing
// of it is sent on the next link (a publish accepted before the drop
// included), and the library is never handed it back.
TEST(MqttClientWrapper, NothingLeftOnADroppedLinkReachesTheNext)
{
    for (const bool unsubscribes : {true, false}) {
        SCOPED_TRACE(unsubscribes ? "unsubscribe and publish left" : "publish left");
        testsupport::DroppingBroker broker("{}");
        LeavingListener listener;
        MQTTClient client(&listener);
        listener.client = &client;
        listener.unsubscribes = unsubscribes;
        client.setUrl("tcp://127.0.0.1:" + std::to_string(broker.port()));
        client.setClientId("kt-wrapper-drops-" + std::to_string(::getpid()));
        for (int link = 1; link <= 4; ++link) {
            const int disconnects = listener.disconnects;
            ASSERT_TRUE(client.connect());
            ASSERT_TRUE(testsupport::waitFor([&]() { return listener.connects == link; })) << link;
            ASSERT_TRUE(client.subscribe("gnss/time", 0));
            ASSERT_TRUE(testsupport::waitFor([&]() { return listener.disconnects > disconnects; })) << link;
        }
        for (const std::string& packets : broker.connections())
            EXPECT_EQ(packets, "CONNECT SUBSCRIBE");
    }
}

// Every refused publish is told, but a burst of them in few lines: the first
// at once, then one per interval with the count of those left out.
TEST(MqttClientWrapper, RefusedPublishesAreLoggedWithTheirReasonInFewLines)
{
    testsupport::Mosquitto broker;
    const std::string url = broker.url();
    const testsupport::ChildOutcome outcome = testsupport::runBounded([&]() {
        CountingListener listener;
        MQTTClient client(&listener);
        client.setUrl(url);
        client.setClientId("kt-refused-" + std::to_string(::getpid()));
        const auto first = std::chrono::steady_clock::now();
        if (client.publish("before/connect", "x", 0, false))
            return 2;
        client.connect();
        if (!testsupport::waitFor([&]() { return listener.connects == 1; }))
            return 3;
        client.disconnect(0);
        if (!testsupport::waitFor([&]() { return listener.disconnects == 1; }))
            return 4;
        // Refused by the library itself: it has no connection.
        for (int i = 0; i < 20; ++i)
            if (client.publish("after/close", "x", 1, false))
                return 5;
        std::this_thread::sleep_until(first + std::chrono::milliseconds(5200));
        if (client.publish("after/close", "x", 1, false))
            return 6;
        return 0;
    }, std::chrono::seconds(30), Log::Warning);
    ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << outcome.output;
    const std::vector<std::string> lines = linesWith(outcome.output, "refused");
    ASSERT_EQ(lines.size(), 2u) << outcome.output;
    EXPECT_NE(lines[0].find("[MQTTClient] WARN: Publish on before/connect refused : not connected"),
              std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[MQTTClient] WARN: Publish on after/close refused : MQTT error [-3]"),
              std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("(20 more refused since the last report)"), std::string::npos) << lines[1];
}

// With no thread to run it, a connect is refused on the spot: nothing is
// reported later and close() has no thread to wait for.
TEST(MqttClientWrapper, ConnectWithoutAThreadIsRefusedAndLeavesNothingToWaitFor)
{
    testsupport::Mosquitto broker;
    const std::string url = broker.url();
    const testsupport::ChildOutcome outcome = testsupport::runBounded([&]() {
        CountingListener listener;
        {
            testsupport::limitThreadStarts(0);
            MQTTClient client(&listener);
            client.setUrl(url);
            client.setClientId("kt-nothread-" + std::to_string(::getpid()));
            if (client.connect() || testsupport::refusedThreadStarts() != 1)
                return 2;
            const auto started = std::chrono::steady_clock::now();
            client.close();
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(2))
                return 3;
        }
        if (listener.calls != 0)
            return 4;

        testsupport::limitThreadStarts(-1);
        MQTTClient client(&listener);
        client.setUrl(url);
        client.setClientId("kt-thread-" + std::to_string(::getpid()));
        if (!client.connect() || !testsupport::waitFor([&]() { return listener.connects == 1; }))
            return 5;
        return 0;
    }, std::chrono::seconds(30));
    EXPECT_FALSE(outcome.timedOut) << outcome.output;
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << outcome.output;
    EXPECT_NE(outcome.output.find("[MQTTClient] ERROR: Could not start a thread to connect : "
                                  "thread start refused by the test"),
              std::string::npos)
        << outcome.output;
}

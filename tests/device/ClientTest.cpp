#include "device/Client.h"

#include "device/Data.h"
#include "device/Profile.h"
#include "mqtt/Client.h"
#include "mqtt/Message.h"

#include "Mosquitto.h"
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

using nlohmann::json;
using testsupport::Mosquitto;
using testsupport::waitFor;

namespace {

const char* const kRows = R"([
    ["telemetry", "temperature", "sensors/$deviceUuid/env", "temp"],
    ["client_attribute", "model", "sensors/$deviceUuid/env", "model"],
    ["shared_attribute", "setpoint", "hvac/$deviceUuid/config", "target/temp"],
    ["shared_attribute", "mode", "hvac/$deviceUuid/config", "mode"],
    ["rpc", "reboot", "apps/$params.app/cmd", ""],
    ["telemetry", "probe", "zz/probe", "n"],
    ["telemetry", "deep", "sensors/$deviceUuid/env", "temp/x"],
    ["telemetry", "unmatched", "ig/+/+", "v"]
])";

// What the broker subscribed for the device client and received from it, read
// from its log: the wire as it really was.
const char* const kSubscribed = R"([
    ["0", "apps/+/cmd/response/+"], ["0", "hvac/D/config"], ["0", "ig/+/+"], ["0", "sensors/D/env"], ["0", "zz/probe"]
])";

struct Published
{
    std::string topic;
    std::string payload;
};

using RpcAnswer = std::tuple<std::string, std::string, json>;

// The device client against a real broker, with a second MQTT client playing
// the on-device application. Everything the slots see is recorded under one
// lock for the test thread.
class DeviceClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        profile = std::make_shared<Device::Profile>(testsupport::tempPath("profile.json"), "D");
        profile->fromJson(json{{"data", rows()}});

        client = std::make_shared<Device::Client>();
        client->connected.connect([this]() { bump(connects); });
        client->disconnected.connect([this]() { bump(disconnects); });
        client->ignitionChanged.connect([this]() { bump(ignitionChanges); });
        client->dataChanged.connect([this](const json& update) {
            std::lock_guard<std::mutex> lock(mutex);
            updates.push_back(update);
        });
        client->rpcResponseReceived.connect(
            [this](const std::string& command, const std::string& id, const json& payload) {
                std::lock_guard<std::mutex> lock(mutex);
                answers.emplace_back(command, id, payload);
            });
        client->setProfile(profile);
        client->setBroker(broker.url());
        client->connect();

        // The application sees everything, its own probes included, and
        // subscribes again after each reconnection.
        app.setClientId("DeviceApp_" + Utils::getProcessId());
        app.setUrl(broker.url());
        app.connected.connect([this]() { app.subscribe("#"); });
        app.messageReceived.connect([this](const MQTT::Message& m) {
            std::lock_guard<std::mutex> lock(mutex);
            appReceived.push_back({m.topic(), m.payload()});
        });
        app.connect();

        ASSERT_TRUE(waitFor([this]() { return client->isConnected() && app.isConnected(); }));
        ready();
    }

    virtual json rows() const { return json::parse(kRows); }

    void TearDown() override
    {
        client.reset();
        app.disconnect();
    }

    void bump(int& counter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++counter;
    }

    int count(const int& counter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return counter;
    }

    std::vector<json> takeUpdates()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<json> result;
        result.swap(updates);
        return result;
    }

    std::vector<Published> appTopicsStartingWith(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Published> result;
        for (const Published& p : appReceived)
            if (p.topic.compare(0, prefix.size(), prefix) == 0)
                result.push_back(p);
        return result;
    }

    // Publishes a new probe value until the device client has mapped one and
    // the application has seen it: both sides' subscriptions are then active
    // and everything published before has been handled. The probe's updates
    // are removed from the record.
    bool sync()
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int n = ++probe;
            app.publish("zz/probe", json{{"n", n}});
            const json expected = {{"telemetry", {{"probe", n}}}};
            const bool seen = waitFor(
                [&]() {
                    std::lock_guard<std::mutex> lock(mutex);
                    bool mapped = false, echoed = false;
                    for (const json& u : updates)
                        mapped = mapped || u == expected;
                    for (const Published& p : appReceived)
                        echoed = echoed || (p.topic == "zz/probe" && json::parse(p.payload) == json{{"n", n}});
                    return mapped && echoed;
                },
                std::chrono::milliseconds(200));
            if (seen) {
                std::lock_guard<std::mutex> lock(mutex);
                std::vector<json> rest;
                for (const json& u : updates)
                    if (!u["telemetry"].contains("probe"))
                        rest.push_back(u);
                updates.swap(rest);
                return true;
            }
        }
        return false;
    }

    // The device client's id as the broker logged it at its connection: its
    // tag is random.
    std::string deviceId() const
    {
        const std::string log = broker.log();
        const std::string prefix = "DeviceClient_";
        const std::string::size_type at = log.find(prefix);
        return at == std::string::npos ? prefix : log.substr(at, prefix.size() + 16);
    }

    // [qos, topic] of every subscription the broker made for the device client.
    json brokerSubscriptions() const
    {
        const std::string marker = ": " + deviceId() + " ";
        json result = json::array();
        std::istringstream log(broker.log());
        for (std::string line; std::getline(log, line);) {
            const std::string::size_type at = line.find(marker);
            if (at == std::string::npos)
                continue;
            const std::string rest = line.substr(at + marker.size());
            const std::string::size_type blank = rest.find(' ');
            if (blank != std::string::npos && blank > 0 && rest.find_first_not_of("012") == blank)
                result.push_back({rest.substr(0, blank), rest.substr(blank + 1)});
        }
        std::sort(result.begin(), result.end());
        return result;
    }

    // The broker's line for a publish from the device client: QoS, retain
    // flag and size of the payload as it went out.
    bool brokerReceived(const std::string& topic, const json& payload) const
    {
        const std::string line = "Received PUBLISH from " + deviceId() + " (d0, q0, r0, m0, '"
            + topic + "', ... (" + std::to_string(payload.dump().size()) + " bytes))";
        return broker.log().find(line) != std::string::npos;
    }

    void ready()
    {
        ASSERT_TRUE(sync());
        takeUpdates();
    }

    // Declared first so that they outlive the clients whose slots fill them.
    std::mutex mutex;
    int connects = 0;
    int disconnects = 0;
    int ignitionChanges = 0;
    int probe = 0;
    std::vector<json> updates;
    std::vector<RpcAnswer> answers;
    std::vector<Published> appReceived;

    Mosquitto broker;
    std::shared_ptr<Device::Profile> profile;
    std::shared_ptr<Device::Client> client;
    MQTT::Client app;
};

} // namespace

TEST_F(DeviceClientTest, ApplicationDataChangesTheStoreOncePerChange)
{
    EXPECT_NE(broker.log().find("DeviceClient_"), std::string::npos);
    EXPECT_EQ(brokerSubscriptions(), json::parse(kSubscribed));

    const json payload = {{"temp", 21.5}, {"model", "X1"}};
    const json expected = {{"telemetry", {{"temperature", 21.5}}}, {"client_attribute", {{"model", "X1"}}}};
    app.publish("sensors/D/env", payload);
    ASSERT_TRUE(sync());
    EXPECT_EQ(takeUpdates(), std::vector<json>{expected});

    // The same again, and input that maps to nothing: no change at all.
    app.publish("sensors/D/env", payload);
    app.publish("sensors/D/env", std::string("not json {"));
    app.publish("sensors/E/env", payload);
    ASSERT_TRUE(sync());
    EXPECT_TRUE(takeUpdates().empty());

    app.publish("sensors/D/env", json{{"temp", 22}, {"model", "X1"}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(takeUpdates(), (std::vector<json>{{{"telemetry", {{"temperature", 22}}},
                                                 {"client_attribute", {{"model", "X1"}}}}}));
    json stored = client->data()->get();
    EXPECT_EQ(stored["telemetry"]["temperature"], 22);
    EXPECT_EQ(stored["client_attribute"]["model"], "X1");
    // The row whose path runs into the number was skipped inside the device
    // client: nothing reached the MQTT client, which would have answered on "error".
    EXPECT_FALSE(stored["telemetry"].contains("deep"));
    EXPECT_TRUE(appTopicsStartingWith("error").empty());
}

TEST_F(DeviceClientTest, IgnitionFollowsTheFirstIgnitionMember)
{
    struct Step
    {
        const char* topic;
        const char* payload;
        bool ignition;
        int changes;   // emissions of ignitionChanged so far
    };
    const Step steps[] = {
        {"sensors/D/env", R"({"ignition":true})", true, 0},
        {"sensors/D/env", R"({"ignition":false})", false, 1},
        {"sensors/D/env", R"({"ignition":1})", true, 2},
        {"sensors/D/env", R"({"ignition":"on"})", false, 3},
        {"sensors/D/env", R"({"engine_ignition":true,"ignition":false})", true, 4},
        {"sensors/D/env", R"({"status":{"ignition":false}})", true, 4},
        {"sensors/D/env", R"([{"ignition":false}])", true, 4},
        {"sensors/D/env", R"(ignition false)", true, 4},
        // Subscribed, but no row maps it (only the first "+" is a wildcard):
        // the store stays, the ignition test still runs.
        {"ig/a/b", R"({"ignition":false,"v":1})", false, 5},
    };
    EXPECT_TRUE(client->ignition());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.payload);
        takeUpdates();
        app.publish(step.topic, std::string(step.payload));
        ASSERT_TRUE(sync());
        EXPECT_EQ(client->ignition(), step.ignition);
        EXPECT_EQ(count(ignitionChanges), step.changes);
        if (std::string(step.topic) == "ig/a/b") {
            EXPECT_TRUE(takeUpdates().empty());
        }
    }
}

TEST_F(DeviceClientTest, SharedAttributesAreWrittenOnTheSetTopic)
{
    client->sendAttributes(json{{"setpoint", 22}, {"mode", 1}, {"other", 5}});
    client->sendAttributes(json{{"nobody", 1}});
    ASSERT_TRUE(waitFor([this]() { return !appTopicsStartingWith("hvac/").empty(); }));
    ASSERT_TRUE(sync());
    const std::vector<Published> writes = appTopicsStartingWith("hvac/");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].topic, "hvac/D/config/set");
    EXPECT_EQ(json::parse(writes[0].payload), json::parse(R"({"mode":1,"target":{"temp":22}})"));
    EXPECT_TRUE(brokerReceived("hvac/D/config/set", json::parse(R"({"mode":1,"target":{"temp":22}})")));
}

TEST_F(DeviceClientTest, RpcRequestGoesOutAndTheAnswerComesBack)
{
    const json params = {{"app", 7}, {"delay", 5}};
    client->sendRpcRequest("reboot", "12", params);
    client->sendRpcRequest("unknown", "13", params);
    ASSERT_TRUE(waitFor([this]() { return !appTopicsStartingWith("apps/").empty(); }));
    ASSERT_TRUE(sync());
    const std::vector<Published> requests = appTopicsStartingWith("apps/");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].topic, "apps/7/cmd/request/12");
    EXPECT_EQ(json::parse(requests[0].payload), params);
    EXPECT_TRUE(brokerReceived("apps/7/cmd/request/12", params));

    app.publish("apps/7/cmd/response/12", json{{"ok", true}});
    app.publish("apps/7/cmd/response/12", std::string("done, not JSON"));
    ASSERT_TRUE(waitFor([this]() {
        std::lock_guard<std::mutex> lock(mutex);
        return answers.size() >= 2;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(answers[0], RpcAnswer("apps/7/cmd", "12", json{{"ok", true}}));
    EXPECT_EQ(answers[1], RpcAnswer("apps/7/cmd", "12", json()));
    // Answers never reach the data store.
    EXPECT_TRUE(updates.empty());
}

TEST_F(DeviceClientTest, ReconnectsAfterBrokerRestartAndMapsAgain)
{
    ASSERT_EQ(count(connects), 1);
    const size_t logBefore = broker.log().size();
    broker.restart();
    ASSERT_TRUE(waitFor([this]() { return count(disconnects) >= 1; }));
    EXPECT_FALSE(client->isConnected());
    ASSERT_TRUE(waitFor([this]() { return count(connects) >= 2 && app.isConnected(); },
                        std::chrono::seconds(20)));
    EXPECT_TRUE(client->isConnected());
    // Subscribed again on the new connection.
    EXPECT_TRUE(waitFor([&]() { return broker.log().find("sensors/D/env", logBefore) != std::string::npos; }));

    ready();
    app.publish("sensors/D/env", json{{"temp", 30}, {"model", "X2"}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(takeUpdates(), (std::vector<json>{{{"telemetry", {{"temperature", 30}}},
                                                 {"client_attribute", {{"model", "X2"}}}}}));
}

namespace {

// Rows whose topics are no valid subscription filter: the broker would drop
// the connection at the first of them, at every reconnection.
class DeviceClientBadRowsTest : public DeviceClientTest
{
protected:
    json rows() const override
    {
        json result = json::parse(kRows);
        for (const char* topic : {"app/x$id/state", "a/b#", "", "x/#/y"})
            result.push_back({"telemetry", "bad", topic, "v"});
        result.push_back({"rpc", "badrpc", "cmd/#", ""});
        return result;
    }
};

} // namespace

TEST_F(DeviceClientBadRowsTest, InvalidFiltersAreLeftOutAndTheLinkStaysUp)
{
    // SetUp's sync() already needed the valid subscriptions on a live link.
    EXPECT_EQ(brokerSubscriptions(), json::parse(kSubscribed));
    EXPECT_EQ(broker.log().find("Invalid subscription"), std::string::npos);
    EXPECT_EQ(count(disconnects), 0);
    EXPECT_TRUE(client->isConnected());
}

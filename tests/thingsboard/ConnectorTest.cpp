#include "thingsboard/Connector.h"

#include "Date.h"
#include "Log.h"
#include "SignalRecorder.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <stdexcept>

using Thingsboard::Connector;
using json = nlohmann::json;
using namespace testsupport;

namespace {

using Publish = std::tuple<std::string, int, std::string>;

Thingsboard::Statistics::Entry_ today(Connector& connector)
{
    return connector.stats().day(Date::currentDate());
}

// Bytes the stand-in pushed to the device so far.
uint64_t sentBytes(ThingsboardStandIn& server)
{
    uint64_t sum = 0;
    for (const auto& e : server.events("sent"))
        sum += e["length"].get<uint64_t>();
    return sum;
}

// A connector linked to the stand-in with a known token.
struct Linked
{
    Linked()
        : server({"tok-1"})
        , connector(new Connector)
        , connected(connector->connected)
        , disconnected(connector->disconnected)
    {
        connector->setUrl(server.url());
        connector->setToken("tok-1");
        connector->connect();
        if (!connected.waitForCount(1) || !waitFor([this] { return subscriptions(server).size() == 4; }))
            throw std::runtime_error("the connector did not connect");
    }

    ThingsboardStandIn server;
    std::unique_ptr<Connector> connector;
    SignalRecorder<> connected;
    SignalRecorder<> disconnected;
};

} // namespace

TEST(ConnectorRequestId, CountsFromOneAndWrapsPastIntMax)
{
    const std::pair<int, int> cases[] = {{0, 1}, {1, 2}, {41, 42}, {INT_MAX - 1, INT_MAX}, {INT_MAX, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(Connector::nextRequestId(c.first), c.second) << c.first;
}

TEST(Connector, ConnectsWithTokenSubscribesAndPublishesExactWire)
{
    Linked link;
    ThingsboardStandIn& server = link.server;
    Connector& connector = *link.connector;
    EXPECT_TRUE(connector.isConnected());

    auto connects = server.events("connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["username"], "tok-1");
    EXPECT_EQ(subscriptions(server), linkSubscriptions());

    connector.requestAttributes({});
    connector.requestAttributes({"a", "b"});
    connector.sendRpcRequest("getTime", json());
    connector.sendFirmwareChunkRequest(7, 3, 524288);
    connector.sendSoftwareChunkRequest(8, 0, 1024);
    for (const json& empty : {json(), json::object(), json::array()})
        connector.sendTelemetry(empty);
    connector.sendTelemetry("");
    connector.sendTelemetry({{"t", 1.5}, {"a", "x"}});
    connector.sendAttributes({{"b", true}});
    connector.sendRpcResponse("42", {{"x", 1}});

    const std::vector<Publish> expected = {
        {"v1/devices/me/attributes/request/1", 0, "{}"},
        {"v1/devices/me/attributes/request/2", 0, R"({"sharedKeys":"a,b"})"},
        {"v1/devices/me/rpc/request/3", 0, R"({"method":"getTime","params":null})"},
        {"v2/fw/request/7/chunk/3", 1, "524288"},
        {"v2/sw/request/8/chunk/0", 1, "1024"},
        {"v1/devices/me/telemetry", 0, R"("")"},
        {"v1/devices/me/telemetry", 0, R"({"a":"x","t":1.5})"},
        {"v1/devices/me/attributes", 0, R"({"b":true})"},
        {"v1/devices/me/rpc/response/42", 0, R"({"x":1})"},
    };
    ASSERT_TRUE(server.waitForPublish("v1/devices/me/rpc/response/42"));
    EXPECT_EQ(publishes(server), expected);

    uint64_t tx = 0;
    for (const auto& p : expected)
        tx += std::get<2>(p).size();
    EXPECT_EQ(today(connector).txBytes, tx);
}

TEST(Connector, DispatchesReceivedMessagesAndCountsEveryByte)
{
    Linked link;
    ThingsboardStandIn& server = link.server;
    Connector& connector = *link.connector;

    SignalRecorder<const json&> attributes(connector.attributesReceived);
    SignalRecorder<const std::string&, const std::string&, const json&> requests(connector.rpcRequestReceived);
    SignalRecorder<const std::string&, const std::string&, const json&> answers(connector.rpcResponseReceived);
    SignalRecorder<const std::string&> fwChunks(connector.fwChunkReceived);
    SignalRecorder<const std::string&> fwErrors(connector.fwErrorReceived);
    SignalRecorder<const std::string&> swChunks(connector.swChunkReceived);
    SignalRecorder<const std::string&> swErrors(connector.swErrorReceived);

    const std::string binary("\x00\xff\x01 chunk", 9);
    server.push("v1/devices/me/attributes", R"({"k":1})");
    server.push("v1/devices/me/attributes", "not json");
    server.push("v1/devices/me/attributes/response/9", R"({"client":{"a":1},"shared":{"b":2}})");
    server.push("v1/devices/me/attributes/response/10", R"({"client":{"a":1}})");
    server.push("v1/devices/me/rpc/request/42", R"({"method":"x"})");
    server.push("v1/devices/me/rpc/request/43", "{broken");
    server.push("v1/devices/me/rpc/request/44", R"({"method":7,"params":{}})");
    server.push("v1/devices/me/rpc/response/5", R"({"method":"getTime","params":{"time":12}})");
    server.push("v1/devices/me/rpc/other", R"({"method":"y"})");
    server.push("v2/fw/error/v2/fw/response", "both words");
    server.push("v2/fw/response/1/chunk/0", binary);
    server.push("v2/sw/error", "sw failed");
    server.push("v2/sw/response/2/chunk/4", "");
    server.push("some/other/topic", "ignored");
    // Last, so that once it is seen every message before it was handled.
    server.push("v2/fw/error", "end");

    ASSERT_TRUE(fwErrors.waitForCount(2));
    using Rpc = std::tuple<std::string, std::string, json>;
    EXPECT_EQ(attributes.calls(),
              (std::vector<std::tuple<json>>{{json{{"k", 1}}}, {json()}, {json{{"b", 2}}}}));
    EXPECT_EQ(requests.calls(), (std::vector<Rpc>{{"x", "42", json()}}));
    EXPECT_EQ(answers.calls(), (std::vector<Rpc>{{"getTime", "5", json{{"time", 12}}}}));
    EXPECT_EQ(fwErrors.calls(), (std::vector<std::tuple<std::string>>{{"both words"}, {"end"}}));
    EXPECT_EQ(fwChunks.calls(), (std::vector<std::tuple<std::string>>{{binary}}));
    EXPECT_EQ(swErrors.calls(), (std::vector<std::tuple<std::string>>{{"sw failed"}}));
    EXPECT_EQ(swChunks.calls(), (std::vector<std::tuple<std::string>>{{""}}));

    // Nothing went back on the wire for the bad RPC requests.
    EXPECT_TRUE(publishes(server).empty());
    const uint64_t rx = sentBytes(server);
    EXPECT_EQ(today(connector).rxBytes, rx);

    connector.sendTelemetry({{"n", 1}});
    ASSERT_TRUE(server.waitForPublish("v1/devices/me/telemetry"));
    // The usage file is written when the connector goes.
    link.connector.reset();
    const json file = json::parse(readFile(Thingsboard::Statistics::defaultPath()));
    const json& day = file.at(Date::currentDate().toString("%Y-%m-%d"));
    EXPECT_EQ(day["rxBytes"], rx);
    EXPECT_EQ(day["txBytes"], std::string(R"({"n":1})").size());
}

TEST(Connector, ExceptionsOfRpcHandlersStayInTheConnector)
{
    Linked link;
    ThingsboardStandIn& server = link.server;
    Connector& connector = *link.connector;
    int calls = 0;
    connector.rpcRequestReceived.connect([&calls](const std::string& method, const std::string&, const json&) {
        ++calls;
        if (method == "throwStd")
            throw std::runtime_error("handler failed");
        if (method == "throwOther")
            throw 42;
    });
    connector.rpcResponseReceived.connect([](const std::string&, const std::string&, const json&) {
        throw std::logic_error("answer handler failed");
    });
    SignalRecorder<const std::string&> fwErrors(connector.fwErrorReceived);
    // Log lines are mirrored on standard error, where the test reads them.
    Log::open("kelmon-test", true, false);
    Log::setLevel(Log::Error);
    ::testing::internal::CaptureStderr();

    server.push("v1/devices/me/rpc/request/1", R"({"method":"throwStd"})");
    server.push("v1/devices/me/rpc/request/2", R"({"method":"throwOther"})");
    server.push("v1/devices/me/rpc/response/3", R"({"method":"getTime","params":{"time":1}})");
    server.push("v1/devices/me/rpc/request/4", R"({"method":"fine"})");
    server.push("v1/devices/me/rpc/request/5", R"({"params":{}})");
    server.push("v2/fw/error", "end");

    const bool ended = fwErrors.waitForCount(1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(connector.isConnected());
    // The MQTT layer would have answered an escaped exception on the wire.
    EXPECT_TRUE(publishes(server).empty());
    for (const char* line : {"[Thingsboard::Connector] ERROR: Could not process RPC request : handler failed\n",
                             "[Thingsboard::Connector] ERROR: Could not process RPC request : unknown exception\n",
                             "[Thingsboard::Connector] ERROR: Could not process RPC response : answer handler failed\n",
                             "[Thingsboard::Connector] ERROR: Could not process RPC request : [json.exception."})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("[MQTT] ERROR"), std::string::npos) << log;
}

TEST(Connector, ReconnectsAfterDropAndCountsOnlyAcceptedPublishes)
{
    Linked link;
    ThingsboardStandIn& server = link.server;
    Connector& connector = *link.connector;

    ASSERT_EQ(server.drop(), 1);
    ASSERT_TRUE(link.disconnected.waitForCount(1));
    EXPECT_FALSE(connector.isConnected());
    // Counted once the signal's slots have run.
    EXPECT_TRUE(waitFor([&] { return today(connector).disconnections == 1u; }));

    // Refused by the MQTT layer while the link is down: nothing is sent, so
    // nothing may be counted.
    const uint64_t before = today(connector).txBytes;
    connector.sendTelemetry({{"lost", 1}});
    connector.requestAttributes({"a"});
    EXPECT_EQ(today(connector).txBytes, before);

    ASSERT_TRUE(link.connected.waitForCount(2, std::chrono::seconds(12)));
    EXPECT_TRUE(connector.isConnected());
    std::vector<std::pair<std::string, int>> twice = linkSubscriptions();
    twice.insert(twice.end(), linkSubscriptions().begin(), linkSubscriptions().end());
    EXPECT_TRUE(waitFor([&] { return subscriptions(server) == twice; }));
    EXPECT_TRUE(publishes(server).empty());

    // The link comes back through the MQTT layer's own delay (5 s plus a
    // random part, which spreads a fleet's reconnections), at the protocol
    // level it had, not through a quick retry of the library at MQTT 3.1.
    auto connects = server.events("connect");
    auto closes = server.events("closed");
    ASSERT_EQ(connects.size(), 2u);
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(connects[1]["level"], 4);
    EXPECT_GE(connects[1]["mono"].get<double>() - closes[0]["mono"].get<double>(), 4.5);
}

TEST(Connector, RefusedTokenFailsAndMissingSettingsDoNothing)
{
    ThingsboardStandIn server({"tok-1"});
    Connector connector;
    SignalRecorder<const std::string&> failed(connector.connectFailed);
    SignalRecorder<> connected(connector.connected);

    connector.connect();
    connector.setToken("tok-1");
    connector.connect();
    connector.setUrl(server.url());
    connector.setToken("");
    connector.connect();
    EXPECT_TRUE(server.events("connect").empty());
    EXPECT_EQ(failed.count(), 0u);

    connector.setToken("stranger");
    connector.connect();
    ASSERT_TRUE(failed.waitForCount(1));
    EXPECT_EQ(std::get<0>(failed.calls()[0]), "Not authorized");
    EXPECT_FALSE(connector.isConnected());
    EXPECT_EQ(connected.count(), 0u);
    EXPECT_TRUE(waitFor([&] { return today(connector).failedConnect >= 1u; }));
    connector.disconnect();
}

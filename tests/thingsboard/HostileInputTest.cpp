#include "thingsboard/Connector.h"
#include "thingsboard/ProvisionClient.h"

#include "BoundedChild.h"
#include "HostileJson.h"
#include "Log.h"
#include "SignalRecorder.h"
#include "ThingsboardStandIn.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using Thingsboard::Connector;
using Thingsboard::ProvisionClient;
using json = nlohmann::json;
using namespace testsupport;

// What a hostile server sends reaches the connector and the provisioning
// client through the MQTT library, as in the field: each case runs in a child
// with its own stand-in, so a crash or a runaway allocation shows as the
// child's end instead of ending the test.
namespace {

const std::string kDeep40k = nestedArrays(20000);
const std::string kDeep160k = nestedArrays(80000);
// About 400 KB within the depth limit; pretty-printed, some 200 MB.
const std::string kWide = wideNested(250, 800);

// The whole output of a child stays small when every line of outside text
// is cut.
const size_t kMaxOutput = 64 * 1024;

// A child that hangs is ended at the wall limit, which leaves room for a busy
// machine; one that computes without end, as soon as it has spent more CPU
// time than any case allows.
const std::chrono::seconds kWallLimit(150);
const std::chrono::seconds kCpuLimit(30);
// The child's own waits for work it handed on: a busy machine stretches
// them as it stretches everything, so they end only shortly before the wall
// limit; the CPU limit is what catches a runaway.
const std::chrono::seconds kChildWait(130);

// Pushes payload on topic to a connector linked to the stand-in, then a
// marker; once the marker arrives the payload was handled. Exits with 0 when
// the RPC request reached the connector's signal with exactly the expected
// params (compact text), or did not reach it when none are expected.
int feedConnector(const std::string& topic, const std::string& payload, const std::string& params)
{
    ThingsboardStandIn server({"tok-1"});
    Connector connector;
    SignalRecorder<> connected(connector.connected);
    // The compact text of the params, not a copy: the child's peak memory
    // is the code's, not the test's.
    std::mutex mutex;
    std::vector<std::string> requests;
    connector.rpcRequestReceived.connect(
        [&](const std::string& method, const std::string& id, const json& value) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(method + " " + id + " " + value.dump());
        });
    SignalRecorder<const std::string&> marker(connector.fwErrorReceived);
    connector.setUrl(server.url());
    connector.setToken("tok-1");
    connector.connect();
    if (!connected.waitForCount(1))
        return 2;
    server.push(topic, payload);
    server.push("v2/fw/error", "end");
    if (!marker.waitForCount(1, kChildWait))
        return 3;
    std::lock_guard<std::mutex> lock(mutex);
    if (params.empty())
        return requests.empty() ? 0 : 4;
    return requests == std::vector<std::string>{"m 7 " + params} ? 0 : 5;
}

// The stand-in answers the provisioning request with payload; exits with 0
// when the client reported a failure and no token.
int feedProvisioning(const std::string& payload)
{
    ThingsboardStandIn server;
    server.setProvisionAnswer({{"mode", "raw"}, {"payload", payload}});
    ProvisionClient client(server.url());
    SignalRecorder<const std::string&, const std::string&> finished(client.finished);
    client.provision("s", "k", "dev-1");
    if (!finished.waitForCount(1, kChildWait))
        return 2;
    const auto result = finished.calls()[0];
    return std::get<0>(result).empty() && !std::get<1>(result).empty() && client.token().empty() ? 0 : 3;
}

} // namespace

TEST(HostileServer, RpcMessagesCostBoundedTimeAndMemory)
{
    struct Case
    {
        const char* what;
        std::string topic;
        std::string payload;
        int logLevel;
        Bounds bounds;
        std::string logLine;
        std::string params;   // compact text that must reach rpcRequestReceived; empty: nothing may
    };
    const std::string refused = "[Thingsboard::Connector] ERROR: Could not process RPC ";
    const Case cases[] = {
        {"40 KB nested request", "v1/devices/me/rpc/request/7",
         R"({"method":"m","params":)" + kDeep40k + "}", Log::Error, {20, 100},
         refused + "request : the payload is no JSON object", ""},
        {"160 KB nested request", "v1/devices/me/rpc/request/7",
         R"({"method":"m","params":)" + kDeep160k + "}", Log::Error, {20, 300},
         refused + "request : the payload is no JSON object", ""},
        {"160 KB nested response", "v1/devices/me/rpc/response/7",
         R"({"method":"m","params":)" + kDeep160k + "}", Log::Error, {20, 300},
         refused + "response : the payload is no JSON object", ""},
        // Nothing is dumped for a line that is not written.
        {"wide params at error level", "v1/devices/me/rpc/request/7",
         R"({"method":"m","params":)" + kWide + "}", Log::Error, {20, 100}, "", kWide},
        {"wide params at debug level", "v1/devices/me/rpc/request/7",
         R"({"method":"m","params":)" + kWide + "}", Log::Debug, {20, 300},
         "Received from Server -> Device RPC request : method=m, id=7, params=[[[[", kWide},
        {"ordinary request", "v1/devices/me/rpc/request/7", R"({"method":"m","params":{"a":[1,"x"]}})",
         Log::Error, {20, 100}, "", R"({"a":[1,"x"]})"},
    };
    for (const Case& c : cases) {
        const ChildOutcome outcome = runBounded(
            [&c] { return feedConnector(c.topic, c.payload, c.params); }, kWallLimit, c.logLevel, kCpuLimit);
        expectBounded(outcome, c.bounds, c.logLine, c.what);
        EXPECT_LT(outcome.output.size(), kMaxOutput) << c.what;
    }
}

TEST(HostileServer, ProvisioningAnswersCostBoundedTimeAndMemory)
{
    struct Case
    {
        const char* what;
        std::string payload;
        int logLevel;
        Bounds bounds;
        std::string logLine;
    };
    const std::string failed = "[Thingsboard::ProvisionClient] ERROR: Provisioning failed : ";
    const Case cases[] = {
        {"160 KB nested answer", R"({"status":"SUCCESS","x":)" + kDeep160k + "}", Log::Error, {20, 300},
         failed + "[json.exception.type_error.304]"},
        // The answer is logged at info level: cut, and without a pretty dump.
        {"wide answer at info level", R"({"status":"NOPE","errorMsg":"refused","x":)" + kWide + "}", Log::Info,
         {20, 300}, failed + "(NOPE) refused"},
    };
    for (const Case& c : cases) {
        const ChildOutcome outcome =
            runBounded([&c] { return feedProvisioning(c.payload); }, kWallLimit, c.logLevel, kCpuLimit);
        expectBounded(outcome, c.bounds, c.logLine, c.what);
        EXPECT_LT(outcome.output.size(), kMaxOutput) << c.what;
    }
}

#include "device/Client.h"

#include "device/Profile.h"
#include "mqtt/Client.h"

#include "BoundedChild.h"
#include "HostileJson.h"
#include "Log.h"
#include "Mosquitto.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>
#include <mutex>
#include <string>
#include <vector>

using nlohmann::json;
using namespace testsupport;

// What a hostile application publishes on the device broker, and what the
// device client relays to it, through the real client and a real broker;
// each case runs in a child with its own broker, so a crash or a runaway
// allocation shows as the child's end instead of ending the test.
namespace {

const char* const kRows = R"([
    ["telemetry", "temperature", "sensors/$deviceUuid/env", "temp"],
    ["rpc", "reboot", "apps/$params.app/cmd", ""],
    ["telemetry", "probe", "zz/probe", "n"]
])";

// About 400 KB within the depth limit; pretty-printed, some 200 MB.
const std::string kWide = wideNested(250, 800);

const size_t kMaxOutput = 64 * 1024;

// A child that hangs is ended at the wall limit, which leaves room for a busy
// machine; one that computes without end, as soon as it has spent more CPU
// time than any case allows.
const std::chrono::seconds kWallLimit(150);
const std::chrono::seconds kCpuLimit(30);

// The device client linked to its own broker, and a second client as the
// application. What the client's slots see is recorded under one lock.
class DeviceLink
{
public:
    DeviceLink()
    {
        profile = std::make_shared<Device::Profile>(tempPath("profile.json"), "D");
        profile->fromJson(json{{"data", json::parse(kRows)}});
        client = std::make_shared<Device::Client>();
        client->dataChanged.connect([this](const json& update) {
            std::lock_guard<std::mutex> lock(mutex);
            if (update.contains("telemetry") && update["telemetry"].contains("probe"))
                probed = update["telemetry"]["probe"].get<int>();
        });
        client->rpcResponseReceived.connect([this](const std::string&, const std::string& id, const json& payload) {
            std::lock_guard<std::mutex> lock(mutex);
            answers.push_back(id + " " + payload.dump());
        });
        client->setProfile(profile);
        client->setBroker(broker.url());
        client->connect();
        app.setClientId("HostileApp_" + std::to_string(::getpid()));
        app.setUrl(broker.url());
        app.connect();
    }

    ~DeviceLink()
    {
        client.reset();
        app.disconnect();
    }

    // Publishes new probe values until the client mapped one: its
    // subscriptions are then active and whatever the application published
    // before has been handled.
    bool sync()
    {
        if (!waitFor([this] { return client->isConnected() && app.isConnected(); }))
            return false;
        // Attempts until shortly before the child's wall limit (a busy
        // machine stretches the handling of what came before): each waits
        // only a moment for its value.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(130);
        while (std::chrono::steady_clock::now() < giveUp) {
            const int n = ++probe;
            app.publish("zz/probe", json{{"n", n}});
            if (waitFor(
                    [this, n] {
                        std::lock_guard<std::mutex> lock(mutex);
                        return probed == n;
                    },
                    std::chrono::milliseconds(200)))
                return true;
        }
        return false;
    }

    std::vector<std::string> takeAnswers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return answers;
    }

    // Declared first so that they outlive the clients whose slots fill them.
    std::mutex mutex;
    int probe = 0;
    int probed = 0;
    std::vector<std::string> answers;

    Mosquitto broker;
    std::shared_ptr<Device::Profile> profile;
    std::shared_ptr<Device::Client> client;
    MQTT::Client app;
};

// The application publishes payload on topic; exits with 0 when the client
// handled it and relayed exactly `answers` (id and compact payload).
int feedMessage(const std::string& topic, const std::string& payload, const std::vector<std::string>& answers)
{
    DeviceLink link;
    if (!link.sync())
        return 2;
    link.app.publish(topic, payload);
    if (!link.sync())
        return 3;
    return link.takeAnswers() == answers ? 0 : 4;
}

// The server's RPC request relayed to the application, params nested wide.
int relayRpc()
{
    DeviceLink link;
    if (!link.sync())
        return 2;
    json params = json::object();
    params["app"] = "x";
    params["blob"] = json::parse(kWide);
    link.client->sendRpcRequest("reboot", "7", params);
    return 0;
}

} // namespace

TEST(HostileApplication, MessagesCostBoundedTimeAndMemory)
{
    struct Case
    {
        const char* what;
        std::string topic;
        std::string payload;
        std::vector<std::string> answers;
        std::string logLine;
    };
    const std::string skipped = "[Device::Client] WARN: Payload is not JSON, message skipped : sensors/D/env";
    const Case cases[] = {
        {"40 KB nested data", "sensors/D/env", nestedArrays(20000), {}, skipped},
        {"160 KB nested data", "sensors/D/env", nestedArrays(80000), {}, skipped},
        // An answer is relayed whatever it holds: the server's call waits for it.
        {"160 KB nested RPC answer", "apps/x/cmd/response/7", R"({"ok":)" + nestedArrays(80000) + "}",
         {"7 null"}, "[Device::Client] WARN: RPC response payload is not JSON, relayed as null"},
    };
    for (const Case& c : cases) {
        const ChildOutcome outcome = runBounded([&c] { return feedMessage(c.topic, c.payload, c.answers); },
                                                kWallLimit, Log::Warning, kCpuLimit);
        expectBounded(outcome, {20, 300}, c.logLine, c.what);
        EXPECT_LT(outcome.output.size(), kMaxOutput) << c.what;
    }
}

TEST(HostileApplication, RelayedRpcRequestIsDumpedOnlyWhenLogged)
{
    struct Case
    {
        int logLevel;
        Bounds bounds;
        std::string logLine;
    };
    const Case cases[] = {
        // The child's own copies of the params take some 50 MiB; a pretty dump
        // would take hundreds more.
        {Log::Error, {20, 150}, ""},
        {Log::Info, {20, 300}, "/cmd/request/7 {\"app\":\"x\",\"blob\":[[[["},
    };
    for (const Case& c : cases) {
        const std::string what = "log level " + std::to_string(c.logLevel);
        const ChildOutcome outcome = runBounded(relayRpc, kWallLimit, c.logLevel, kCpuLimit);
        expectBounded(outcome, c.bounds, c.logLine, what);
        EXPECT_LT(outcome.output.size(), kMaxOutput) << what;
    }
}

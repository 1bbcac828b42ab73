#include "thingsboard/Client.h"

#include "SignalRecorder.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

using Thingsboard::Client;
using json = nlohmann::json;
using namespace testsupport;

namespace {

const char TokenFile[] = ".token-dev-1-127.0.0.1";

std::unique_ptr<Client> makeClient(ThingsboardStandIn& server, const std::string& name = "dev-1")
{
    auto client = std::make_unique<Client>();
    client->setUrl(server.url());
    client->setName(name);
    client->setProfile("the-key", "the-secret");
    return client;
}

// Sends a server RPC request and returns the device's answer.
json rpc(ThingsboardStandIn& server, int id, const std::string& method, const json& params = json())
{
    const std::string topic = "v1/devices/me/rpc/response/" + std::to_string(id);
    const long long after = server.trace().empty() ? 0 : server.trace().back()["seq"].get<long long>();
    server.push("v1/devices/me/rpc/request/" + std::to_string(id),
                json{{"method", method}, {"params", params}}.dump());
    auto answer = server.waitForPublish(topic, std::chrono::seconds(5), after);
    if (!answer)
        return json("no answer");
    EXPECT_EQ((*answer)["qos"], 0);
    return json::parse((*answer)["payload"].get<std::string>());
}

std::vector<std::string> tokenFilesIn(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, 6, ".token") == 0)
            found.push_back(name);
    }
    return found;
}

double gapSeconds(const json& earlier, const json& later)
{
    return later["mono"].get<double>() - earlier["mono"].get<double>();
}

// Connects with the user name.
std::vector<json> deviceConnects(ThingsboardStandIn& server, const std::string& username)
{
    std::vector<json> out;
    for (const auto& e : server.events("connect"))
        if (e["username"] == username)
            out.push_back(e);
    return out;
}

// The last subscription of each connection: the link counts as up from there.
std::vector<json> lastSubscriptions(ThingsboardStandIn& server)
{
    std::vector<json> out;
    for (const auto& e : server.events("subscribe"))
        if (e["topics"][0]["topic"] == "v2/fw/error")
            out.push_back(e);
    return out;
}

} // namespace

TEST(ClientTokenFile, NameIsRefusedUnlessPlain)
{
    const std::string url = "tcp://127.0.0.1:1883";
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"dev-1", url}, ".token-dev-1-127.0.0.1"},
        {{"3f2a_b.c:d", "ssl://tb.example.com:8883"}, ".token-3f2a_b.c:d-tb.example.com"},
        {{"dev-1", "tb.example.com:1883"}, ".token-dev-1-tb.example.com"},
        {{"../evil", url}, ""},
        {{"a/b", url}, ""},
        {{"a..b", url}, ""},
        {{".hidden", url}, ""},
        {{"-x", url}, ""},
        {{"a b", url}, ""},
        {{"", url}, ""},
        {{"dev-1", "tcp://:1883"}, ""},
        {{std::string(101, 'a'), url}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Client::tokenFileName(c.first.first, c.first.second), c.second) << c.first.first;
}

TEST(Client, ProvisionsSavesTokenAndFindsItAgainAfterRemoteCd)
{
    ThingsboardStandIn server;
    server.setProvisionAnswer({{"mode", "success"}, {"token", "tok-new"}, {"key", "the-key"},
                               {"secret", "the-secret"}});
    auto client = makeClient(server);
    SignalRecorder<> connected(client->connected);
    client->connect();

    EXPECT_EQ(readFile(TokenFile), "tok-new");
    // Written whole through a temporary file, which is gone.
    EXPECT_EQ(tokenFilesIn(tempDir()), std::vector<std::string>{TokenFile});
    ASSERT_TRUE(connected.waitForCount(1));
    EXPECT_TRUE(client->isConnected());
    auto connects = server.events("connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0]["username"], "provision");
    EXPECT_EQ(connects[1]["username"], "tok-new");
    EXPECT_EQ(connects[1]["code"], 0);
    // Already connected: nothing happens.
    client->connect();

    // The terminal's "cd" moves its own folder, never the process's.
    EXPECT_EQ(rpc(server, 1, "sendCommand", {{"command", "cd /tmp"}}),
              (json{{"error", ""}, {"ok", true}, {"qos", 0}}));
    EXPECT_EQ(rpc(server, 2, "getTermInfo")["cwd"], "/tmp");
    EXPECT_EQ(Utils::getCurrPath(), Utils::realPath(tempDir()));
    EXPECT_EQ(server.events("connect").size(), 2u);

    client.reset();
    server.setProvisionFailure("must not be asked again");
    client = makeClient(server);
    SignalRecorder<> reconnected(client->connected);
    client->connect();
    ASSERT_TRUE(reconnected.waitForCount(1));
    EXPECT_EQ(deviceConnects(server, "tok-new").size(), 2u);
    EXPECT_EQ(publishes(server, "/provision/request").size(), 1u);
}

TEST(Client, RefusedProvisioningReportsAndRetries)
{
    ThingsboardStandIn server;
    server.setProvisionFailure("Provision data was not found!");
    auto client = makeClient(server);
    SignalRecorder<const std::string&> failed(client->connectFailed);
    SignalRecorder<> connected(client->connected);

    client->connect();
    ASSERT_EQ(failed.count(), 1u);
    EXPECT_EQ(std::get<0>(failed.calls()[0]), "Not provisioned");
    EXPECT_TRUE(tokenFilesIn(tempDir()).empty());

    // The next attempt, 5 s later, runs the whole sequence again.
    server.setProvisionSuccess("tok-2");
    ASSERT_TRUE(connected.waitForCount(1, std::chrono::seconds(10)));
    std::vector<json> requests;
    for (const auto& e : server.events("publish"))
        if (e["topic"] == "/provision/request")
            requests.push_back(e);
    ASSERT_EQ(requests.size(), 2u);
    // 5 s after the failure was reported, plus closing and opening the
    // provisioning connections.
    EXPECT_GT(gapSeconds(requests[0], requests[1]), 4.9);
    EXPECT_LT(gapSeconds(requests[0], requests[1]), 8.0);
    EXPECT_EQ(readFile(TokenFile), "tok-2");
    EXPECT_EQ(failed.count(), 1u);
}

TEST(Client, SilentProvisioningServerDoesNotHoldConnect)
{
    ThingsboardStandIn server;
    server.setProvisionSilence();
    auto client = makeClient(server);
    client->setProvisionTimeoutMs(1000);
    SignalRecorder<const std::string&> failed(client->connectFailed);

    {
        LimitWatch watch("provisioning", std::chrono::milliseconds(1000), "connect to a silent server");
        client->connect();
        EXPECT_GE(watch.elapsed(), 0.9);
    }
    ASSERT_EQ(failed.count(), 1u);
    EXPECT_EQ(std::get<0>(failed.calls()[0]), "Not provisioned");

    // A disconnect ends a wait under way at once, and nothing is retried.
    client->disconnect();
    auto waiting = makeClient(server);
    SignalRecorder<const std::string&> waitingFailed(waiting->connectFailed);
    const size_t before = publishes(server, "/provision/request").size();
    std::thread connecting([&waiting] { waiting->connect(); });
    const bool asked = waitFor([&] { return publishes(server, "/provision/request").size() > before; },
                               std::chrono::seconds(10));
    {
        // Far short of the wait's own limit of 30 s.
        LimitWatch watch("disconnect", std::chrono::milliseconds(1000), "provisioning wait under way");
        waiting->disconnect();
        connecting.join();
    }
    ASSERT_TRUE(asked) << server.trace();
    EXPECT_EQ(waitingFailed.count(), 0u);
}

TEST(Client, NameThatLeavesTheFolderGetsNoTokenFile)
{
    ThingsboardStandIn server;
    server.setProvisionSuccess("tok-odd");
    const std::string escaped = "kelmon-escaped-" + std::to_string(::getpid());
    // With a naive file name this folder would carry the file up and out.
    ASSERT_TRUE(Utils::makePath(tempPath(".token-x")));
    auto client = makeClient(server, "x/../../" + escaped);
    SignalRecorder<> connected(client->connected);
    client->connect();

    // The link itself still works with the token held in memory.
    ASSERT_TRUE(connected.waitForCount(1));
    EXPECT_EQ(deviceConnects(server, "tok-odd").size(), 1u);
    const std::string outside = Utils::getPathFromFilepath(Utils::realPath(tempDir())) + "/" + escaped
        + "-127.0.0.1";
    EXPECT_FALSE(Utils::fileExists(outside));
    Utils::deleteFile(outside);
    EXPECT_TRUE(tokenFilesIn(tempDir()) == std::vector<std::string>{".token-x"});
    EXPECT_TRUE(tokenFilesIn(tempPath(".token-x")).empty());
}

TEST(Client, RefusedTokenIsDeletedNotFailedAndRetried)
{
    ThingsboardStandIn server({"tok-good"});
    writeFile(TokenFile, "tok-bad second-word\n");
    auto client = makeClient(server);
    SignalRecorder<> deleted(client->deleted);
    SignalRecorder<const std::string&> failed(client->connectFailed);

    client->connect();
    ASSERT_TRUE(deleted.waitForCount(2, std::chrono::seconds(12)));
    EXPECT_EQ(failed.count(), 0u);
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(readFile(TokenFile), "tok-bad second-word\n");
    // Every attempt at MQTT 3.1.1, each after the MQTT layer's own delay:
    // no quick retry of the library at another protocol level.
    auto attempts = deviceConnects(server, "tok-bad");
    ASSERT_GE(attempts.size(), 2u);
    for (const json& attempt : attempts) {
        EXPECT_EQ(attempt["level"], 4);
        EXPECT_EQ(attempt["code"], 5);
    }
    EXPECT_GT(gapSeconds(attempts[0], attempts[1]), 4.5);
    EXPECT_LT(gapSeconds(attempts[0], attempts[1]), 8.5);
    EXPECT_TRUE(publishes(server, "/provision/request").empty());
}

TEST(Client, PreconditionsReportAndOnlyMissingNameRetries)
{
    Client noUrl;
    noUrl.setName("dev-1");
    SignalRecorder<const std::string&> noUrlFailed(noUrl.connectFailed);
    Client noName;
    noName.setUrl("tcp://127.0.0.1:1");
    SignalRecorder<const std::string&> noNameFailed(noName.connectFailed);

    noUrl.connect();
    noName.connect();
    ASSERT_TRUE(noNameFailed.waitForCount(2, std::chrono::seconds(8)));
    EXPECT_EQ(std::get<0>(noNameFailed.calls()[1]), "Device name (or uuid) is empty");
    EXPECT_EQ(noUrlFailed.calls(), (std::vector<std::tuple<std::string>>{{"URL is empty"}}));
}

TEST(Client, RemoteTerminalAnswersItsFourMethods)
{
    ThingsboardStandIn server({"tok-1"});
    writeFile(TokenFile, "tok-1");
    auto client = makeClient(server);
    SignalRecorder<> connected(client->connected);
    SignalRecorder<const std::string&, const std::string&, const json&> relayed(client->rpcReceived);
    client->connect();
    ASSERT_TRUE(connected.waitForCount(1));

    struct utsname names;
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(rpc(server, 1, "getTermInfo"), (json{{"cwd", Utils::realPath(tempDir())},
                                                   {"platform", names.sysname},
                                                   {"release", names.release}}));

    // A command that fails at once: its output is the error and is taken.
    // (The built-in "cd" fails without a process, so within the 100 ms
    // that the answer waits even in a slow sanitizer build.)
    EXPECT_EQ(rpc(server, 2, "sendCommand", {{"command", "cd /kelmon-no-such-folder"}}),
              (json{{"error", "No such file or directory"}, {"ok", false}, {"qos", 0}}));
    EXPECT_EQ(rpc(server, 3, "getCommandStatus"),
              (json{{"cwd", Utils::realPath(tempDir())}, {"data", {{{"stdout", ""}}}}, {"done", true}, {"qos", 0}}));

    // Output is fetched piecewise until the command is done, failing or not.
    int id = 1000;
    const auto runToEnd = [&](int requestId, const std::string& command) {
        // A command that failed within the answer's wait has its output there.
        std::string output = rpc(server, requestId, "sendCommand", {{"command", command}})["error"];
        EXPECT_TRUE(waitFor([&] {
            json status = rpc(server, id++, "getCommandStatus");
            output += status["data"][0]["stdout"].get<std::string>();
            return status["done"] == true;
        }));
        return output;
    };
    EXPECT_EQ(runToEnd(4, "echo hello; echo world"), "hello\nworld");
    EXPECT_NE(runToEnd(50, "ls /kelmon-no-such-folder").find("kelmon-no-such-folder"), std::string::npos);

    // A command still running: no outcome yet, then terminated.
    const std::string sleeper = tempPath("kelmon-tb-sleep-" + std::to_string(::getpid()));
    std::filesystem::copy_file("/bin/sleep", sleeper);
    std::filesystem::permissions(sleeper, std::filesystem::perms::owner_all);
    EXPECT_EQ(rpc(server, 100, "sendCommand", {{"command", Utils::shellQuote(sleeper) + " 30"}}),
              (json{{"error", ""}, {"ok", true}, {"qos", 0}}));
    json running = rpc(server, 101, "getCommandStatus");
    EXPECT_EQ(running["done"], false);
    EXPECT_EQ(running["data"], json::array({{{"stdout", ""}}}));
    EXPECT_EQ(rpc(server, 102, "terminateCommand"), (json{{"ok", true}, {"qos", 0}}));
    ASSERT_TRUE(waitFor([&] { return rpc(server, id++, "getCommandStatus")["done"] == true; }));
    EXPECT_EQ(rpc(server, 103, "terminateCommand"), (json{{"ok", true}, {"qos", 0}}));

    // Anything else is relayed and not answered here; requests without a
    // usable command are dropped.
    const long long mark = server.trace().back()["seq"].get<long long>();
    server.push("v1/devices/me/rpc/request/200", R"({"method":"reboot","params":{"delay":1}})");
    server.push("v1/devices/me/rpc/request/201", R"({"method":"sendCommand","params":"ls"})");
    server.push("v1/devices/me/rpc/request/202", R"({"method":"sendCommand","params":{"command":5}})");
    server.push("v1/devices/me/rpc/request/203", R"({"method":"sendCommand"})");
    EXPECT_EQ(rpc(server, 204, "getTermInfo")["platform"], names.sysname);
    EXPECT_EQ(relayed.calls(), (std::vector<std::tuple<std::string, std::string, json>>{
                                   {"reboot", "200", json{{"delay", 1}}}}));
    // Only getTermInfo is answered. An answer to a status poll of the loops
    // above may still arrive after the mark on a slow machine: it is not one
    // of these.
    std::vector<std::string> answered;
    for (const auto& e : server.events("publish")) {
        const std::string topic = e["topic"];
        const std::string id = topic.substr(topic.rfind('/') + 1);
        if (e["seq"].get<long long>() > mark && topic.rfind("v1/devices/me/rpc/response/", 0) == 0 &&
            id.size() == 3 && id >= "200" && id <= "204")
            answered.push_back(id);
    }
    EXPECT_EQ(answered, std::vector<std::string>{"204"});
}

TEST(Client, AsksForAttributesAfterEveryConnectionAndGetsTime)
{
    ThingsboardStandIn server({"tok-1"});
    server.setSharedAttributes({{"config_a", 1}});
    writeFile(TokenFile, "tok-1");
    auto client = makeClient(server);
    SignalRecorder<> connected(client->connected);
    SignalRecorder<> disconnected(client->disconnected);
    SignalRecorder<const json&> attributes(client->attributesReceived);
    SignalRecorder<long> times(client->timeReceived);
    client->connect();
    ASSERT_TRUE(connected.waitForCount(1));

    // The server's time, answered on a topic the device never subscribed;
    // answers without an integer time are dropped.
    client->getTime();
    ASSERT_TRUE(times.waitForCount(1));
    EXPECT_NEAR(std::get<0>(times.calls()[0]), static_cast<long>(::time(nullptr)), 5);
    // Each answer is set only once the previous request has been answered.
    int id = 1;
    const auto askTime = [&](const json& params) {
        server.setRpcAnswer("getTime", params);
        client->getTime();
        const std::string topic = "v1/devices/me/rpc/response/" + std::to_string(++id);
        ASSERT_TRUE(server.waitForTrace([&](const json& e) { return e["type"] == "sent" && e["topic"] == topic; }));
    };
    for (const json& time : {json(123), json(1.5), json("5"), json(-5), json(18446744073709551615ULL), json(77)})
        askTime({{"time", time}});
    askTime(json::array({1}));
    askTime({{"time", 78}});
    ASSERT_TRUE(times.waitForCount(5));
    auto received = times.calls();
    EXPECT_EQ(std::vector<std::tuple<long>>(received.begin() + 1, received.end()),
              (std::vector<std::tuple<long>>{{123}, {-5}, {77}, {78}}));

    server.push("v1/devices/me/attributes", R"({"config_b":2})");
    ASSERT_TRUE(attributes.waitForCount(1));

    // 5 s after the connection, all attributes are asked for, and the
    // "shared" part comes back. The nine time requests took ids 1 to 9.
    auto request = server.waitForPublish("v1/devices/me/attributes/request/10", std::chrono::seconds(8));
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["payload"], "{}");
    EXPECT_NEAR(gapSeconds(lastSubscriptions(server).at(0), *request), 5.0, 1.0);
    ASSERT_TRUE(attributes.waitForCount(2));
    EXPECT_EQ(attributes.calls(), (std::vector<std::tuple<json>>{{json{{"config_b", 2}}}, {json{{"config_a", 1}}}}));

    // Again after the server dropped the link.
    ASSERT_EQ(server.drop(), 1);
    ASSERT_TRUE(disconnected.waitForCount(1));
    EXPECT_FALSE(client->isConnected());
    ASSERT_TRUE(connected.waitForCount(2, std::chrono::seconds(10)));
    auto again = server.waitForPublish("v1/devices/me/attributes/request/11", std::chrono::seconds(8));
    ASSERT_TRUE(again);
    EXPECT_NEAR(gapSeconds(lastSubscriptions(server).at(1), *again), 5.0, 1.0);
    ASSERT_TRUE(attributes.waitForCount(3));
    EXPECT_EQ(publishes(server, "v1/devices/me/attributes/request/").size(), 2u);
}

// The management commands of the running agent, in both of their forms (an
// RPC on the request topic, a plain command on its fixed topic), the
// configuration changes they make, the server link's life cycle and the
// relay of server RPC calls to the device applications.
#include "AgentProcess.h"
#include "Mosquitto.h"
#include "ServerRig.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// An agent on one broker for both links, with a token for a server that
// never answers; returns once the components have started.
void startAgent(Agent& agent, Mosquitto& broker, json config = json())
{
    if (config.is_null())
        config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
    agent.writeConfig(config);
    writeFile(agent.path(".token-dev-1-127.0.0.1"), "token-1");
    agent.start();
    ASSERT_TRUE(agent.waitLog("Connecting to 'Device' MQTT broker", 20s)) << agent.log();
}

} // namespace

// One table of the sixteen commands, each sent as an RPC and as a plain
// command; unknown commands, an install with nothing pending and a request
// five levels deep.
TEST(AgentCommands, EveryCommandInBothForms)
{
    Mosquitto broker;
    // A server that answers, so that update checks end at once.
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    // Network time on, as a Debian 12 system reports it.
    for (const char* sub : {"status", "timesync-status", "--version"})
        setFakeSubcommand("timedatectl", sub,
                          readFixture(std::string("timedatectl/") +
                                      (sub == std::string("--version") ? "version" : sub) + "-252.out"));
    Subscriber sub(broker.port(), "commands.txt");
    json config = configFor(broker.url(), broker.url(), server.url());
    // A profile file that profile/set can write: a change it cannot save is
    // answered as an error.
    config["thingsboard"]["profile"] = agent.path("profile.json");
    startAgent(agent, broker, config);
    ASSERT_TRUE(sub.waitFor({Base + "info", Base + "config"})) << agent.log();
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "status")["backend"]["thingsboard"] == true; }, 20s))
        << agent.log();

    using Check = std::function<bool(const json&)>;
    const auto has = [](const char* key) { return Check([key](const json& d) { return d.contains(key); }); };
    const Check isNull = [](const json& d) { return d.is_null(); };
    struct Row
    {
        std::string command;
        std::string payload;
        Check data;             // the RPC reply's data
        std::string plainTopic; // what the plain form publishes on; empty: nothing
    };
    const std::vector<Row> rows = {
        {"info/get", "", [](const json& d) { return d["service"]["type"] == "dms"; }, "info"},
        {"status/get", "", [](const json& d) { return d["service"] == true; }, "status"},
        {"config/get", "", [](const json& d) { return d["device"]["deviceUuid"] == "dev-1"; }, "config"},
        {"config/set", "{}", [](const json& d) { return d["device"]["deviceUuid"] == "dev-1"; }, "config"},
        {"profile/get", "", has("updatePolicy"), "profile"},
        {"profile/set", R"({"name":"renamed"})", [](const json& d) { return d["name"] == "renamed"; }, "profile"},
        {"clock/get", "", has("unixtime"), "clock"},
        {"clock/ntp/status/get", "", has("synced"), "clock/ntp/status"},
        {"clock/ntp/config/get", "", has("enabled"), "clock/ntp/config"},
        {"clock/ntp/config/set", "{}", isNull, ""},
        // Nothing is configured to upload to: the request names its address.
        {"logs/upload", R"({"url":"ftp://127.0.0.1:1/logs"})", isNull, ""},
        {"stats/get", "", has("cpu"), "stats"},
        {"stats/memory/get", "", has("total"), "stats/memory"},
        {"stats/cpu/get", "", has("cores"), "stats/cpu"},
        {"stats/thingsboard/get", "", has("txBytes"), "stats/thingsboard"},
        {"update/software/check", "", isNull, ""},
        {"update/other/check", "", isNull, ""},
    };
    std::map<std::string, int> before;
    for (const Row& row : rows)
        if (!row.plainTopic.empty())
            before[row.plainTopic] = sub.count(Base + row.plainTopic);
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(publishTo(broker.port(), Base + rows[i].command + "/request/r" + std::to_string(i),
                              rows[i].payload));
        ASSERT_TRUE(publishTo(broker.port(), Base + rows[i].command, rows[i].payload));
    }
    // Errors: an install with nothing pending, in both forms, and an
    // unknown command; nothing at all for a request five levels deep.
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/firmware/install/request/e1", ""));
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install", ""));
    ASSERT_TRUE(publishTo(broker.port(), Base + "foo/request/1", ""));
    ASSERT_TRUE(publishTo(broker.port(), Base + "a/b/c/d/e/request/5", ""));
    // The fake df reports no disks: the request hears that there are none
    // rather than nothing at all, the plain form on the error topic.
    ASSERT_TRUE(publishTo(broker.port(), Base + "stats/disks/get/request/d1", ""));
    ASSERT_TRUE(publishTo(broker.port(), Base + "stats/disks/get", ""));
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/sync/request/s1", ""));
    drain(sub, broker.port(), "end");

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.command);
        // The NTP settings are answered from the inspector's thread once
        // applied: after the requests the drain saw handled.
        const std::string response = Base + row.command + "/response/r" + std::to_string(i);
        ASSERT_TRUE(sub.waitFor({response})) << agent.log();
        const json answer = sub.last(response);
        ASSERT_TRUE(answer.is_object()) << answer;
        EXPECT_EQ(true, answer["completed"]) << answer;
        EXPECT_TRUE(row.data(answer["data"])) << answer;
        if (!row.plainTopic.empty()) {
            EXPECT_GT(sub.count(Base + row.plainTopic), before[row.plainTopic]);
        }
    }
    EXPECT_EQ(json::parse(R"({"completed":false,"error":{"code":-1,"desc":"No pending firmware update"}})"),
              sub.last(Base + "update/firmware/install/response/e1"));
    EXPECT_EQ(json::parse(R"({"completed":false,"error":{"code":-1,"desc":"Unsupported command"}})"),
              sub.last(Base + "foo/response/1"));
    // The only plain commands that failed.
    std::vector<json> errors;
    for (const auto& m : sub.messages())
        if (m.first == Base + "error")
            errors.push_back(json::parse(m.second, nullptr, false));
    const json noDisks = {{"code", -1}, {"desc", "No disks statistics : the last reading has none"}};
    EXPECT_EQ((std::vector<json>{json::parse(R"({"code":-1,"desc":"No pending software update"})"), noDisks}), errors);
    EXPECT_EQ(0, sub.count(Base + "a/b/c/d/e/response/5"));
    EXPECT_EQ((json{{"completed", false}, {"error", noDisks}}), sub.last(Base + "stats/disks/get/response/d1"));
    EXPECT_EQ(0, sub.count(Base + "stats/disks"));
    EXPECT_EQ(std::string::npos, agent.log().find("a/b/c/d/e"));
    // A check of each form for software (the unknown kind included).
    ASSERT_TRUE(waitFor([&] { return agent.count("Checking for updates : source=FTP") >= 4; }, 15s))
        << agent.log();
    // The sync is answered once the inspector has carried it out.
    ASSERT_TRUE(sub.waitFor({Base + "clock/ntp/sync/response/s1"}, 20s)) << agent.log();
    EXPECT_TRUE(sub.last(Base + "clock/ntp/sync/response/s1").contains("completed"));

    // An NTP request without "enabled" leaves network time as it is.
    for (const std::string& line : fakeCommandLog())
        EXPECT_EQ(std::string::npos, line.find("set-ntp false")) << line;
    EXPECT_EQ(std::string::npos, agent.log().find(" NTP Configuration")) << agent.log();
    EXPECT_EQ(std::string::npos, agent.log().find("Disabling NTP")) << agent.log();
    // profile/set changed the profile file and the retained document.
    EXPECT_EQ("renamed", json::parse(readFile(agent.path("profile.json")))["name"]);
    EXPECT_EQ("renamed", sub.last(Base + "profile")["name"]);
}

// config/set: a changed section is answered, saved and logged; the same
// again saves nothing; a request that would change the device UUID is
// refused whole with its key named; a new base moves the answers and the
// retained documents.
TEST(AgentCommands, ConfigSet)
{
    Mosquitto broker;
    Agent agent;
    Subscriber sub(broker.port(), "config.txt");
    startAgent(agent, broker);
    ASSERT_TRUE(sub.waitFor({Base + "config"})) << agent.log();

    json update = json::parse(readFile(agent.path("kelmon.conf")))["update"];
    update["ftpIntervalSec"] = 7777;
    update["installOnDownload"] = true;
    const json request = {{"update", update}};
    ASSERT_TRUE(publishTo(broker.port(), Base + "config/set/request/1", request.dump()));
    ASSERT_TRUE(sub.waitFor({Base + "config/set/response/1"})) << agent.log();
    EXPECT_EQ(update, sub.last(Base + "config/set/response/1")["data"]["update"]);
    EXPECT_EQ(update, json::parse(readFile(agent.path("kelmon.conf")))["update"]);
    EXPECT_TRUE(agent.waitLog("Setting configuration item : update"));
    const int saves = agent.count("Saving configuration.");
    EXPECT_EQ(1, saves);
    ASSERT_TRUE(publishTo(broker.port(), Base + "config/set/request/2", request.dump()));
    ASSERT_TRUE(sub.waitFor({Base + "config/set/response/2"})) << agent.log();
    EXPECT_EQ(saves, agent.count("Saving configuration."));

    // Command substitution in the device UUID, in each way a request can
    // reach it.
    const std::string marker = tempPath("ran");
    const json hostile[] = {
        {{"device", {{"deviceUuid", "$(touch " + marker + ")"}, {"url", "tcp://127.0.0.1:2"}}},
         {"inspector", {{"logUploadLevel", 3}}}},
        {{"device/deviceUuid", "`touch " + marker + "`"}},
        {{"device", {{"deviceUuid", {{"x", "$(touch " + marker + ")"}}}}}},
    };
    const json deviceBefore = json::parse(readFile(agent.path("kelmon.conf")))["device"];
    int id = 10;
    for (const json& h : hostile) {
        SCOPED_TRACE(h.dump());
        const std::string topic = Base + "config/set/request/" + std::to_string(++id);
        ASSERT_TRUE(publishTo(broker.port(), topic, h.dump()));
        ASSERT_TRUE(sub.waitFor({Base + "config/set/response/" + std::to_string(id)})) << agent.log();
        const json answer = sub.last(Base + "config/set/response/" + std::to_string(id));
        EXPECT_EQ(false, answer["completed"]);
        EXPECT_NE(std::string::npos, answer["error"]["desc"].get<std::string>().find("device/deviceUuid")) << answer;
        EXPECT_EQ(deviceBefore, json::parse(readFile(agent.path("kelmon.conf")))["device"]);
    }
    // Refused whole: the other section of the first request was not applied.
    EXPECT_NE(3, json::parse(readFile(agent.path("kelmon.conf")))["inspector"]["logUploadLevel"]);
    EXPECT_FALSE(Utils::fileExists(marker));

    // A new base: the answer and the retained documents move under it.
    Subscriber moved(broker.port(), "moved.txt", "other/base/#");
    json mqtt = json::parse(readFile(agent.path("kelmon.conf")))["mqtt"];
    mqtt["base"] = "other/base";
    ASSERT_TRUE(publishTo(broker.port(), Base + "config/set/request/9", json{{"mqtt", mqtt}}.dump()));
    ASSERT_TRUE(moved.waitFor({"other/base/config/set/response/9", "other/base/info", "other/base/config",
                               "other/base/status"},
                              20s))
        << agent.log();
    EXPECT_EQ("other/base", moved.last("other/base/config/set/response/9")["data"]["mqtt"]["base"]);
    EXPECT_EQ(0, sub.count(Base + "config/set/response/9"));
}

// A config/set that would leave the management link without its broker (one
// setting of the mqtt section replaces the whole of it) is refused on the
// link it came on, in every way a request can drop the address, and so is
// one whose management base the start-up could not guard, and one that
// leaves the server or device link without its address or the profile
// without its file; the link stays, and so does the file.
TEST(AgentCommands, ConfigSetKeepsTheManagementBroker)
{
    Mosquitto broker;
    Agent agent;
    Subscriber sub(broker.port(), "keep-broker.txt");
    json config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
    config["thingsboard"]["profile"] = agent.path("profile.json");
    writeFile(agent.path("profile.json"),
              R"({"name":"p","updatePolicy":"on-change","updateIntervalSec":60,)"
              R"("data":[["telemetry","temp","app/sensor","temp"],["telemetry","$key","app/$id/x","v"]]})");
    startAgent(agent, broker, config);
    ASSERT_TRUE(sub.waitFor({Base + "config"})) << agent.log();
    const json before = json::parse(readFile(agent.path("kelmon.conf")));

    // A base the start-up cannot guard on the broker (empty, all "/", a
    // wildcard, a control character, no text) would keep the agent from ever
    // starting again; behind a trailing "/" the agent hears no command.
    const auto withBase = [&before](const json& base) {
        json mqtt = before["mqtt"];
        mqtt["base"] = base;
        return json{{"mqtt", mqtt}};
    };
    const auto without = [&before](const char* section, const char* key) {
        json values = before[section];
        values.erase(key);
        return json{{section, values}};
    };
    const std::pair<json, const char*> requests[] = {
        {{{"mqtt", {{"keepAliveSec", 30}}}}, "mqtt/url"},
        {{{"mqtt", {{"url", ""}, {"base", "vorn/device"}}}}, "mqtt/url"},
        {{{"mqtt/url", broker.url()}}, "mqtt/url"},
        {{{"mqtt", nullptr}}, "mqtt/url"},
        {{{"mqtt", {{"url", broker.url()}}}}, "mqtt/base"},
        {withBase(""), "mqtt/base"},
        {withBase("//"), "mqtt/base"},
        {withBase("vorn/+"), "mqtt/base"},
        {withBase("#"), "mqtt/base"},
        {withBase("vorn/\001device"), "mqtt/base"},
        {withBase("vorn/device/"), "mqtt/base"},
        // The broker's access list would read them as another tree, or not
        // at all: a blank at either end of a level, a control character of
        // any range.
        {withBase(" vorn/device"), "mqtt/base"},
        {withBase("vorn/device "), "mqtt/base"},
        {withBase("vorn /device"), "mqtt/base"},
        {withBase("vorn/dev\x7fice"), "mqtt/base"},
        {withBase("vorn/\u0085device"), "mqtt/base"},
        {withBase(5), "mqtt/base"},
        {withBase(json::array({"vorn"})), "mqtt/base"},
        // Every local user may use the device topics and what lies below
        // them: a management tree inside or above one would be theirs.
        {withBase("app/sensor/mgmt"), "app/sensor"},
        {withBase("app/sensor"), "app/sensor"},
        {withBase("app"), "app/"},
        {withBase("app/dev-7/x/y"), "app/$id/x"},
        // Nor may another link be left without what it cannot work without:
        // a section that names some settings replaces the whole section.
        {{{"thingsboard", {{"url", before["thingsboard"]["url"]}}}}, "thingsboard/profile"},
        {without("thingsboard", "url"), "thingsboard/url"},
        {without("device", "url"), "device/url"},
        {{{"device", {{"deviceUuid", "dev-1"}, {"url", "  "}}}}, "device/url"},
    };
    int id = 0;
    for (const auto& request : requests) {
        SCOPED_TRACE(request.first.dump());
        const std::string response = Base + "config/set/response/k" + std::to_string(++id);
        ASSERT_TRUE(
            publishTo(broker.port(), Base + "config/set/request/k" + std::to_string(id), request.first.dump()));
        ASSERT_TRUE(sub.waitFor({response}, 20s)) << agent.log();
        const json answer = sub.last(response);
        EXPECT_EQ(false, answer["completed"]) << answer;
        EXPECT_NE(std::string::npos, answer.dump().find(request.second)) << answer;
        EXPECT_EQ(before, json::parse(readFile(agent.path("kelmon.conf"))));
    }
    // The plain form hears it on "error"; the link still answers.
    ASSERT_TRUE(publishTo(broker.port(), Base + "config/set", requests[0].first.dump()));
    drain(sub, broker.port(), "d1");
    EXPECT_NE(std::string::npos, sub.last(Base + "error").dump().find("mqtt/url")) << sub.last(Base + "error");
    EXPECT_EQ(before, json::parse(readFile(agent.path("kelmon.conf"))));
    EXPECT_EQ(0, agent.count("MQTT Configuration Changed")) << agent.log();
}

// A new mqtt section counts only once its link takes requests on its base.
// One that does not within the wait (15 s) brings back the section the agent
// had, on disk too, with the answer on the broker the request came from,
// which the agent is connected to again: a broker that never answers, and a
// login that the broker takes but whose access list gives it nothing on the
// base (a section sent without its username and password, logged in
// anonymously: connected, subscribed, and deaf). A broker that answers only
// after the link's first attempt failed, at its retry 5 s later, is taken.
TEST(AgentCommands, NewManagementLinkCountsOnceItTakesRequests)
{
    Mosquitto broker;
    // Anonymous logins get the device topics only, as on the agent's own
    // broker.
    Mosquitto guarded({{"kelmon", "secret-1"}},
                      Mosquitto::Acl{"topic readwrite app/#\n\nuser kelmon\ntopic readwrite #\n"});
    Mosquitto late;
    late.stop();
    Agent agent;
    Subscriber sub(broker.port(), "new-link.txt");
    startAgent(agent, broker);
    ASSERT_TRUE(sub.waitFor({Base + "config"})) << agent.log();
    const json before = json::parse(readFile(agent.path("kelmon.conf")));

    struct Case
    {
        const char* what;
        std::string url;
        bool taken;
    };
    const Case cases[] = {
        {"no broker", "tcp://127.0.0.1:" + std::to_string(freeTcpPort()), false},
        {"a login the access list gives nothing", guarded.url(), false},
        {"a broker that answers at the retry", late.url(), true},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string n = std::to_string(++id);
        json mqtt = before["mqtt"];
        mqtt["url"] = c.url;
        const int failures = agent.count("Management MQTT connection failed");
        const int restored = agent.count("previous mqtt section is restored");
        ASSERT_TRUE(publishTo(broker.port(), Base + "config/set/request/n" + n, json{{"mqtt", mqtt}}.dump()));
        if (!c.taken) {
            // The wait for the new link, then the old one's connection.
            ASSERT_TRUE(sub.waitFor({Base + "config/set/response/n" + n}, 60s)) << agent.log();
            const json answer = sub.last(Base + "config/set/response/n" + n);
            EXPECT_EQ(false, answer["completed"]) << answer;
            EXPECT_NE(std::string::npos, answer.dump().find("restored")) << answer;
            EXPECT_EQ(before["mqtt"], json::parse(readFile(agent.path("kelmon.conf")))["mqtt"]);
            drain(sub, broker.port(), "d" + n);
            continue;
        }
        // The first attempt is refused at once; the broker is up well before
        // the retry.
        ASSERT_TRUE(waitFor([&] { return agent.count("Management MQTT connection failed") > failures; }, 20s))
            << agent.log();
        late.start();
        Subscriber moved(late.port(), "late-link.txt");
        ASSERT_TRUE(waitFor([&] { return moved.last(Base + "config")["mqtt"]["url"] == c.url; }, 60s))
            << agent.log();
        drain(moved, late.port(), "d" + n);
        EXPECT_EQ(mqtt, json::parse(readFile(agent.path("kelmon.conf")))["mqtt"]);
        EXPECT_EQ(restored, agent.count("previous mqtt section is restored")) << agent.log();
    }
}

// A request whose answer would go out on a topic longer than MQTT carries
// (the answer's is one byte longer than the request's) is refused on the
// error topic: published, it would make the broker drop the management link.
// One whose answer just fits is answered as usual, and the link stays.
TEST(AgentCommands, AnswerTopicBeyondMqttsLimitGoesToTheErrorTopic)
{
    Mosquitto broker;
    Agent agent;
    Subscriber sub(broker.port(), "long-topic.txt");
    startAgent(agent, broker);
    ASSERT_TRUE(sub.waitFor({Base + "config"})) << agent.log();
    const std::string request = Base + "info/get/request/";
    const auto topicOf = [&request](size_t length) { return request + std::string(length - request.size(), 'x'); };
    const std::string fits = topicOf(65534);
    const std::string tooLong = topicOf(65535);
    ASSERT_TRUE(publishTo(broker.port(), fits, ""));
    ASSERT_TRUE(publishTo(broker.port(), tooLong, ""));
    drain(sub, broker.port(), "d1");
    std::string answer = fits;
    answer.replace(Base.size() + std::string("info/get/").size(), std::string("request").size(), "response");
    ASSERT_EQ(65535u, answer.size());
    EXPECT_EQ("dms", sub.last(answer)["data"]["service"]["type"]) << agent.log();
    EXPECT_EQ(1, sub.count(Base + "error"));
    EXPECT_NE(std::string::npos, sub.last(Base + "error").value("desc", "").find("answer topic"))
        << sub.last(Base + "error");
    EXPECT_EQ(0, agent.count("Management MQTT disconnected")) << agent.log();
}

// A command that has nothing to work with is refused with why, in both
// forms, never answered done for nothing nor left without an answer: a kind
// of statistics the agent does not keep, the server link's before there is
// one, and an update check with no source (no FTP server configured, and no
// server link to ask: none while the device broker is away, or one whose
// server does not answer).
class CommandsWithoutWhatTheyNeed : public ::testing::TestWithParam<bool>
{
};

TEST_P(CommandsWithoutWhatTheyNeed, AreRefused)
{
    const bool deviceBroker = GetParam();
    std::vector<std::pair<const char*, const char*>> rows = {
        {"update/software/check", "FTP server not configured"},
        {"update/firmware/check", "ThingsBoard link is not connected"},
    };
    if (!deviceBroker)
        rows.insert(rows.end(), {{"stats/foo/get", "Unsupported command"},
                                 {"stats/x/memory/get", "Unsupported command"},
                                 {"stats/thingsboard/get", "ThingsBoard link"}});
    Mosquitto broker;
    Agent agent;
    Subscriber sub(broker.port(), "refused.txt");
    const std::string device = deviceBroker ? broker.url() : "tcp://127.0.0.1:" + std::to_string(freeTcpPort());
    startAgent(agent, broker, configFor(broker.url(), device, "tcp://127.0.0.1:1"));
    ASSERT_TRUE(sub.waitFor({Base + "config"})) << agent.log();
    ASSERT_EQ("", json::parse(readFile(agent.path("kelmon.conf")))["update"]["ftpUrl"]);
    if (deviceBroker) {
        ASSERT_TRUE(agent.waitLog("Connecting to Thingsboard", 20s)) << agent.log();
    }
    int id = 0;
    int plain = 0;
    for (const auto& row : rows) {
        ASSERT_TRUE(publishTo(broker.port(), Base + row.first + "/request/r" + std::to_string(++id), ""));
        ASSERT_TRUE(publishTo(broker.port(), Base + row.first, ""));
        // No subscription takes the plain form of a command four levels deep.
        plain += std::count(row.first, row.first + std::strlen(row.first), '/') < 3 ? 1 : 0;
    }
    drain(sub, broker.port(), "d1");
    id = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        const json answer = sub.last(Base + row.first + "/response/r" + std::to_string(++id));
        EXPECT_EQ(false, answer["completed"]) << answer;
        EXPECT_NE(std::string::npos, answer.dump().find(row.second)) << answer;
    }
    EXPECT_EQ(plain, sub.count(Base + "error"));
    EXPECT_EQ(0, agent.count("Checking for updates")) << agent.log();
}

// Without the device broker, and so without a server link; with a server
// link whose server never answers.
INSTANTIATE_TEST_SUITE_P(AgentCommands, CommandsWithoutWhatTheyNeed, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ServerAway" : "DeviceBrokerAway";
                         });

// Payloads that are no JSON object (cut short, an array, a number, text) are
// refused by every command that takes an object, and change nothing.
TEST(AgentCommands, RequestsThatAreNoObjectAreRefused)
{
    Mosquitto broker;
    Agent agent;
    Subscriber sub(broker.port(), "no-object.txt");
    json config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
    config["thingsboard"]["profile"] = agent.path("profile.json");
    // An upload that would be taken: it has somewhere to go.
    config["inspector"]["logUploadUrl"] = "ftp://127.0.0.1:1/logs";
    config["inspector"]["logUploadIntervalHours"] = 0;
    startAgent(agent, broker, config);
    ASSERT_TRUE(sub.waitFor({Base + "config", Base + "profile"})) << agent.log();
    const std::string configBefore = readFile(agent.path("kelmon.conf"));
    const json profileBefore = sub.last(Base + "profile");

    const char* commands[] = {"config/set", "profile/set", "clock/ntp/config/set", "logs/upload"};
    const char* payloads[] = {R"({"inspector":)", "[1,2]", "42", "garbage{", R"("text")"};
    int id = 0;
    std::vector<std::string> responses;
    for (const char* command : commands)
        for (const char* payload : payloads) {
            const std::string n = std::to_string(++id);
            ASSERT_TRUE(publishTo(broker.port(), Base + command + "/request/p" + n, payload));
            responses.push_back(Base + command + "/response/p" + n);
        }
    for (const std::string& response : responses) {
        SCOPED_TRACE(response);
        ASSERT_TRUE(sub.waitFor({response}, 20s)) << agent.log();
        EXPECT_EQ((json{{"completed", false}, {"error", {{"code", -1}, {"desc", "the request is not a JSON object"}}}}),
                  sub.last(response));
    }
    drain(sub, broker.port(), "d1");
    EXPECT_EQ(configBefore, readFile(agent.path("kelmon.conf")));
    EXPECT_EQ(0, sub.count(Base + "logs/upload/complete"));
    ASSERT_TRUE(publishTo(broker.port(), Base + "profile/get/request/g1", ""));
    ASSERT_TRUE(sub.waitFor({Base + "profile/get/response/g1"})) << agent.log();
    EXPECT_EQ(profileBefore, sub.last(Base + "profile/get/response/g1")["data"]);
}

// A timedatectl that hangs holds no management request: the NTP settings are
// answered from the last known state at once. The inspector's own query is
// killed at its time limit, and the requests meanwhile are answered too.
TEST(AgentCommands, HungTimedatectlHoldsNoRequest)
{
    Mosquitto broker;
    Agent agent;
    Subscriber sub(broker.port(), "hung.txt");
    json config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
    // Only the sync request runs timedatectl, not the inspector's own passes.
    config["inspector"]["ntpUpdateIntervalSec"] = 0;
    startAgent(agent, broker, config);
    ASSERT_TRUE(sub.waitFor({Base + "config"})) << agent.log();

    setFakeSleep("timedatectl", 90);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/config/get/request/n1", ""));
    ASSERT_TRUE(publishTo(broker.port(), Base + "info/get/request/i1", ""));
    ASSERT_TRUE(sub.waitFor({Base + "clock/ntp/config/get/response/n1", Base + "info/get/response/i1"}, 20s))
        << agent.log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(true, sub.last(Base + "clock/ntp/config/get/response/n1")["completed"]);

    // The sync runs timedatectl on the inspector's thread.
    const size_t ran = fakeCommandLog().size();
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/sync/request/s1", ""));
    ASSERT_TRUE(waitFor([ran] { return fakeCommandLog().size() > ran; }, 20s)) << agent.log();
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/config/get/request/n2", ""));
    ASSERT_TRUE(sub.waitFor({Base + "clock/ntp/config/get/response/n2"}, 20s)) << agent.log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(agent.waitLog("time limit of 5000 ms", 20s)) << agent.log();
}

// The server's RPC calls: a mapped method reaches the application on the
// device broker and its answer reaches the server; the two inspector
// methods are answered at once; an unmapped method gets nothing.
TEST(AgentThingsboardRpc, RelayedToTheApplication)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    json config = configFor(broker.url(), broker.url(), server.url());
    config["thingsboard"]["profile"] = agent.path("profile.json");
    writeFile(agent.path("profile.json"),
              R"({"name":"p","updatePolicy":"on-change","updateIntervalSec":60,)"
              R"("data":[["rpc","restartApp","apps/one",""]]})");
    Subscriber apps(broker.port(), "apps.txt", "apps/#");
    startAgent(agent, broker, config);
    ASSERT_TRUE(server.waitForTrace([](const json& e) { return e.value("type", "") == "subscribe"; }, 20s))
        << agent.log();
    ASSERT_TRUE(waitFor([&] { return agent.count("Connected to Thingsboard") >= 1; }, 20s)) << agent.log();

    server.push("v1/devices/me/rpc/request/41", R"({"method":"restartApp","params":{"now":true}})");
    ASSERT_TRUE(apps.waitFor({"apps/one/request/41"})) << agent.log();
    EXPECT_EQ(json::parse(R"({"now":true})"), apps.last("apps/one/request/41"));
    ASSERT_TRUE(publishTo(broker.port(), "apps/one/response/41", R"({"done":1})"));
    const auto relayed = server.waitForPublish("v1/devices/me/rpc/response/41", 10s);
    ASSERT_TRUE(relayed.has_value()) << agent.log();
    EXPECT_EQ(json::parse(R"({"done":1})"), json::parse((*relayed)["payload"].get<std::string>()));

    server.push("v1/devices/me/rpc/request/42", R"({"method":"ntpSync","params":{}})");
    // No upload address is configured: only a call that names one starts.
    server.push("v1/devices/me/rpc/request/43", R"({"method":"uploadLogs","params":{"url":"ftp://127.0.0.1:1/l"}})");
    server.push("v1/devices/me/rpc/request/45", R"({"method":"uploadLogs","params":{}})");
    server.push("v1/devices/me/rpc/request/44", R"({"method":"unmapped","params":{}})");
    const auto sync = server.waitForPublish("v1/devices/me/rpc/response/42", 10s);
    const auto upload = server.waitForPublish("v1/devices/me/rpc/response/43", 10s);
    const auto nowhere = server.waitForPublish("v1/devices/me/rpc/response/45", 10s);
    ASSERT_TRUE(sync && upload && nowhere) << agent.log();
    EXPECT_EQ("\"NTP sync started\"", (*sync)["payload"]);
    EXPECT_EQ("\"Upload started\"", (*upload)["payload"]);
    EXPECT_EQ("\"Upload failed. FTP url is empty\"", (*nowhere)["payload"]);
    EXPECT_FALSE(server.waitForPublish("v1/devices/me/rpc/response/44", 1500ms).has_value());
    EXPECT_EQ(0, apps.count("apps/one/request/44"));
}

// The server link follows the device broker: its loss closes the link and
// arms the reboot watchdog once; a new connection rebuilds the link and
// disarms the watchdog, so the next loss arms it again.
TEST(AgentThingsboardLink, DeviceBrokerLossClosesTheLinkAndArmsTheWatchdog)
{
    Mosquitto management;
    Mosquitto device;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    json config = configFor(management.url(), device.url(), server.url());
    config["thingsboard"]["rebootAfterDisconnectSec"] = 1800;
    startAgent(agent, management, config);
    const auto connections = [&] { return agent.count("Connected to Thingsboard : "); };
    const auto open = [&] {
        int n = 0;
        for (const json& c : server.connections())
            n += c.value("connected", false) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return connections() == 1 && open() == 1; }, 20s)) << agent.log();

    device.stop();
    ASSERT_TRUE(waitFor([&] { return open() == 0; }, 10s)) << agent.log();
    ASSERT_TRUE(agent.waitLog("Starting device's reboot timer for 1800 seconds")) << agent.log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(1, agent.count("Starting device's reboot timer"));
    EXPECT_EQ(0, agent.count("Invalid reboot after disconnect sec"));

    device.start();
    ASSERT_TRUE(waitFor([&] { return connections() == 2 && open() == 1; }, 30s)) << agent.log();
    device.stop();
    ASSERT_TRUE(waitFor([&] { return agent.count("Starting device's reboot timer") == 2; }, 10s)) << agent.log();
    for (const std::string& line : fakeCommandLog())
        EXPECT_EQ(std::string::npos, line.find("reboot")) << line;
}

// With the default configuration there is no profile file: a change from
// the management broker or from the server is applied in memory, and shows
// in what the agent answers and sends.
TEST(AgentProfile, ChangesApplyWithoutAProfileFile)
{
    ServerRig rig("on-change", 600);
    rig.config["thingsboard"]["profile"] = vorn::Config(tempPath("defaults.conf")).toJson()["thingsboard"]["profile"];
    ASSERT_EQ("", rig.config["thingsboard"]["profile"]);
    Subscriber sub(rig.broker.port(), "profile.txt");
    rig.agent.writeConfig(rig.config);
    writeFile(rig.agent.path(".token-dev-1-127.0.0.1"), "tok-1");
    rig.agent.start();
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "status")["backend"]["thingsboard"] == true; }, 30s))
        << rig.agent.log();

    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "profile/set/request/p1", R"({"name":"renamed"})"));
    ASSERT_TRUE(sub.waitFor({Base + "profile/set/response/p1"})) << rig.agent.log();
    json answer = sub.last(Base + "profile/set/response/p1");
    ASSERT_EQ(true, answer["completed"]) << answer;
    EXPECT_EQ("renamed", answer["data"]["name"]) << answer;

    rig.pushAttributes({{"config.profile.updatePolicy", "both"}});
    ASSERT_TRUE(waitFor([&] {
        EXPECT_TRUE(publishTo(rig.broker.port(), Base + "profile/get/request/g1", ""));
        return sub.last(Base + "profile/get/response/g1")["data"]["updatePolicy"] == "both";
    }, 30s)) << rig.agent.log();
    EXPECT_EQ("renamed", sub.last(Base + "profile/get/response/g1")["data"]["name"]);
    EXPECT_EQ(0, rig.agent.count("Profile not saved")) << rig.agent.log();
}

// A profile row whose topic the broker's access list could not hold as
// written ("#" or "+" beside other text, "#" before the last level, a blank
// at either end of a level, a control character of any range), or that
// would share topics with the management tree, is refused by profile/set
// and dropped from the server's profile attributes, whose other members
// still apply; a plain row with a variable level is taken.
TEST(AgentProfile, RowsTheAccessListCannotHoldAreRefused)
{
    ServerRig rig("on-change", 600);
    Subscriber sub(rig.broker.port(), "profile-rows.txt");
    rig.start();
    const std::string before = readFile(rig.agent.path("profile.json"));
    const char* topics[] = {
        "sensors/x#", "sensors/+x", "sensors/#/x", " app/x", "app/x ", "app /x", "app/\001x", "app/x\x7f",
        "app/\u0085x",
        // Inside, at and above the management tree vorn/device, and over it.
        "vorn/device/x", "vorn/device", "vorn", "$site/$dev", "+/device/#",
    };
    int id = 0;
    for (const char* topic : topics) {
        SCOPED_TRACE(topic);
        const std::string n = std::to_string(++id);
        const json request = {{"data", {{"telemetry", "t", topic, "v"}}}};
        ASSERT_TRUE(publishTo(rig.broker.port(), Base + "profile/set/request/p" + n, request.dump()));
        ASSERT_TRUE(sub.waitFor({Base + "profile/set/response/p" + n})) << rig.agent.log();
        const json answer = sub.last(Base + "profile/set/response/p" + n);
        EXPECT_EQ(false, answer["completed"]) << answer;
        EXPECT_NE(std::string::npos, answer.dump().find("Refused the device topic")) << answer;
        EXPECT_EQ(before, readFile(rig.agent.path("profile.json")));
    }
    const json good = json::array({"telemetry", "t", "app/$id/temp", "v"});
    ASSERT_TRUE(
        publishTo(rig.broker.port(), Base + "profile/set/request/ok", json{{"data", json::array({good})}}.dump()));
    ASSERT_TRUE(sub.waitFor({Base + "profile/set/response/ok"})) << rig.agent.log();
    EXPECT_EQ(true, sub.last(Base + "profile/set/response/ok")["completed"]) << rig.agent.log();
    EXPECT_EQ(json::array({good}), rig.file("profile.json")["data"]);

    rig.pushAttributes({{"config.profile.data", {{"telemetry", "t", "sensors/x#", "v"}}},
                        {"config.profile.name", "from-server"}});
    ASSERT_TRUE(waitFor([&] { return rig.file("profile.json")["name"] == "from-server"; }, 30s)) << rig.agent.log();
    EXPECT_EQ(json::array({good}), rig.file("profile.json")["data"]);
    EXPECT_TRUE(rig.agent.waitLog("Shared attribute config.profile.data ignored : Refused the device topic"))
        << rig.agent.log();
}

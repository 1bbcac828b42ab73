// The running agent against requests and messages that rebuild or reshape
// it: a device UUID through config/set in any spelling, links rebuilt while
// they report their own events, bursts of clock settings from the server and
// a transmit delay beyond what 32 bits hold.
#include "AgentProcess.h"
#include "Mosquitto.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// The management and device broker, the server stand-in and the agent, with
// a token the server takes.
class Rig
{
public:
    Rig() : server({"tok-1"})
    {
        config = configFor(broker.url(), broker.url(), server.url());
        config["thingsboard"]["txDelayMaxSec"] = 0;
        writeFile(agent.path(".token-dev-1-127.0.0.1"), "tok-1");
    }

    // Starts the agent in a scratch /etc/systemd and waits until the server
    // link is up.
    void start()
    {
        agent.writeConfig(config);
        agent.start();
        ASSERT_TRUE(agent.waitLog("Connected to Thingsboard", 30s)) << agent.log();
    }

    // Alive and not a zombie, and no sanitizer has spoken.
    void expectHealthy()
    {
        std::ifstream stat("/proc/" + std::to_string(agent.pid()) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        EXPECT_TRUE(!state.empty() && state != "Z") << agent.log();
        const std::string log = agent.log();
        EXPECT_EQ(std::string::npos, log.find("AddressSanitizer")) << log;
        EXPECT_EQ(std::string::npos, log.find("runtime error")) << log;
    }

    int threads() const
    {
        std::ifstream status("/proc/" + std::to_string(agent.pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 8, "Threads:") == 0)
                return std::stoi(line.substr(8));
        return -1;
    }

    json file() { return json::parse(readFile(agent.path("kelmon.conf")), nullptr, false); }

    Mosquitto broker;
    ThingsboardStandIn server;
    Agent agent;
    json config;
};

} // namespace

// The device UUID may hold a command that runs as root at the next start, so
// config/set never changes it, whatever spelling of the key carries the new
// value: the whole request is refused and nothing is saved. A device section
// that leaves the UUID out keeps the stored one, and the rest of it applies.
TEST(AgentConfigSet, DeviceUuidJudgedOnWhatWouldBeStored)
{
    Rig rig;
    Subscriber sub(rig.broker.port(), "uuid.txt");
    rig.start();
    const std::string marker = tempPath("ran");
    const std::string command = "$(touch " + marker + ")";
    const json level = {{"logUploadLevel", 3}};
    const json url = rig.config["device"]["url"];
    enum Outcome
    {
        Refused,
        // The store takes nothing of it (a text is no section), so it is
        // answered, and nothing changes either.
        Answered,
        // Answered, and the file's device section is then `device`.
        Applied,
    };
    struct Row
    {
        json request;
        Outcome outcome;
        json device;
    } rows[] = {
        {{{"", {{"device", {{"deviceUuid", command}}}}}}, Refused, {}},
        {{{"device", {{"deviceUuid", command}}}, {"inspector", level}}, Refused, {}},
        {{{"device/", {{"deviceUuid", command}}}}, Refused, {}},
        {{{"/device", {{"deviceUuid", command}}}}, Refused, {}},
        {{{"device//deviceUuid", command}}, Answered, {}},
        {{{"device/deviceUuid", command}}, Refused, {}},
        {{{"", {{"device/deviceUuid", command}}}}, Refused, {}},
        {{{"device", {{"/deviceUuid", command}}}}, Refused, {}},
        {{{"device", {{"deviceUuid", {{"x", command}}}}}}, Refused, {}},
        {{{"device", {{"deviceUuid", {command}}}}}, Refused, {}},
        // No command at all: the UUID is the device's, not the broker's.
        {{{"device", {{"deviceUuid", "someone-else"}}}}, Refused, {}},
        // A new section for the broker settings: the UUID it leaves out stays.
        {{{"device", {{"url", url}, {"username", "u7"}}}},
         Applied,
         {{"url", url}, {"username", "u7"}, {"deviceUuid", "dev-1"}}},
        {{{"device", {{"url", url}, {"password", "p8"}, {"deviceUuid", "dev-1"}}}},
         Applied,
         {{"url", url}, {"password", "p8"}, {"deviceUuid", "dev-1"}}},
        // A section that names the UUID is judged on it, whatever the rest.
        {{{"device", {{"url", url}, {"username", "u9"}, {"deviceUuid", ""}}}}, Refused, {}},
        {{{"device", {{"url", url}, {"username", "u9"}, {"deviceUuid", 5}}}}, Refused, {}},
        {{{"device", {{"url", url}, {"username", "u9"}, {"deviceUuid", nullptr}}}}, Refused, {}},
        {{{"device", {{"url", url}, {"username", "u9"}, {"deviceUuid", json::object()}}}}, Refused, {}},
        {{{"device", {{"url", url}, {"username", "u9"}, {"deviceUuid", "someone-else"}}}}, Refused, {}},
    };
    int id = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request.dump());
        const std::string before = readFile(rig.agent.path("kelmon.conf"));
        const std::string n = std::to_string(++id);
        ASSERT_TRUE(publishTo(rig.broker.port(), Base + "config/set/request/" + n, row.request.dump()));
        ASSERT_TRUE(sub.waitFor({Base + "config/set/response/" + n})) << rig.agent.log();
        const json answer = sub.last(Base + "config/set/response/" + n);
        EXPECT_EQ(row.outcome != Refused, answer["completed"]) << answer;
        const std::string desc = answer.contains("error") ? answer["error"].value("desc", "") : "";
        if (row.outcome == Refused)
            EXPECT_NE(std::string::npos, desc.find("device/deviceUuid")) << answer;
        else
            EXPECT_EQ("dev-1", answer.value(json::json_pointer("/data/device/deviceUuid"), std::string())) << answer;
        if (row.outcome == Applied)
            EXPECT_EQ(row.device, rig.file()["device"]);
        else
            EXPECT_EQ(before, readFile(rig.agent.path("kelmon.conf")));
    }

    // The same UUID with another change is a legal change of the section,
    // and it brings back nothing of the refused requests.
    json device = rig.file()["device"];
    device["username"] = "u9";
    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "config/set/request/99", json{{"device", device}}.dump()));
    ASSERT_TRUE(sub.waitFor({Base + "config/set/response/99"})) << rig.agent.log();
    EXPECT_EQ(true, sub.last(Base + "config/set/response/99")["completed"]);
    EXPECT_EQ(device, rig.file()["device"]);

    // Nor does the next start run anything.
    rig.agent.kill9();
    rig.agent.start();
    ASSERT_TRUE(rig.agent.waitLog("Connecting to 'Device' MQTT broker", 20s)) << rig.agent.log();
    EXPECT_FALSE(Utils::fileExists(marker));
}

// Each change of the device section rebuilds the device link, whose
// connection rebuilds the server link, and each change of the server section
// rebuilds that too, while the links report their own events: no link may
// be destroyed inside its own event.
TEST(AgentRebuild, LinksRebuiltWhileTheyReportTheirEvents)
{
    Rig rig;
    rig.start();
    const json device = rig.file()["device"];
    const json thingsboard = rig.file()["thingsboard"];
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        json d = device;
        d["username"] = "u" + std::to_string(round % 2);
        ASSERT_TRUE(publishTo(rig.broker.port(), Base + "config/set", json{{"device", d}}.dump()));
        std::this_thread::sleep_for(300ms);
        json t = thingsboard;
        t["mqttReconnectDelayMaxSec"] = round % 2;
        ASSERT_TRUE(publishTo(rig.broker.port(), Base + "config/set", json{{"thingsboard", t}}.dump()));
        std::this_thread::sleep_for(300ms);
    }
    // Still answering, and the links come back.
    Subscriber sub(rig.broker.port(), "rebuild.txt");
    // The retained document comes once the subscription is in place: an
    // answer published before then would pass it by.
    ASSERT_TRUE(sub.waitFor({Base + "info"})) << rig.agent.log();
    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "info/get/request/1", "{}"));
    EXPECT_TRUE(sub.waitFor({Base + "info/get/response/1"})) << rig.agent.log();
    const int connected = rig.agent.count("Connected to Thingsboard");
    EXPECT_TRUE(waitFor([&] { return rig.agent.count("Connected to Thingsboard") > connected; }, 20s) ||
                connected > 1)
        << rig.agent.log();
    rig.expectHealthy();
}

// A burst of clock settings from the server is applied on the manager's
// thread in the order it came (a run that queued up meanwhile as the state
// it leaves), the last value wins, and no thread is left behind per message.
// The GPS source's broker is either not up (each clock manager keeps a link
// of its own trying to connect, so managers left behind by a burst show in
// the thread count) or up (each rebuilt manager's link takes over the client
// id of the one before, which the broker then drops while it is being
// closed: the manager's thread must not wait on it for ever).
class ClockBurst : public ::testing::TestWithParam<bool>
{
};

TEST_P(ClockBurst, ClockSettingsAppliedInArrivalOrder)
{
    Rig rig;
    const bool brokerUp = GetParam();
    const std::string gps = "gps://127.0.0.1:" +
                            std::to_string(brokerUp ? rig.broker.port() : freeTcpPort()) + "/gnss/time";
    rig.config["clock"]["sources"] = json::array({gps});
    rig.start();
    // The threads of a started agent come and go with its links: settle.
    std::this_thread::sleep_for(1s);
    const int threadsBefore = rig.threads();
    // All in one go, as a server catching up on queued changes sends them:
    // they reach the agent faster than it applies them.
    // With the broker up each rebuild waits a while for the link it closes,
    // so that burst is shorter.
    const int Count = brokerUp ? 8 : 30;
    const int Last = 2000 + Count - 1;
    std::vector<std::string> burst;
    for (int i = 0; i < Count; ++i)
        burst.push_back(json{{"config.clock.syncSec", 2000 + i}}.dump());
    ASSERT_EQ(1, rig.server.pushBurst("v1/devices/me/attributes", burst));
    // Every applied section is logged; their values only ever rise.
    const auto applied = [&] {
        std::vector<int> values;
        const std::string log = rig.agent.log();
        const std::regex line(" syncSec  : (2[0-9]{3})");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
            values.push_back(std::stoi((*it)[1]));
        return values;
    };
    int peakThreads = threadsBefore;
    ASSERT_TRUE(waitFor(
        [&] {
            peakThreads = std::max(peakThreads, rig.threads());
            const std::vector<int> values = applied();
            return !values.empty() && values.back() == Last;
        },
        90s))
        << rig.agent.log();
    EXPECT_EQ(Last, rig.file()["clock"]["syncSec"]);
    const std::vector<int> values = applied();
    EXPECT_LE(values.size(), static_cast<size_t>(Count));
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_LT(values[i - 1], values[i]) << "applied " << values[i] << " after " << values[i - 1];

    // One clock manager is rebuilt at a time, not one thread per message.
    EXPECT_LE(peakThreads, threadsBefore + 6) << threadsBefore << " threads before";
    EXPECT_TRUE(waitFor([&] { return rig.threads() <= threadsBefore + 2; }, 5s))
        << rig.threads() << " threads, " << threadsBefore << " before";
    rig.expectHealthy();
}

INSTANTIATE_TEST_SUITE_P(AgentSharedAttributes, ClockBurst, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "GpsBrokerUp" : "GpsBrokerDown";
                         });

// The delay before the first periodic send is worked out in 64 bits: the
// largest maximum neither wraps into a delay that fires at once nor
// overflows.
TEST(AgentTimers, TransmitDelayBeyond32Bits)
{
    Rig rig;
    rig.config["thingsboard"]["txDelayMaxSec"] = INT_MAX;
    rig.start();
    ASSERT_TRUE(rig.agent.waitLog("Delaying periodic Data transmission for")) << rig.agent.log();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(0, rig.agent.count("Starting Data transmit timer")) << rig.agent.log();
    rig.expectHealthy();
}

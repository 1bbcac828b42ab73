// The agent's MQTT client ids against a local user: a broker gives an id to
// whoever connects with it last, and everything a user sees of the agent (its
// pid in ps) must not let them name one.
#include "AgentProcess.h"
#include "Mosquitto.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// The ids the broker logged for new connections whose id starts with prefix.
std::set<std::string> connectedIds(const std::string& brokerLog, const std::string& prefix)
{
    std::set<std::string> ids;
    const std::string marker = " as " + prefix;
    for (auto at = brokerLog.find(marker); at != std::string::npos; at = brokerLog.find(marker, at + 1)) {
        const auto start = at + 4;
        ids.insert(brokerLog.substr(start, brokerLog.find(' ', start) - start));
    }
    return ids;
}

} // namespace

// Clients that connect, and reconnect, under every id a user could build from
// the agent's pid take none of its links: management answers, no link of the
// agent is closed for another's connection, and the ids it uses hold a random
// part instead of the pid.
TEST(AgentClientIds, NoLocalUserTakesTheAgentsLinks)
{
    Mosquitto broker;
    Agent agent;
    json config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
    config["clock"]["sources"] = json::array({"gps://127.0.0.1:" + std::to_string(broker.port()) + "/gnss/time"});
    agent.writeConfig(config);
    agent.start();

    Subscriber sub(broker.port(), "docs.txt");
    ASSERT_TRUE(sub.waitFor({Base + "info"})) << agent.log();
    // The management, device and time-source links are all up.
    const auto linksUp = [&] {
        const std::string log = broker.log();
        return !connectedIds(log, "kelmon_").empty() && !connectedIds(log, "DeviceClient_").empty()
               && !connectedIds(log, "kelmon_gpsclksrc_").empty();
    };
    ASSERT_TRUE(waitFor(linksUp, 30s)) << broker.log();

    const std::string pid = std::to_string(agent.pid());
    const std::vector<std::string> guessed = {"kelmon_" + pid, "DeviceClient_" + pid, "kelmon_gpsclksrc_" + pid,
                                              "kelmon_gpsclksrc_" + pid + "_1"};
    std::vector<std::unique_ptr<ChildProcess>> intruders;
    for (const std::string& id : guessed) {
        // mosquitto_sub reconnects by itself whenever it is thrown off.
        intruders.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-i",
                                     id, "-t", "intruder/#"}));
    }
    for (const std::string& id : guessed)
        ASSERT_TRUE(waitFor([&] { return broker.log().find(" as " + id + " (") != std::string::npos; }, 30s)) << id;

    // Management still answers, request after request.
    for (const char* id : {"after-1", "after-2", "after-3"})
        drain(sub, broker.port(), id);

    const std::string log = broker.log();
    EXPECT_EQ(std::string::npos, log.find("already connected, closing old connection")) << log;
    const std::regex tagged("(kelmon_|DeviceClient_|kelmon_gpsclksrc_)[0-9a-f]{16}(_[0-9]+)?");
    std::set<std::string> agentIds;
    for (const char* prefix : {"kelmon_", "DeviceClient_"})
        for (const std::string& id : connectedIds(log, prefix))
            if (std::find(guessed.begin(), guessed.end(), id) == guessed.end())
                agentIds.insert(id);
    EXPECT_GE(agentIds.size(), 3u) << log;
    for (const std::string& id : agentIds) {
        EXPECT_TRUE(std::regex_match(id, tagged)) << id;
        EXPECT_EQ(std::string::npos, id.find(pid)) << id;
    }
}

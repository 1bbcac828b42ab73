// The agent's MQTT client ids against a local user and against a broker: a
// broker gives an id to whoever connects with it last, so neither what a user
// sees of the agent (its pid in ps) nor what one broker learns (the id of the
// link it serves) may let them name another link's id.
#include "AgentProcess.h"
#include "Mosquitto.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <map>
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

// The links of the agent, by the prefix of their ids: the longer prefix first,
// since "kelmon_" begins the time source's too.
const char* const LinkPrefixes[] = {"kelmon_gpsclksrc_", "vorn_mqtt_client_", "DeviceClient_", "kelmon_"};

// The link (its prefix) and the tag of an agent id; an empty link for an id
// that is none of the agent's or whose tag is not sixteen hex digits.
std::pair<std::string, std::string> splitId(const std::string& id)
{
    static const std::regex tagged("(kelmon_gpsclksrc_|vorn_mqtt_client_|DeviceClient_|kelmon_)([0-9a-f]{16})");
    std::smatch match;
    if (!std::regex_match(id, match, tagged))
        return {std::string(), id};
    return {match[1], match[2]};
}

// value written in base, lowest digit last, without leading zeros.
std::string inBase(unsigned long value, int base)
{
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % base]);
        value /= base;
    } while (value != 0);
    return text;
}

} // namespace

// Each link has a tag of its own, from a random source: the tags of two
// starts, and of the links of one start, are all different, none is the
// agent's pid in any base (with or without leading zeros), and none is in
// the agent's log. The time source and the server's broker are not the
// management broker's: a tag shared with them, one that follows from the
// pid, or one read from the log would hand them the others.
TEST(AgentClientIds, EveryLinkHasATagOfItsOwn)
{
    Mosquitto broker;
    Agent agent;
    json config = configFor(broker.url(), broker.url(), broker.url());
    config["clock"]["sources"] = json::array({"gps://127.0.0.1:" + std::to_string(broker.port()) + "/gnss/time"});
    agent.writeConfig(config);

    std::set<std::string> seen;
    std::vector<std::string> tags;
    for (int run = 0; run < 2; ++run) {
        agent.start();
        const pid_t pid = agent.pid();
        std::map<std::string, std::string> links;
        const auto allUp = [&] {
            links.clear();
            for (const std::string& id : connectedIds(broker.log(), "")) {
                const auto parts = splitId(id);
                if (!parts.first.empty() && seen.count(id) == 0)
                    links[parts.first] = parts.second;
            }
            return links.size() == std::size(LinkPrefixes);
        };
        ASSERT_TRUE(waitFor(allUp, 60s)) << "start " << run << "\n" << broker.log() << agent.log();
        // The system log has readers besides root: even at its most verbose,
        // the agent writes no tag there.
        const std::string said = agent.log();
        for (const auto& link : links) {
            EXPECT_EQ(std::string::npos, said.find(link.second)) << "the log shows the tag of " << link.first;
            seen.insert(link.first + link.second);
            tags.push_back(link.second);
            std::string value = link.second;
            value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
            for (int base = 2; base <= 36; ++base)
                EXPECT_NE(value, inBase(static_cast<unsigned long>(pid), base))
                    << link.first << link.second << " is pid " << pid << " in base " << base;
        }
        agent.kill9();
    }
    const std::set<std::string> distinct(tags.begin(), tags.end());
    EXPECT_EQ(distinct.size(), tags.size()) << broker.log();
}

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
    std::set<std::string> agentIds;
    for (const char* prefix : {"kelmon_", "DeviceClient_"})
        for (const std::string& id : connectedIds(log, prefix))
            if (std::find(guessed.begin(), guessed.end(), id) == guessed.end())
                agentIds.insert(id);
    EXPECT_GE(agentIds.size(), 3u) << log;
    for (const std::string& id : agentIds) {
        EXPECT_FALSE(splitId(id).first.empty()) << id;
        EXPECT_EQ(std::string::npos, id.find(pid)) << id;
    }
}

// Changes the running agent could not save: config/set and profile/set are
// answered with an error that says why, and the agent goes on reporting
// what its files hold, before and after a restart.
#include "AgentProcess.h"
#include "Mosquitto.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <unistd.h>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// The reply to one RPC on the management broker; null when none came.
json ask(Subscriber& sub, int port, const std::string& command, const std::string& id, const json& payload)
{
    if (!publishTo(port, Base + command + "/request/" + id, payload.is_null() ? "" : payload.dump()))
        return json();
    if (!sub.waitFor({Base + command + "/response/" + id}))
        return json();
    return sub.last(Base + command + "/response/" + id);
}

} // namespace

// The configuration and the profile live in files whose names leave no room
// for the temporary file that every save writes first (the configuration
// reached through a link, as devices keep it on a persistent partition), so
// that every save fails, as it would on a full disk, even for root.
TEST(AgentSaves, ChangesThatCouldNotBeSavedAreRefusedAndNothingChanges)
{
    Mosquitto broker;
    Agent agent;
    Subscriber sub(broker.port(), "saves.txt");
    const std::string confName = std::string(245, 'c') + ".conf";
    const std::string profileName = std::string(245, 'p') + ".json";
    json config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
    config["thingsboard"]["profile"] = agent.path(profileName);
    writeFile(agent.path(confName), config.dump(4));
    ASSERT_EQ(0, ::symlink(confName.c_str(), agent.path("kelmon.conf").c_str()));
    const json profile = {{"name", "p0"}, {"deviceKey", "k"}, {"deviceSecret", ""}, {"updatePolicy", "default"},
                          {"updateIntervalSec", 60}};
    writeFile(agent.path(profileName), profile.dump(4));
    writeFile(agent.path(".token-dev-1-127.0.0.1"), "token-1");
    agent.start();
    ASSERT_TRUE(agent.waitLog("Connecting to 'Device' MQTT broker", 20s)) << agent.log();
    ASSERT_TRUE(sub.waitFor({Base + "config", Base + "profile"})) << agent.log();
    const std::string confBefore = readFile(agent.path(confName));
    const std::string profileBefore = readFile(agent.path(profileName));
    const json configBefore = ask(sub, broker.port(), "config/get", "g0", json());
    ASSERT_EQ(config["update"], configBefore["data"]["update"]) << configBefore;

    json update = config["update"];
    update["ftpIntervalSec"] = 7777;
    json device = config["device"];
    device["username"] = "u9";
    const struct Row
    {
        const char* what;
        std::string command;
        json request;
        // What a saved change would have logged: a component rebuilt or told.
        const char* acted;
    } rows[] = {
        {"update section", "config/set", {{"update", update}}, "Update Configuration Changed"},
        {"device section", "config/set", {{"device", device}}, "Device Configuration Changed"},
        {"one key", "config/set", {{"mqtt/keepAliveSec", 17}}, "MQTT Configuration Changed"},
        {"profile", "profile/set", {{"name", "renamed"}, {"updateIntervalSec", 5}},
         "Device profile configuration changed"},
    };
    int id = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string n = std::to_string(++id);
        const int acted = agent.count(row.acted);
        const json answer = ask(sub, broker.port(), row.command, "s" + n, row.request);
        EXPECT_EQ(false, answer["completed"]) << answer;
        const std::string desc = answer.contains("error") ? answer["error"].value("desc", "") : "";
        EXPECT_NE(std::string::npos, desc.find("File name too long")) << answer;
        EXPECT_EQ(configBefore["data"], ask(sub, broker.port(), "config/get", "c" + n, json())["data"]);
        EXPECT_EQ(profile, ask(sub, broker.port(), "profile/get", "p" + n, json())["data"]);
        EXPECT_EQ(confBefore, readFile(agent.path(confName)));
        EXPECT_EQ(profileBefore, readFile(agent.path(profileName)));
        EXPECT_EQ(acted, agent.count(row.acted)) << agent.log();
    }

    // The next start finds what the agent reported.
    const std::string started = "Connecting to 'Device' MQTT broker";
    const int starts = agent.count(started);
    agent.kill9();
    Subscriber again(broker.port(), "saves-again.txt");
    agent.start();
    // The log goes on in the same file.
    ASSERT_TRUE(waitFor([&] { return agent.count(started) > starts; }, 20s)) << agent.log();
    ASSERT_TRUE(again.waitFor({Base + "config", Base + "profile"})) << agent.log();
    EXPECT_EQ(configBefore["data"], ask(again, broker.port(), "config/get", "after", json())["data"]);
    EXPECT_EQ(profile, ask(again, broker.port(), "profile/get", "after", json())["data"]);
}

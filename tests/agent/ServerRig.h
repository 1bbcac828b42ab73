#pragma once

// The running agent between a device broker (also its management broker) and
// the server stand-in, with a profile of one telemetry row and one
// shared-attribute row, and what the agent published to the server.
#include "AgentProcess.h"
#include "Mosquitto.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace agenttest {

constexpr const char* Telemetry = "v1/devices/me/telemetry";
constexpr const char* Attributes = "v1/devices/me/attributes";

class ServerRig
{
public:
    ServerRig(const std::string& policy, int intervalSec) : server({"tok-1"})
    {
        // The disk probe reads df's table.
        setFakeCommand("df", readFixture("inspector/df"));
        config = configFor(broker.url(), broker.url(), server.url());
        config["thingsboard"]["profile"] = agent.path("profile.json");
        config["thingsboard"]["txDelayMaxSec"] = 0;
        config["update"]["ftpMode"] = "passive";
        profile = {{"name", "p"},
                   {"deviceKey", "k"},
                   {"deviceSecret", "s"},
                   {"updatePolicy", policy},
                   {"updateIntervalSec", intervalSec},
                   {"data",
                    {{"telemetry", "temp", "app/sensor", "temp"}, {"shared_attribute", "led", "app/led", "state"}}}};
        writeFile(agent.path(".token-dev-1-127.0.0.1"), "tok-1");
    }

    // Starts the agent and waits for its first full send. A loaded machine
    // took 11 s for the start alone, so the bound is generous.
    void start()
    {
        launch();
        // Telemetry, then the client attributes, then the echo.
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return fullSends().size() >= 1 && published(Attributes).size() >= 2; }, std::chrono::seconds(60)))
            << agent.log();
    }

    // Starts the agent with the configuration and profile as they are now.
    void launch()
    {
        agent.writeConfig(config);
        writeFile(agent.path("profile.json"), profile.dump(4));
        agent.start();
    }

    // What the device published on topic, in order.
    std::vector<json> published(const std::string& topic)
    {
        std::vector<json> out;
        for (const json& event : server.events("publish"))
            if (event["topic"] == topic)
                out.push_back(json::parse(event["payload"].get<std::string>(), nullptr, false));
        return out;
    }
    // The monotonic times of the telemetry messages of full sends.
    std::vector<double> fullSends()
    {
        std::vector<double> out;
        for (const json& event : server.events("publish"))
            if (event["topic"] == Telemetry &&
                event["payload"].get<std::string>().find("state_device_memory") != std::string::npos)
                out.push_back(event["mono"].get<double>());
        return out;
    }
    int count(const std::string& topic, const json& payload)
    {
        int n = 0;
        for (const json& p : published(topic))
            n += p == payload;
        return n;
    }
    // The last "shared" echo that holds key.
    json echoed(const std::string& key)
    {
        json found;
        for (const json& p : published(Attributes))
            if (p.contains("shared") && p["shared"].contains(key))
                found = p["shared"][key];
        return found;
    }
    void publishApp(const std::string& topic, const json& payload)
    {
        const std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -t " +
                                    Utils::shellQuote(topic) + " -m " + Utils::shellQuote(payload.dump()) +
                                    " -i app-pub";
        ASSERT_EQ(0, std::system(command.c_str()));
    }
    void pushAttributes(const json& attributes)
    {
        ASSERT_GE(server.push(Attributes, attributes.dump()), 1);
    }
    json file(const std::string& name) { return json::parse(readFile(agent.path(name)), nullptr, false); }

    Mosquitto broker;
    ThingsboardStandIn server;
    Agent agent;
    json config;
    json profile;
};

} // namespace agenttest

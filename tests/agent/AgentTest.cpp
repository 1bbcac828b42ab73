// The kelmon program run as a process: its command line, its configuration
// file, the management link with its documents, and the server link that
// follows the device broker.
#include "AgentProcess.h"
#include "Config.h"
#include "Json.h"
#include "Log.h"
#include "Manager.h"
#include "Mosquitto.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

TEST(AgentCommandLine, HelpVersionAndBadOption)
{
    Agent agent;
    const std::string bin = Utils::shellQuote(agent.path("kelmon"));
    const std::string banner = std::string("kelmon v") + KELMON_VERSION + " (";
    int status = 0;

    std::string out = runCommand(bin + " -h 2>/dev/null", status);
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0u, out.find(banner));
    EXPECT_NE(std::string::npos, out.find("Usage:\n  kelmon [options]\n"));
    EXPECT_NE(std::string::npos, out.find("  kelmon -ecvv --conf kelmon.conf\n\n"));

    out = runCommand(bin + " --version 2>/dev/null", status);
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0u, out.find(banner));
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n'));

    out = runCommand(bin + " -x 2>/dev/null", status);
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, out.find(")\nERROR: Could not parse arguments\n"));
    // The log was never opened: nothing was written into the run folder.
    EXPECT_FALSE(Utils::fileExists(agent.path("kelmon.conf")));
}

// Started from another folder (the test's), with the management broker down.
TEST(AgentConfiguration, DefaultsBrokenFileAndPartialFile)
{
    const std::string partial = "{\"mqtt\": {\"url\": \"tcp://127.0.0.1:1\"}}";
    struct Case
    {
        const char* name;
        const char* content;   // nullptr: no file
        bool keptAsIs;
        const char* logged;
    } cases[] = {
        {"missing", nullptr, false, "Loading default configuration"},
        {"broken", "{ not json", false, "ERROR: Invalid JSON format : "},
        {"only a management URL", partial.c_str(), true, "Management MQTT connection failed"},
    };
    vorn::Config expected(tempPath("expected.conf"));
    const std::string defaults = readFile(tempPath("expected.conf"));
    ASSERT_FALSE(defaults.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        if (c.content)
            writeFile(agent.path("kelmon.conf"), c.content);
        agent.start({"-e", "-v", "-v"}, true);
        ASSERT_TRUE(agent.waitLog(c.logged)) << agent.log();
        ASSERT_TRUE(agent.waitLog("Management MQTT connection failed")) << agent.log();
        // Errors only, warnings and information lines at level 2.
        EXPECT_TRUE(agent.waitLog("Log level is : 2"));
        EXPECT_EQ(c.keptAsIs ? std::string(c.content) : defaults, readFile(agent.path("kelmon.conf")));
        agent.kill9();
        ::unlink(agent.path("kelmon").c_str());
        ::unlink(agent.logFile().c_str());
        Utils::removePath(agent.dir());
    }
}

// Down at start, retried every 5 s with nothing else started; once up, the
// documents are published, again after a broker restart, and a killed agent
// leaves its last will.
TEST(AgentManagementLink, StartsOnlyOnceTheBrokerAnswers)
{
    Mosquitto broker;
    broker.stop();
    Agent agent;
    json config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
    config["mqtt"]["username"] = "manager";
    config["mqtt"]["password"] = "hunter2-secret";
    agent.writeConfig(config);
    // A token, so that no provisioning wait holds up the device link's slot.
    writeFile(agent.path(".token-dev-1-127.0.0.1"), "token-1");
    agent.start();

    // The second attempt comes 5 s after the first; a busy machine may take
    // seconds more to start a sanitized agent at all.
    ASSERT_TRUE(waitFor([&] { return agent.count("ERROR: Management MQTT connection failed : ") >= 2; }, 30s))
        << agent.log();
    const std::string log = agent.log();
    const std::vector<double> failures = agent.timesOf("Management MQTT connection failed");
    ASSERT_GE(failures.size(), 2u);
    EXPECT_EQ(std::string::npos, log.find("Initializing Clock Manager"));
    EXPECT_EQ(std::string::npos, log.find("Connecting to 'Device' MQTT broker"));
    // The first attempt is made at start, not one retry period later.
    EXPECT_LT(failures[0], 4.0);
    EXPECT_NEAR(5.0, failures[1] - failures[0], 1.0) << log;

    broker.start();
    Subscriber sub(broker.port(), "sub1.txt");
    ASSERT_TRUE(sub.waitFor({"vorn/device/info", "vorn/device/status", "vorn/device/config", "vorn/device/profile",
                             "vorn/device/clock"}))
        << agent.log();

    EXPECT_EQ(json::parse(R"({"device":{"uuid":"dev-1"},"service":{"type":"dms","version":")" +
                          std::string(KELMON_VERSION) + "\"}}"),
              sub.last("vorn/device/info"));
    EXPECT_EQ(json::parse(R"({"backend":{"device":false,"inspector":false,"thingsboard":false},"service":true})"),
              sub.last("vorn/device/status"));
    EXPECT_EQ(json::parse(readFile(agent.path("kelmon.conf"))), sub.last("vorn/device/config"));
    EXPECT_EQ(json::parse(R"({"deviceKey":"","deviceSecret":"","name":"","updateIntervalSec":60,)"
                          R"("updatePolicy":"default"})"),
              sub.last("vorn/device/profile"));
    const json clock = sub.last("vorn/device/clock");
    EXPECT_TRUE(clock["time"].is_string());
    EXPECT_TRUE(clock["unixtime"].is_number_integer());
    EXPECT_TRUE(clock["offset"].is_number_integer());
    EXPECT_TRUE(clock["timezone"].is_null());
    EXPECT_EQ(false, clock["synced"]);
    EXPECT_TRUE(clock["source"].is_null());
    // The management link's id: its readable prefix, then a random part.
    EXPECT_TRUE(std::regex_search(broker.log(), std::regex(" as kelmon_[0-9a-f]{16} \\(")));

    // The start-up order, each step after the documents.
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 12s)) << agent.log();
    const char* order[] = {"Management MQTT Connected", "Initializing Clock Manager",
                           "Initializing Inspector Manager", "Initializing Software Update Manager",
                           "Initializing Firmware Update Manager", "Connecting to 'Device' MQTT broker",
                           "Installing pending updates : type=0"};
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i)
        EXPECT_LE(agent.timeOf(order[i - 1]), agent.timeOf(order[i])) << order[i];
    const double started = agent.timeOf("Connecting to 'Device' MQTT broker");
    EXPECT_NEAR(5.0, agent.timeOf("Installing pending updates : type=0") - started, 1.0);
    // The documents show the components now running.
    ASSERT_TRUE(waitFor([&] { return sub.last("vorn/device/status")["backend"]["device"] == true; }, 10s));
    EXPECT_TRUE(sub.last("vorn/device/status")["update"]["software"]["current"].is_null());

    // Neither the password nor anything else secret reaches the log.
    EXPECT_EQ(std::string::npos, agent.log().find("hunter2-secret"));

    // A restarted broker has lost the retained documents: they come again.
    broker.restart();
    Subscriber again(broker.port(), "sub2.txt");
    ASSERT_TRUE(again.waitFor({"vorn/device/info", "vorn/device/status", "vorn/device/config"}, 20s))
        << agent.log();

    agent.kill9();
    Subscriber will(broker.port(), "sub3.txt");
    ASSERT_TRUE(will.waitFor({"vorn/device/status"}, 10s));
    EXPECT_EQ(json::parse(R"({"service":false})"), will.last("vorn/device/status"));
}

// The device broker's connection brings up the server link, with the token
// from the token file or by provisioning; an update interval of 0 from the
// profile file starts no endless sending.
TEST(AgentThingsboardLink, FollowsTheDeviceBroker)
{
    struct Case
    {
        const char* name;
        bool tokenFile;
    } cases[] = {{"token file", true}, {"provisioning", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mosquitto broker;
        ThingsboardStandIn server({"tok-1"});
        if (!c.tokenFile)
            server.setProvisionSuccess("tok-1");
        Agent agent;
        json config = configFor(broker.url(), broker.url(), server.url());
        config["thingsboard"]["profile"] = agent.path("profile.json");
        agent.writeConfig(config);
        writeFile(agent.path("profile.json"),
                  R"({"name":"p","deviceKey":"k","deviceSecret":"very-secret","updatePolicy":"default",)"
                  R"("updateIntervalSec":0})");
        if (c.tokenFile)
            writeFile(agent.path(".token-dev-1-127.0.0.1"), "tok-1");
        Subscriber sub(broker.port(), std::string("tb-") + (c.tokenFile ? "token" : "provision") + ".txt");
        agent.start();

        ASSERT_TRUE(waitFor([&] { return sub.last("vorn/device/status")["backend"]["thingsboard"] == true; }, 20s))
            << agent.log();
        EXPECT_EQ(true, sub.last("vorn/device/status")["backend"]["device"]);
        EXPECT_EQ("tok-1", readFile(agent.path(".token-dev-1-127.0.0.1")).substr(0, 5));
        ASSERT_TRUE(agent.waitLog("Data transmit interval of 0 sec(s) refused")) << agent.log();
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(1, agent.count("Sending device data"));
        EXPECT_EQ(std::string::npos, agent.log().find("very-secret"));
        agent.kill9();
        ::unlink(agent.path("kelmon").c_str());
        ::unlink(agent.logFile().c_str());
        Utils::removePath(agent.dir());
    }
}

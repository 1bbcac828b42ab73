// The running agent between the device broker and the server stand-in: what
// it sends as telemetry and attributes, when, and what the server's shared
// attributes change.
#include "AgentProcess.h"
#include "ServerRig.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

// The full send at connection carries the agent's own figures and the echo
// of its configuration; application data goes out once per change; the data
// timer sends every interval while the device broker is up.
TEST(AgentTelemetry, FullSendChangeSendAndDataTimer)
{
    ServerRig rig("default", 5);
    rig.start();

    const std::vector<json> attributes = rig.published(Attributes);
    ASSERT_GE(attributes.size(), 2u);
    const json& info = attributes[0];
    EXPECT_EQ(KELMON_VERSION, info.value("info_kelmon_version", ""));
    EXPECT_EQ("0.0.0", info.value("info_bundle_software_current", ""));
    EXPECT_EQ("0.0.0", info.value("info_bundle_firmware_current", ""));
    EXPECT_EQ("", info.value("info_bundle_software_pending", "x"));
    EXPECT_EQ("", info.value("info_bundle_firmware_pending", "x"));
    for (const char* period : {"today", "month"})
        for (const char* figure : {"sent", "received", "disconnections", "failedConnect", "since", "until"}) {
            const std::string key = std::string("thingsboard.stats.") + period + "." + figure;
            EXPECT_TRUE(info.contains(key) && info[key].is_number_integer()) << key;
        }

    const json& shared = attributes[1]["shared"];
    EXPECT_EQ(false, shared["config_update_installOnDownload"]);
    EXPECT_EQ("passive", shared["config_update_ftpMode"]);
    EXPECT_TRUE(shared["config_update_ftpIntervalSec"].is_number_integer());
    EXPECT_TRUE(shared["config_inspector_statsUpdateIntervalSec"].is_number_integer());
    EXPECT_TRUE(shared["config_inspector_logFtpMode"].is_string());
    EXPECT_FALSE(shared.contains("config_update_storage"));
    EXPECT_EQ("default", shared["config.profile.updatePolicy"]);
    EXPECT_EQ(5, shared["config.profile.updateIntervalSec"]);
    EXPECT_EQ(rig.profile["data"], shared["config.profile.data"]);
    for (const char* key : {"config.clock.ntp.enabled", "config.clock.ntp.server", "config.clock.ntp.fallback",
                            "config.clock.ntp.pollIntervalMinSec", "config.clock.ntp.pollIntervalMaxSec",
                            "config.clock.ntp.rootDistanceMaxSec", "config.clock.timezone"})
        EXPECT_TRUE(shared.contains(key)) << key;
    EXPECT_EQ(0, shared["config.clock.syncSec"]);
    for (const char* key : {"config.clock.sources.0", "config.clock.sources.1", "config.clock.sources.2"})
        EXPECT_EQ("", shared[key]) << key;

    const json telemetry = rig.published(Telemetry).at(0);
    EXPECT_GT(telemetry["state_device_memory"]["total"].get<double>(), 0);
    // The root file system of the df fixture.
    bool root = false;
    for (const json& disk : telemetry["state_device_disks"])
        root = root || (disk["mount"] == "/" && disk["total"] == 15023184ull * 1024);
    EXPECT_TRUE(root) << telemetry["state_device_disks"];
    EXPECT_TRUE(telemetry["state_device_cpu"].contains("usage"));
    EXPECT_TRUE(telemetry["clock.ntp.sync"].is_boolean());
    EXPECT_TRUE(telemetry.contains("clock.ntp.details"));
    EXPECT_EQ(false, telemetry["clock.sync"]);
    EXPECT_EQ("none", telemetry["clock.source"]);

    // One send per change of the data, none for a repeat.
    rig.publishApp("app/sensor", {{"temp", 21.5}});
    ASSERT_TRUE(waitFor([&] { return rig.count(Telemetry, {{"temp", 21.5}}) == 1; })) << rig.agent.log();
    rig.publishApp("app/sensor", {{"temp", 21.5}});
    // The change after it is handled after it: once that is sent, the repeat
    // had its turn.
    rig.publishApp("app/sensor", {{"temp", 22.5}});
    ASSERT_TRUE(waitFor([&] { return rig.count(Telemetry, {{"temp", 22.5}}) == 1; })) << rig.agent.log();
    EXPECT_EQ(1, rig.count(Telemetry, {{"temp", 21.5}}));

    // Connection, then every 5 s; the periodic send carries the latest data.
    // A busy machine delays a send's gathering and its way to the server:
    // a send may come late, never much early.
    ASSERT_TRUE(waitFor([&] { return rig.fullSends().size() >= 3; }, 60s)) << rig.agent.log();
    const std::vector<double> sends = rig.fullSends();
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_GE(sends[i] - sends[i - 1], 3.5) << i;
        EXPECT_LE(sends[i] - sends[i - 1], 8.0) << i;
    }
    EXPECT_EQ(22.5, rig.published(Telemetry).back().value("temp", 0.0));

    // Without the device broker the server link goes, and the timer with it.
    rig.broker.stop();
    ASSERT_TRUE(rig.agent.waitLog("Stopping Data transmit timer")) << rig.agent.log();
    const size_t before = rig.fullSends().size();
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(before, rig.fullSends().size());
}

// The server's shared attributes change the configuration file, the clock
// section and the profile, and come back in the echo; a deleted key resets
// its setting; values that do not fit and other applications' keys change
// nothing.
TEST(AgentSharedAttributes, ChangeTheConfigurationAndComeBack)
{
    ServerRig rig("default", 60);
    rig.start();

    rig.pushAttributes({{"config_update_ftpIntervalSec", 120},
                        {"config.clock.sources.0", "ntp"},
                        {"config.clock.syncSec", 30},
                        {"config.profile.updatePolicy", "interval"},
                        {"config.profile.updateIntervalSec", 0},
                        // An application's key whose third part names a profile member.
                        {"sensor.limits.updatePolicy", "on-change"}});
    ASSERT_TRUE(waitFor([&] { return rig.file("kelmon.conf")["clock"]["syncSec"] == 30; })) << rig.agent.log();
    const json conf = rig.file("kelmon.conf");
    EXPECT_EQ(120, conf["update"]["ftpIntervalSec"]);
    // Kept as an array by priority.
    EXPECT_EQ("ntp", conf["clock"]["sources"][0]);
    ASSERT_TRUE(waitFor([&] { return rig.echoed("config.clock.sources.0") == "ntp"; })) << rig.agent.log();
    EXPECT_EQ(30, rig.echoed("config.clock.syncSec"));
    EXPECT_EQ("interval", rig.file("profile.json")["updatePolicy"]);
    EXPECT_EQ("interval", rig.echoed("config.profile.updatePolicy"));
    // An interval of 0 starts no endless sending.
    EXPECT_TRUE(rig.agent.waitLog("Data transmit interval of 0 sec(s) refused")) << rig.agent.log();

    // Under "interval" a data change is not sent.
    rig.publishApp("app/sensor", {{"temp", 22}});
    ASSERT_TRUE(rig.agent.waitLog("WARN: Aborting send due to profile policy : interval")) << rig.agent.log();
    EXPECT_EQ(0, rig.count(Telemetry, {{"temp", 22}}));

    // Whole seconds only; a deleted key takes its reset value, not the default.
    rig.pushAttributes(
        {{"config.clock.syncSec", 60.5}, {"deleted", {"config_update_ftpIntervalSec", "config_update_ftpMode"}}});
    ASSERT_TRUE(waitFor([&] { return rig.file("kelmon.conf")["update"]["ftpMode"] == "auto"; })) << rig.agent.log();
    EXPECT_EQ(0, rig.file("kelmon.conf")["update"]["ftpIntervalSec"]);
    ASSERT_TRUE(rig.agent.waitLog("ERROR: Shared attribute config.clock.syncSec ignored")) << rig.agent.log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(30, rig.file("kelmon.conf")["clock"]["syncSec"]);
    // Only the send at connection: the refused interval sends nothing more.
    EXPECT_EQ(1u, rig.fullSends().size());
}

// The applications get their shared attributes whatever else the message
// holds: values of the wrong type cost only their own key.
TEST(AgentSharedAttributes, BadValuesCostOnlyTheirOwnKey)
{
    ServerRig rig("default", 60);
    Subscriber app(rig.broker.port(), "led.txt", "app/led/set");
    rig.start();

    rig.server.push(Attributes, R"({"config_update_installOnDownload":"true",)"
                                R"("config_update_downloadMaxRetries":1e30,)"
                                R"("config_update_ftpIntervalSec":77,)"
                                R"("config_inspector_logUploadLevel":"high",)"
                                R"("config_inspector_logUploadSplitHours":true,)"
                                R"("config.profile.data":[[1,2,3,4]],)"
                                R"("config.profile.name":"renamed",)"
                                R"("config.profile.updateIntervalSec":"often",)"
                                R"("deleted":[5,"config_update_ftpUrl"],)"
                                R"("led":1})");
    ASSERT_TRUE(app.waitFor({"app/led/set"})) << rig.agent.log();
    EXPECT_EQ(json({{"state", 1}}), app.last("app/led/set"));

    ASSERT_TRUE(waitFor([&] { return rig.file("kelmon.conf")["update"]["ftpIntervalSec"] == 77; }))
        << rig.agent.log();
    const json conf = rig.file("kelmon.conf");
    EXPECT_EQ(false, conf["update"]["installOnDownload"]);
    EXPECT_EQ("", conf["update"]["ftpUrl"]);
    EXPECT_EQ(1, conf["inspector"]["logUploadSplitHours"]);
    for (const char* key : {"config_update_installOnDownload", "config_update_downloadMaxRetries",
                            "config_inspector_logUploadLevel", "config.profile.data",
                            "config.profile.updateIntervalSec", "deleted"})
        EXPECT_TRUE(rig.agent.waitLog(std::string("ERROR: Shared attribute ") + key + " ignored")) << key;
    EXPECT_NE(std::string::npos, rig.agent.log().find("type must be boolean, but is string"));

    // The bad row leaves the rows alone; the good member of the same message counts.
    ASSERT_TRUE(waitFor([&] { return rig.file("profile.json")["name"] == "renamed"; })) << rig.agent.log();
    const json profile = rig.file("profile.json");
    EXPECT_EQ(rig.profile["data"], profile["data"]);
    EXPECT_EQ(60, profile["updateIntervalSec"]);
}

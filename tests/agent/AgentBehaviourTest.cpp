// The running agent's answers to the server's NTP and clock-source
// attributes, its log uploads as its peers see them, the server link's
// refusals and late device UUIDs, and the device link rebuilt under its own
// events.
#include "AgentProcess.h"
#include "FtpServer.h"
#include "Mosquitto.h"
#include "ServerRig.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// The payloads of the messages on topic from the index-th on.
std::vector<json> messagesFrom(const Subscriber& sub, const std::string& topic, size_t index)
{
    std::vector<json> out;
    for (const auto& m : sub.messages())
        if (m.first == topic)
            out.push_back(json::parse(m.second, nullptr, false));
    out.erase(out.begin(), out.begin() + static_cast<long>(std::min(index, out.size())));
    return out;
}

// The sources of the configuration file's clock section, best first. The
// file keeps their order, not their numbers.
std::vector<std::string> configuredSources(const json& conf)
{
    std::vector<std::string> out;
    for (const json& source : conf["clock"].value("sources", json::array()))
        out.push_back(source.is_string() ? source.get<std::string>() : source.dump());
    return out;
}

} // namespace

// The six NTP keys from the server reach the system's NTP settings; what the
// system then has comes back to the server with an event, and to the
// management broker; a deleted key resets a list but leaves a number alone.
TEST(AgentSharedAttributes, NtpKeysChangeTheSystemSettingsAndComeBack)
{
    // Network time on, as a Debian 12 system reports it.
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252.out"));
    ServerRig rig("on-change", 60);
    Subscriber sub(rig.broker.port(), "ntp-config.txt", Base + "clock/ntp/config");
    rig.start();
    // The answer to the agent's request for all attributes posts the NTP
    // settings as they are then: it must not overtake a change of the test.
    ASSERT_TRUE(rig.server.waitForTrace(
        [](const json& e) {
            return e.value("type", "") == "publish" &&
                   e.value("topic", "").rfind("v1/devices/me/attributes/request/", 0) == 0 &&
                   json::parse(e.value("payload", ""), nullptr, false) == json::object();
        },
        15s))
        << rig.agent.log();
    std::this_thread::sleep_for(500ms);

    struct Step
    {
        json attributes;
        json echo;   // the NTP group the server gets back
    } steps[] = {
        {{{"config.clock.ntp.server", "ntp1.example.org"},
          {"config.clock.ntp.fallback", {"ntp2.example.org", "ntp3.example.org"}},
          {"config.clock.ntp.pollIntervalMinSec", 64},
          {"config.clock.ntp.pollIntervalMaxSec", 1024},
          {"config.clock.ntp.rootDistanceMaxSec", 7}},
         {{"config.clock.ntp.enabled", true},
          {"config.clock.ntp.server", "ntp1.example.org"},
          {"config.clock.ntp.fallback", {"ntp2.example.org", "ntp3.example.org"}},
          {"config.clock.ntp.pollIntervalMinSec", 64},
          {"config.clock.ntp.pollIntervalMaxSec", 1024},
          {"config.clock.ntp.rootDistanceMaxSec", 7}}},
        {{{"deleted", {"config.clock.ntp.fallback", "config.clock.ntp.pollIntervalMinSec"}}},
         {{"config.clock.ntp.enabled", true},
          {"config.clock.ntp.server", "ntp1.example.org"},
          {"config.clock.ntp.fallback", json::array()},
          {"config.clock.ntp.pollIntervalMinSec", 64},
          {"config.clock.ntp.pollIntervalMaxSec", 1024},
          {"config.clock.ntp.rootDistanceMaxSec", 7}}},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.attributes.dump());
        ++n;
        rig.pushAttributes(s.attributes);
        // The settings are written with fsync: slow on a busy disk.
        ASSERT_TRUE(
            waitFor([&] { return rig.count(Telemetry, {{"clock.ntp.event", "NTP Config changed"}}) == n; }, 20s))
            << rig.agent.log();
        EXPECT_EQ(1, rig.count(Attributes, {{"shared", s.echo}})) << rig.published(Attributes).back();
        ASSERT_TRUE(waitFor([&] { return sub.count(Base + "clock/ntp/config") == n; })) << rig.agent.log();
        const json event = sub.last(Base + "clock/ntp/config");
        EXPECT_EQ(s.echo["config.clock.ntp.server"], event["server"]) << event;
        EXPECT_EQ(s.echo["config.clock.ntp.fallback"], event["fallback"]) << event;
        EXPECT_EQ(s.echo["config.clock.ntp.pollIntervalMinSec"], event["pollIntervalMinSec"]) << event;
    }
    int restarts = 0;
    for (const std::string& line : fakeCommandLog())
        restarts += line == "systemctl restart systemd-timesyncd";
    EXPECT_EQ(2, restarts);
}

// A clock source goes when the server deletes its key, sends an empty text or
// a value that is no text; the others stay where they are.
TEST(AgentSharedAttributes, ClockSourcesRemovedByDeletionEmptyTextOrNoText)
{
    ServerRig rig("on-change", 60);
    rig.start();

    struct Step
    {
        json attributes;
        std::vector<std::string> sources;   // by priority after the step
    } steps[] = {
        {{{"config.clock.sources.0", "ntp"}, {"config.clock.sources.1", "tb"}, {"config.clock.sources.2", "thingsboard"}},
         {"ntp", "tb", "thingsboard"}},
        {{{"deleted", {"config.clock.sources.0"}}}, {"", "tb", "thingsboard"}},
        {{{"config.clock.sources.1", ""}}, {"", "", "thingsboard"}},
        {{{"config.clock.sources.2", 5}}, {"", "", ""}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.attributes.dump());
        rig.server.clearTrace();
        rig.pushAttributes(s.attributes);
        // The clock group goes back once the clock has been rebuilt.
        ASSERT_TRUE(waitFor([&] { return !rig.echoed("config.clock.sources.0").is_null(); })) << rig.agent.log();
        std::vector<std::string> kept;
        for (size_t i = 0; i < s.sources.size(); ++i) {
            const std::string key = "config.clock.sources." + std::to_string(i);
            EXPECT_EQ(s.sources[i], rig.echoed(key)) << key;
            if (!s.sources[i].empty())
                kept.push_back(s.sources[i]);
        }
        EXPECT_EQ(kept, configuredSources(rig.file("kelmon.conf")));
    }
}

// A log upload, asked on the management broker or by the server, reports
// each archive and its end on the management broker and to the server.
TEST(AgentLogUpload, ProgressAndCompletionReachBothPeers)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    FtpServer ftp;
    ServerRig rig("on-change", 60);
    rig.config["inspector"]["logUploadUrl"] = ftp.url("/logs");
    // Only the uploads the test asks for.
    rig.config["inspector"]["logUploadIntervalHours"] = 0;
    Subscriber sub(rig.broker.port(), "upload.txt", Base + "logs/upload/#");
    rig.start();

    struct Row
    {
        const char* name;
        std::function<void(const json&)> ask;
        std::vector<std::string> archives;
        json params;
    };
    const std::vector<Row> rows = {
        {"management",
         [&](const json& params) { ASSERT_TRUE(publishTo(rig.broker.port(), Base + "logs/upload", params.dump())); },
         {"system-7-20240101_000000-20240101_010000.tar.xz", "system-7-20240101_010000-20240101_020000.tar.xz"},
         {{"since", "2024-01-01 00:00:00"}, {"until", "2024-01-01 02:00:00"}}},
        {"server",
         [&](const json& params) {
             ASSERT_EQ(1, rig.server.push("v1/devices/me/rpc/request/7",
                                          json{{"method", "uploadLogs"}, {"params", params}}.dump()));
         },
         {"system-7-20240101_020000-20240101_030000.tar.xz"},
         {{"since", "2024-01-01 02:00:00"}, {"until", "2024-01-01 03:00:00"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rig.server.clearTrace();
        const size_t progressBefore = messagesFrom(sub, Base + "logs/upload/progress", 0).size();
        const size_t completeBefore = messagesFrom(sub, Base + "logs/upload/complete", 0).size();
        row.ask(row.params);
        ASSERT_TRUE(waitFor([&] { return messagesFrom(sub, Base + "logs/upload/complete", completeBefore).size() == 1; },
                            30s))
            << rig.agent.log();
        EXPECT_EQ(json({{"message", "Upload success"}, {"result", true}}),
                  messagesFrom(sub, Base + "logs/upload/complete", completeBefore)[0]);

        std::vector<json> progress;
        std::vector<std::string> events;
        const size_t total = row.archives.size();
        for (size_t i = 0; i < total; ++i) {
            const std::string text = "Uploading (" + std::to_string(i + 1) + "/" + std::to_string(total) +
                                     ") : " + row.archives[i];
            progress.push_back({{"message", text}});
            events.push_back(text);
        }
        events.push_back("Upload success");
        EXPECT_EQ(progress, messagesFrom(sub, Base + "logs/upload/progress", progressBefore));

        ASSERT_TRUE(waitFor([&] {
            int n = 0;
            for (const json& t : rig.published(Telemetry))
                n += t.contains("state_inspector_logUploadEvent");
            return n == static_cast<int>(events.size());
        })) << rig.agent.log();
        std::vector<std::string> sent;
        for (const json& t : rig.published(Telemetry))
            if (t.contains("state_inspector_logUploadEvent")) {
                EXPECT_EQ(1u, t.size()) << t;
                sent.push_back(t["state_inspector_logUploadEvent"]);
            }
        EXPECT_EQ(events, sent);
        for (const std::string& archive : row.archives)
            EXPECT_TRUE(Utils::fileExists(ftp.root() + "/logs/dev-1/" + archive)) << archive;
    }
    // The server's call was answered at once.
    EXPECT_EQ(1, rig.count("v1/devices/me/rpc/response/7", "Upload started"));
}

// With no upload address configured (the default), a request that names its
// own is sent there; one that names none is refused to its requester at
// once, not answered done and failed afterwards.
TEST(AgentLogUpload, RequestNamesItsOwnAddress)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    FtpServer ftp;
    ServerRig rig("on-change", 600);
    ASSERT_EQ("", rig.config["inspector"]["logUploadUrl"]);
    Subscriber sub(rig.broker.port(), "upload-url.txt", Base + "logs/upload/#");
    rig.start();

    const json named = {{"url", ftp.url("/mine")}, {"since", "2024-01-01 00:00:00"}, {"until", "2024-01-01 01:00:00"}};
    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "logs/upload/request/u1", named.dump()));
    ASSERT_TRUE(sub.waitFor({Base + "logs/upload/response/u1", Base + "logs/upload/complete"})) << rig.agent.log();
    EXPECT_EQ(true, sub.last(Base + "logs/upload/response/u1")["completed"]);
    EXPECT_EQ(json({{"message", "Upload success"}, {"result", true}}), sub.last(Base + "logs/upload/complete"));
    EXPECT_TRUE(Utils::fileExists(ftp.root() + "/mine/system-7-20240101_000000-20240101_010000.tar.xz"))
        << rig.agent.log();

    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "logs/upload/request/u2", "{}"));
    ASSERT_TRUE(sub.waitFor({Base + "logs/upload/response/u2"})) << rig.agent.log();
    EXPECT_EQ((json{{"completed", false}, {"error", {{"code", -1}, {"desc", "FTP url is empty"}}}}),
              sub.last(Base + "logs/upload/response/u2"));
    EXPECT_EQ(1, sub.count(Base + "logs/upload/complete"));
}

// A token the server refuses means a deleted device: a warning, the same
// token again at the next attempt, and neither provisioning nor the
// reboot watchdog.
TEST(AgentThingsboardLink, RefusedTokenWarnsOfADeletedDevice)
{
    ServerRig rig("default", 60);
    rig.config["thingsboard"]["rebootAfterDisconnectSec"] = 1800;
    writeFile(rig.agent.path(".token-dev-1-127.0.0.1"), "tok-gone");
    rig.launch();

    ASSERT_TRUE(rig.agent.waitLog("WARN: Thingsboard refused connection. Device dev-1 deleted?", 20s))
        << rig.agent.log();
    ASSERT_TRUE(waitFor([&] { return rig.server.events("connect").size() >= 2; }, 15s)) << rig.agent.log();
    for (const json& connect : rig.server.events("connect")) {
        EXPECT_EQ("tok-gone", connect["username"]) << connect;
        EXPECT_EQ(5, connect["code"]) << connect;
    }
    EXPECT_EQ("tok-gone", readFile(rig.agent.path(".token-dev-1-127.0.0.1")));
    EXPECT_EQ(0, rig.agent.count("ERROR: Could not connect to Thingsboard"));
    EXPECT_EQ(0, rig.agent.count("Starting device's reboot timer"));
}

// A device UUID that the configuration's command gives only later is taken
// at the next failed attempt, and the link comes up under it.
TEST(AgentThingsboardLink, LateDeviceUuidTakenAfterAFailedConnection)
{
    ServerRig rig("on-change", 60);
    const std::string uuidFile = tempPath("uuid");
    rig.config["device"]["deviceUuid"] = "$(cat " + Utils::shellQuote(uuidFile) + " 2>/dev/null)";
    writeFile(rig.agent.path(".token-dev-2-127.0.0.1"), "tok-1");
    rig.launch();

    ASSERT_TRUE(rig.agent.waitLog("ERROR: Could not connect to Thingsboard : Device name (or uuid) is empty", 20s))
        << rig.agent.log();
    EXPECT_TRUE(rig.server.events("connect").empty());
    writeFile(uuidFile, "dev-2\n");

    ASSERT_TRUE(rig.agent.waitLog("Device UUID changed to : dev-2", 15s)) << rig.agent.log();
    EXPECT_EQ(1, rig.agent.count("Device UUID changed to"));
    ASSERT_TRUE(waitFor([&] { return rig.fullSends().size() >= 1; }, 15s)) << rig.agent.log();
    const std::vector<json> connects = rig.server.events("connect");
    ASSERT_FALSE(connects.empty());
    EXPECT_EQ("tok-1", connects[0]["username"]);
}

// The device section changed again and again while the device link's
// connected events are running: each event acts on the link it finds, the
// replaced links go, and the agent ends up linked to the server through the
// last one. In the sanitizer build a link destroyed inside its own event is
// reported and ends the agent.
TEST(AgentDeviceLink, SectionChangesDuringConnectedEvents)
{
    Mosquitto other;
    ServerRig rig("on-change", 60);
    Subscriber sub(rig.broker.port(), "device-section.txt");
    rig.start();

    json device = rig.file("kelmon.conf")["device"];
    const std::string urls[] = {other.url(), rig.broker.url()};
    constexpr int Changes = 30;
    for (int i = 0; i < Changes; ++i) {
        device["url"] = urls[i % 2];
        ASSERT_TRUE(publishTo(rig.broker.port(), Base + "config/set/request/" + std::to_string(i),
                              json{{"device", device}}.dump()));
        // Long enough for the new link's connected event to start.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 6)));
    }
    const std::string lastAnswer = Base + "config/set/response/" + std::to_string(Changes - 1);
    waitFor([&] { return !sub.last(lastAnswer).is_null() || rig.agent.count("AddressSanitizer") > 0; }, 30s);
    ASSERT_EQ(0, rig.agent.count("AddressSanitizer")) << rig.agent.log();
    ASSERT_FALSE(sub.last(lastAnswer).is_null()) << rig.agent.log();

    // Still answering, and an application's data on the last device broker
    // reaches the server.
    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "info/get/request/last", "{}"));
    EXPECT_TRUE(sub.waitFor({Base + "info/get/response/last"}, 15s)) << rig.agent.log();
    EXPECT_EQ(rig.broker.url(), rig.file("kelmon.conf")["device"]["url"]);
    // The value goes out alone as a change, or, when the change came before
    // the server link was up again, in the full send of its connection.
    const auto reached = [&] {
        for (const json& sent : rig.published(Telemetry))
            if (sent.is_object() && sent.value("temp", json()) == 33)
                return true;
        return false;
    };
    EXPECT_TRUE(waitFor(
        [&] {
            rig.publishApp("app/sensor", {{"temp", 33}});
            std::this_thread::sleep_for(200ms);
            return reached();
        },
        20s))
        << rig.agent.log();
    EXPECT_EQ(0, rig.agent.count("AddressSanitizer")) << rig.agent.log();
}

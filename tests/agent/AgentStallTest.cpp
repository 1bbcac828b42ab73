// The running agent keeps answering its management requests while bursts of
// changes replace its links and clock managers, and while its queue is full:
// replaced components are destroyed off the manager's thread, a run of clock
// settings from the server is applied as its last state, wake-ups never
// crowd requests out of the queue, and a request the full queue refuses is
// answered with an error.
#include "AgentProcess.h"
#include "ServerRig.h"
#include "SilentBroker.h"
#include "TestSupport.h"
#include "Utils.h"

#include "../update/PackageFixtures.h"
#include "../update/ThingsboardSourceSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every payload published on topic by one mosquitto_pub, back to back.
void flood(int port, const std::string& topic, const std::vector<std::string>& payloads)
{
    static std::atomic<int> floods{0};
    const std::string file = tempPath("flood-" + std::to_string(++floods) + ".txt");
    std::string lines;
    for (const std::string& payload : payloads)
        lines += payload + "\n";
    writeFile(file, lines);
    int status = 0;
    const std::string out = runCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -t " +
                                           Utils::shellQuote(topic) + " -l < " + Utils::shellQuote(file) + " 2>&1",
                                       status);
    ASSERT_EQ(0, status) << out;
}

// The longest time the agent took to answer command over a window of
// seconds, asked again as soon as each answer came; one never answered
// counts with the time waited for it.
double slowestAnswer(Subscriber& sub, int port, const std::string& command, const std::string& tag,
                     std::chrono::seconds window)
{
    double slowest = 0;
    const auto end = Clock::now() + window;
    for (int n = 0; Clock::now() < end; ++n) {
        const std::string id = tag + std::to_string(n);
        const auto asked = Clock::now();
        EXPECT_TRUE(publishTo(port, Base + command + "/request/" + id, "{}"));
        const bool answered = sub.waitFor({Base + command + "/response/" + id}, 90s);
        slowest = std::max(slowest, secondsSince(asked));
        if (!answered)
            break;
    }
    return slowest;
}

// The syncSec values of the clock sections the agent applied, in order.
std::vector<int> appliedSyncSecs(const Agent& agent)
{
    std::vector<int> applied;
    const std::string log = agent.log();
    const std::regex line(" syncSec  : ([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        applied.push_back(std::stoi((*it)[1]));
    return applied;
}

// Alive, and no sanitizer has spoken.
void expectHealthy(const Agent& agent)
{
    const std::string log = agent.log();
    EXPECT_EQ(0, ::kill(agent.pid(), 0));
    EXPECT_EQ(std::string::npos, log.find("AddressSanitizer")) << log;
    EXPECT_EQ(std::string::npos, log.find("runtime error")) << log;
}

} // namespace

// Each change of the device section replaces the device link, and its
// connection the server link; the new link takes the client id over at the
// broker, so the replaced one never hears the answer to its close and its
// destruction waits out the library's limit. That wait is never the
// manager's: requests are answered as usual through the whole burst.
TEST(AgentStall, ReplacedDeviceLinksNeverHoldTheManager)
{
    ServerRig rig("on-change", 60);
    Subscriber sub(rig.broker.port(), "stall-device.txt");
    rig.start();

    constexpr int Changes = 40;
    // The same burst in a section that replaces nothing: what answering
    // takes on this machine now, busy or not.
    json update = rig.file("kelmon.conf")["update"];
    std::vector<std::string> plain;
    for (int i = 0; i < Changes; ++i) {
        update["ftpIntervalSec"] = 1000 + i;
        plain.push_back(json{{"update", update}}.dump());
    }
    flood(rig.broker.port(), Base + "config/set", plain);
    const double usual = slowestAnswer(sub, rig.broker.port(), "info/get", "p", 15s);

    json device = rig.file("kelmon.conf")["device"];
    std::vector<std::string> burst;
    for (int i = 0; i < Changes; ++i) {
        device["username"] = "u" + std::to_string(i);
        burst.push_back(json{{"device", device}}.dump());
    }
    flood(rig.broker.port(), Base + "config/set", burst);
    // Long enough for every replaced link to be closed, to wait out its grace
    // and to be destroyed.
    const double slowest = slowestAnswer(sub, rig.broker.port(), "info/get", "d", 15s);
    std::printf("slowest info/get after %d device-section changes: %.1f s (%.1f s after as many plain ones)\n",
                Changes, slowest, usual);
    // Each replaced link held the manager for 2 s: 12 to 24 s in all.
    EXPECT_LT(slowest, std::max(8.0, 3 * usual)) << rig.agent.log();
    EXPECT_TRUE(waitFor([&] { return rig.file("kelmon.conf")["device"]["username"] == "u39"; }, 10s));
    expectHealthy(rig.agent);
}

// A clock manager whose GPS source is still connecting takes seconds to be
// destroyed; each rebuild of the clock manager, whether a config/set or a
// server attribute asked for it, leaves one behind, and the requests after
// them are answered as usual.
struct ClockRebuilds
{
    const char* name;
    // Sends the changes, sources on the silent broker.
    void (*send)(ServerRig& rig, const SilentBroker& gps);
};

class ClockStall : public ::testing::TestWithParam<ClockRebuilds>
{
};

TEST_P(ClockStall, RebuildsAgainstASilentGpsBrokerNeverHoldTheManager)
{
    SilentBroker gps;
    ServerRig rig("on-change", 60);
    Subscriber sub(rig.broker.port(), "stall-clock.txt");
    rig.start();
    GetParam().send(rig, gps);
    const double slowest = slowestAnswer(sub, rig.broker.port(), "status/get", "s", 15s);
    std::printf("slowest status/get after %s: %.1f s\n", GetParam().name, slowest);
    EXPECT_LT(slowest, 12.0) << rig.agent.log();
    expectHealthy(rig.agent);
}

INSTANTIATE_TEST_SUITE_P(
    AgentStall, ClockStall,
    ::testing::Values(
        // All queued at once behind each other.
        ClockRebuilds{"ConfigSets",
                      [](ServerRig& rig, const SilentBroker& gps) {
                          std::vector<std::string> burst;
                          for (int i = 0; i < 10; ++i)
                              burst.push_back(
                                  json{{"clock", {{"syncSec", 100 + i}, {"sources", {gps.gps("t")}}}}}.dump());
                          flood(rig.broker.port(), Base + "config/set", burst);
                      }},
        // Spread out, as a server sends changes of the source one by one.
        ClockRebuilds{"ServerPushes",
                      [](ServerRig& rig, const SilentBroker& gps) {
                          for (int i = 0; i < 40; ++i) {
                              rig.pushAttributes({{"config.clock.sources.0", gps.gps("t" + std::to_string(i % 2))}});
                              std::this_thread::sleep_for(175ms);
                          }
                      }}),
    [](const ::testing::TestParamInfo<ClockRebuilds>& info) { return std::string(info.param.name); });

// Clock settings that queued up while the manager was busy are applied as
// the state they leave, in one rebuild rather than one each, so the manager
// never falls behind the server link by more than a rebuild; the meaning of
// their order is kept: a later key wins, a deleted or refused value leaves
// what the ones before it set.
TEST(AgentStall, QueuedClockSettingsAppliedAsTheirLastState)
{
    ServerRig rig("on-change", 60);
    // A working GPS broker: each rebuild closes a connected link.
    const std::string gps = "gps://127.0.0.1:" + std::to_string(rig.broker.port()) + "/gnss/time";
    rig.config["clock"]["sources"] = json::array({gps});
    rig.start();

    constexpr int Count = 40;
    std::vector<std::string> burst;
    for (int i = 0; i < Count - 2; ++i)
        burst.push_back(json{{"config.clock.syncSec", 2000 + i}}.dump());
    burst.push_back(json{{"config.clock.syncSec", nullptr}, {"config.clock.sources.1", "ntp"}}.dump());
    burst.push_back(json{{"config.clock.syncSec", "2999"}}.dump());
    const int Last = 2000 + Count - 3;

    const auto pushed = Clock::now();
    ASSERT_EQ(1, rig.server.pushBurst(Attributes, burst));
    const auto settled = [&] {
        const json clock = rig.file("kelmon.conf")["clock"];
        const std::vector<int> applied = appliedSyncSecs(rig.agent);
        return clock["syncSec"] == Last && clock["sources"].dump().find("ntp") != std::string::npos &&
               !applied.empty() && applied.back() == Last;
    };
    ASSERT_TRUE(waitFor(settled, 120s)) << rig.agent.log();
    // The server link hands the settings on at its own pace; what counts
    // here is how long the last one waited for the manager.
    const double lag = rig.agent.timesOf("Clock Configuration Changed").back() -
                       rig.agent.timesOf("Attributes received from server").back();
    std::printf("%d clock settings applied in %.1f s, the last %.1f s after it came\n", Count,
                secondsSince(pushed), lag);
    EXPECT_LT(lag, 8.0) << rig.agent.log();

    const json clock = rig.file("kelmon.conf")["clock"];
    EXPECT_EQ(Last, clock["syncSec"]);
    EXPECT_EQ((json{gps, "ntp"}), clock["sources"]) << clock;
    // Applied values never go back; the refused and the deleted value apply
    // nothing.
    const std::vector<int> applied = appliedSyncSecs(rig.agent);
    for (size_t i = 1; i < applied.size(); ++i)
        EXPECT_LE(applied[i - 1], applied[i]) << "applied " << applied[i] << " after " << applied[i - 1];
    expectHealthy(rig.agent);
}

// A burst of clock settings from the server and a burst of requests that
// fit the queue together: every request is answered, none refused, and the
// clock settings are applied.
TEST(AgentStall, WakeUpsNeverCrowdOutRequests)
{
    ServerRig rig("on-change", 60);
    Subscriber sub(rig.broker.port(), "stall-wake.txt");
    rig.config["clock"]["sources"] = json::array({"gps://127.0.0.1:" + std::to_string(rig.broker.port()) + "/t"});
    rig.start();

    constexpr int Settings = 60;
    constexpr int Requests = 60;
    std::vector<std::string> settings;
    for (int i = 0; i < Settings; ++i)
        settings.push_back(json{{"config.clock.syncSec", 3000 + i}}.dump());
    ASSERT_EQ(1, rig.server.pushBurst(Attributes, settings));
    flood(rig.broker.port(), Base + "info/get/request/w", std::vector<std::string>(Requests, "{}"));

    const std::string answers = Base + "info/get/response/w";
    EXPECT_TRUE(waitFor([&] { return sub.count(answers) == Requests; }, 60s))
        << sub.count(answers) << " of " << Requests << " answered\n"
        << rig.agent.log();
    for (const auto& message : sub.messages()) {
        if (message.first == answers) {
            EXPECT_EQ(true, json::parse(message.second, nullptr, false)["completed"]) << message.second;
        }
    }
    EXPECT_EQ(0, rig.agent.count("[Manager] Failed to store message in queue")) << rig.agent.log();
    EXPECT_TRUE(waitFor([&] { return rig.file("kelmon.conf")["clock"]["syncSec"] == 3000 + Settings - 1; }, 30s));
    expectHealthy(rig.agent);
}

// A clock setting that comes while the queue is full still gets applied,
// without waiting for another one to come after it. The queue fills behind
// rebuilds of the clock manager against a silent GPS broker, for as long as
// anything holds the manager's thread there.
TEST(AgentStall, ClockSettingAppliedWhenItsWakeUpFindsTheQueueFull)
{
    SilentBroker gps;
    ServerRig rig("on-change", 60);
    Subscriber sub(rig.broker.port(), "stall-full.txt");
    rig.config["clock"]["sources"] = json::array({gps.gps("t")});
    rig.start();

    // The sources only: the server's setting is the last word on syncSec.
    std::vector<std::string> rebuilds;
    for (int i = 0; i < 10; ++i)
        rebuilds.push_back(json{{"clock", {{"sources", {gps.gps("t" + std::to_string(i % 2))}}}}}.dump());
    flood(rig.broker.port(), Base + "config/set", rebuilds);
    constexpr int Requests = 150;
    flood(rig.broker.port(), Base + "info/get/request/f", std::vector<std::string>(Requests, "{}"));
    // Full, or through them all already.
    ASSERT_TRUE(waitFor(
        [&] {
            return rig.agent.count("[Manager] Failed to store message in queue") > 0 ||
                   sub.count(Base + "info/get/response/f") == Requests;
        },
        60s));
    const int earlier = rig.agent.count("Attributes received from server");
    rig.pushAttributes({{"config.clock.syncSec", 4321}});
    ASSERT_TRUE(waitFor([&] { return rig.agent.count("Attributes received from server") > earlier; }, 30s))
        << rig.agent.log();

    EXPECT_TRUE(waitFor([&] { return rig.file("kelmon.conf")["clock"]["syncSec"] == 4321; }, 90s))
        << rig.agent.log();
    expectHealthy(rig.agent);
}

// A request that the full queue refuses is answered with an error, as an RPC
// reply or on the error topic, and never dropped without a word.
struct Flood
{
    const char* name;
    const char* topic;
    // Where the answers come: the handled ones and the refused ones.
    std::vector<const char*> answers;
};

class RefusedRequests : public ::testing::TestWithParam<Flood>
{
};

TEST_P(RefusedRequests, AreAnsweredWithAnError)
{
    const Flood& row = GetParam();
    ServerRig rig("on-change", 60);
    Subscriber sub(rig.broker.port(), std::string("stall-refused-") + row.name + ".txt");
    rig.start();
    ASSERT_TRUE(sub.waitFor({Base + "config"}, 15s));
    const auto answered = [&] {
        int n = 0;
        for (const char* topic : row.answers)
            n += sub.count(Base + topic);
        return n;
    };
    const int before = answered();

    constexpr int Requests = 1000;
    flood(rig.broker.port(), Base + row.topic, std::vector<std::string>(Requests, "{}"));
    EXPECT_TRUE(waitFor([&] { return answered() - before == Requests; }, 60s))
        << answered() - before << " of " << Requests << " answered";
    int refused = 0;
    for (const auto& message : sub.messages()) {
        if (std::none_of(row.answers.begin(), row.answers.end(),
                         [&](const char* topic) { return message.first == Base + topic; }))
            continue;
        const json answer = json::parse(message.second, nullptr, false);
        const json error = answer.is_object() ? answer.value("error", answer) : json();
        if (error.is_object() && error.value("desc", "").find("queue is full") != std::string::npos) {
            ++refused;
            EXPECT_EQ((json{{"code", -1}, {"desc", "Manager queue is full (100 requests waiting): request refused"}}),
                      error);
            if (answer.contains("completed")) {
                EXPECT_EQ(false, answer["completed"]);
            }
        }
    }
    std::printf("%d of %d %s requests refused\n", refused, Requests, row.name);
    expectHealthy(rig.agent);
}

INSTANTIATE_TEST_SUITE_P(AgentStall, RefusedRequests,
                         ::testing::Values(Flood{"Rpc", "info/get/request/r", {"info/get/response/r"}},
                                           Flood{"Plain", "config/get", {"config", "error"}}),
                         [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

namespace {

// A package offered by the server whose install script appends its version
// to "installed" in the test's folder; padded with bytes that do not
// compress, so that its download takes padding / 512 KiB + 1 chunks.
void offerPackage(ServerRig& rig, const std::string& version, const std::string& properties, size_t padding,
                  bool push)
{
    const std::string archive = tempPath("package/sw" + version + ".zip");
    std::string noise(padding, '\0');
    uint32_t state = 2463534242u;
    for (char& c : noise) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    updatetest::buildArchive(archive, {{"install.sh", "#!/bin/bash\necho " + version + " >> " +
                                                          Utils::shellQuote(tempPath("installed")) + "\n"},
                                       {"update.properties", properties},
                                       {"noise.bin", noise}});
    const json info = rig.server.setPackage("sw", readFile(archive));
    rig.server.setSharedAttributes(storedOffer("sw_", version, info), push);
}

// Started, with the due installation of the start behind it, so that the
// update thread is idle, and with the server link's own request for the
// attributes answered: an offer made before that answer would start its
// download there, not at the test's check.
void startForUpdates(ServerRig& rig)
{
    rig.config["update"]["installOnDownload"] = false;
    rig.config["update"]["rebootAfterUpdate"] = false;
    rig.start();
    ASSERT_TRUE(rig.agent.waitLog("Installing pending updates : type=0", 20s)) << rig.agent.log();
    ASSERT_TRUE(waitFor([&] {
        const std::string log = rig.agent.log();
        const auto asked = log.find("Requesting attributes from Thingsboard server");
        return asked != std::string::npos && log.find("Attributes received from server", asked) != std::string::npos;
    }, 30s)) << rig.agent.log();
}

} // namespace

// A check waits for a silent FTP server on the update thread: the manager
// answers meanwhile, checks beyond the update queue's room are refused with
// an error, and an installation that falls due while the queue is full is
// carried out once it has room, not lost.
TEST(AgentUpdateStall, ChecksAgainstASilentFtpServerNeverHoldTheManager)
{
    SilentBroker ftp;
    ServerRig rig("on-change", 60);
    rig.config["update"]["ftpUrl"] = ftp.ftp();
    rig.config["update"]["ftpMode"] = "passive";
    rig.config["update"]["ftpTimeoutSec"] = 120;
    Subscriber sub(rig.broker.port(), "stall-ftp.txt");
    startForUpdates(rig);
    const int port = rig.broker.port();
    const double usual = slowestAnswer(sub, port, "info/get", "u", 4s);

    ASSERT_TRUE(publishTo(port, Base + "update/software/check/request/c0", ""));
    ASSERT_TRUE(sub.waitFor({Base + "update/software/check/response/c0"})) << rig.agent.log();
    EXPECT_EQ(true, sub.last(Base + "update/software/check/response/c0")["completed"]);
    ASSERT_TRUE(rig.agent.waitLog("Checking for updates : source=FTP")) << rig.agent.log();
    const double slowest = slowestAnswer(sub, port, "info/get", "f", 10s);
    std::printf("slowest info/get: %.2f s before, %.2f s during a check against a silent FTP server\n", usual,
                slowest);
    EXPECT_LT(slowest, std::max(5.0, 3 * usual)) << rig.agent.log();

    // The first check still waits: ten more fill the queue.
    const int asked = 12;
    for (int i = 1; i <= asked; ++i)
        ASSERT_TRUE(publishTo(port, Base + "update/software/check/request/c" + std::to_string(i), ""));
    int accepted = 0;
    int refused = 0;
    for (int i = 1; i <= asked; ++i) {
        const std::string topic = Base + "update/software/check/response/c" + std::to_string(i);
        ASSERT_TRUE(sub.waitFor({topic})) << rig.agent.log();
        const json answer = sub.last(topic);
        if (answer["completed"] == true)
            ++accepted;
        else if (answer["error"]["desc"].get<std::string>().find("Update queue is full") != std::string::npos)
            ++refused;
    }
    EXPECT_EQ(10, accepted);
    EXPECT_EQ(asked - 10, refused);

    offerPackage(rig, "5.0.0", "installOnDownload = yes\nrebootAfterUpdate = no\n", 1000, true);
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] == "Ready To Install"; },
                        30s))
        << rig.agent.log();
    EXPECT_FALSE(Utils::fileExists(tempPath("installed")));
    // Every check now fails at once, and the queue drains.
    ftp.close();
    ASSERT_TRUE(waitFor([] { return readFile(tempPath("installed")) == "5.0.0\n"; }, 60s)) << rig.agent.log();
    expectHealthy(rig.agent);
}

// A check that starts a slow download waits for it on the update thread;
// the manager answers meanwhile about as fast as before it.
TEST(AgentUpdateStall, SlowDownloadNeverHoldsTheManager)
{
    ServerRig rig("on-change", 60);
    Subscriber sub(rig.broker.port(), "stall-download.txt");
    startForUpdates(rig);
    const int port = rig.broker.port();
    const double usual = slowestAnswer(sub, port, "info/get", "u", 4s);

    // Three chunks, each sent 4 s after it was asked for.
    offerPackage(rig, "6.0.0", "rebootAfterUpdate = no\n", 1200 * 1000, false);
    for (int chunk = 0; chunk < 3; ++chunk)
        rig.server.setChunkFault({{"kind", "sw"}, {"fault", "delay"}, {"chunk", chunk}, {"delay_ms", 4000}});
    ASSERT_TRUE(publishTo(port, Base + "update/software/check/request/c0", ""));
    ASSERT_TRUE(rig.agent.waitLog("Download started. Waiting for it to complete", 20s)) << rig.agent.log();
    const double slowest = slowestAnswer(sub, port, "info/get", "d", 6s);
    std::printf("slowest info/get: %.2f s before, %.2f s during a slow download\n", usual, slowest);
    EXPECT_LT(slowest, std::max(5.0, 3 * usual)) << rig.agent.log();
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] == "Ready To Install"; },
                        60s))
        << rig.agent.log();
    expectHealthy(rig.agent);
}

// A change of the server section rebuilds the server link, which for a
// device without a token waits for the provisioning answer as long as its
// time limit allows. That wait is never the manager's: the server here takes
// the provisioning request and never answers it, and requests are answered
// as usual meanwhile.
TEST(AgentStall, ServerLinkWaitingForProvisioningNeverHoldsTheManager)
{
    Mosquitto broker;
    Mosquitto silentServer;
    Agent agent;
    agent.writeConfig(configFor(broker.url(), broker.url(), silentServer.url()));
    Subscriber sub(broker.port(), "stall-provisioning.txt");
    agent.start();
    // The first link's wait, at the device link's connection, has ended:
    // the rebuild below is the only one under way.
    ASSERT_TRUE(agent.waitLog("No provisioning answer within", 90s)) << agent.log();
    const int waits = agent.count("Waiting for provision to be completed");

    json section = json::parse(readFile(agent.path("kelmon.conf")))["thingsboard"];
    section["txDelayMaxSec"] = section.value("txDelayMaxSec", 0) + 1;
    ASSERT_TRUE(publishTo(broker.port(), Base + "config/set", json{{"thingsboard", section}}.dump()));
    ASSERT_TRUE(waitFor([&] { return agent.count("Thingsboard Configuration Changed") == 1; }, 30s))
        << agent.log();
    const double slowest = slowestAnswer(sub, broker.port(), "info/get", "p", 10s);
    std::printf("slowest info/get while the server link waits for provisioning: %.1f s\n", slowest);
    EXPECT_LT(slowest, 8.0) << agent.log();
    // The rebuilt link asked again, behind the first wait or after it.
    EXPECT_TRUE(waitFor([&] { return agent.count("Waiting for provision to be completed") > waits; }, 60s))
        << agent.log();
    expectHealthy(agent);
}

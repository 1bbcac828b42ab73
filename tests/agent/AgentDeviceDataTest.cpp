// The running agent's device data to the server beyond the plain full and
// change sends: the "mixed" policy, the full send on an ignition change and
// the small sends on inspector and clock events.
#include "AgentProcess.h"
#include "ServerRig.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sstream>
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

bool hasKeyStartingWith(const json& object, const std::string& prefix)
{
    if (!object.is_object())
        return false;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key().rfind(prefix, 0) == 0)
            return true;
    return false;
}

// timedatectl answers as a Debian 12 system whose network time is on and
// synchronised, or off.
void fakeTimedatectl(bool on)
{
    setFakeSubcommand("timedatectl", "status",
                      readFixture(on ? "timedatectl/status-252.out" : "timedatectl/status-252-inactive.out"));
    setFakeSubcommand("timedatectl", "timesync-status", readFixture("timedatectl/timesync-status-252.out"));
    setFakeSubcommand("timedatectl", "--version", readFixture("timedatectl/version-252.out"));
}

// Publishes the payloads on topic, in order, as one local application does
// in a burst: one message each.
void publishAll(int port, const std::string& topic, const std::vector<json>& payloads)
{
    std::string lines;
    for (const json& payload : payloads)
        lines += payload.dump() + "\n";
    const std::string file = tempPath("burst-" + std::to_string(payloads.size()) + ".txt");
    writeFile(file, lines);
    int status = 0;
    runCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -t " + Utils::shellQuote(topic) +
                   " -i app-burst -l < " + Utils::shellQuote(file),
               status);
    ASSERT_EQ(0, status);
}

} // namespace

// Under "mixed" a change sends only the applications' telemetry, and the
// periodic sends carry everything else: the applications' client attributes,
// the echo and only the agent's own telemetry.
TEST(AgentDeviceData, MixedPolicySplitsTelemetryFromTheRest)
{
    ServerRig rig("mixed", 1);
    rig.profile["data"] = {{"telemetry", "temp", "app/sensor", "temp"}, {"client_attribute", "fw", "app/sensor", "fw"}};
    rig.start();

    rig.publishApp("app/sensor", {{"temp", 21.5}, {"fw", "1.2.3"}});
    const auto periodicWithData = [&] {
        int n = 0;
        for (const json& a : rig.published(Attributes))
            n += a.contains("info_kelmon_version") && a.value("fw", "") == "1.2.3";
        return n;
    };
    // Two periodic sends after the change: the change send has had its turn.
    ASSERT_TRUE(waitFor([&] { return periodicWithData() >= 2; }, 30s)) << rig.agent.log();

    EXPECT_EQ(1, rig.count(Telemetry, {{"temp", 21.5}}));
    EXPECT_EQ(0, rig.count(Attributes, {{"fw", "1.2.3"}}));
    EXPECT_TRUE(rig.agent.waitLog("Sending telemetry only : ")) << rig.agent.log();
    for (const json& t : rig.published(Telemetry)) {
        if (t.contains("state_device_memory")) {
            EXPECT_FALSE(t.contains("temp")) << t;
        }
    }
    // The echo goes out after the send it belongs to: waited for, not
    // counted at once.
    const auto echoes = [&] {
        int n = 0;
        for (const json& a : rig.published(Attributes))
            n += a.contains("shared") && a["shared"].contains("config.profile.updatePolicy");
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return echoes() >= 3; }, 30s)) << echoes() << "\n" << rig.agent.log();
}

// An ignition flip is a full send under every policy, "on-change" too, and
// carries the data of the message that flipped it; a repeat of the same
// state sends nothing more.
TEST(AgentDeviceData, IgnitionFlipIsAFullSend)
{
    ServerRig rig("on-change", 60);
    rig.start();
    ASSERT_EQ(1u, rig.fullSends().size());

    struct Step
    {
        json payload;
        size_t fullSends;   // after the step
        int onLogs;         // "ignition changed : ON" lines after the step
        int offLogs;
    } steps[] = {
        {{{"temp", 20}, {"ignition", false}}, 2, 0, 1},
        {{{"temp", 21}, {"ignition", 0}}, 2, 0, 1},   // still off
        {{{"temp", 22}, {"ignition", true}}, 3, 1, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.payload.dump());
        rig.publishApp("app/sensor", s.payload);
        // The change send of the same message tells that it was handled.
        ASSERT_TRUE(waitFor([&] { return rig.count(Telemetry, {{"temp", s.payload["temp"]}}) == 1; }))
            << rig.agent.log();
        ASSERT_TRUE(waitFor([&] { return rig.fullSends().size() >= s.fullSends; })) << rig.agent.log();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(s.fullSends, rig.fullSends().size());
        EXPECT_EQ(s.onLogs, rig.agent.count("WARN: Device ignition changed : ON"));
        EXPECT_EQ(s.offLogs, rig.agent.count("WARN: Device ignition changed : OFF"));
    }
    // The flip's full send holds the value of the message that flipped it.
    json last;
    for (const json& t : rig.published(Telemetry))
        if (t.contains("state_device_memory"))
            last = t;
    EXPECT_EQ(22, last.value("temp", 0)) << last;
}

// Every network sample goes out as telemetry of its own: two counters for
// each interface of the device, loopback left out.
TEST(AgentDeviceData, NetworkSamplesAreSentAsTheirOwnTelemetry)
{
    // The agent reads the host's interfaces.
    std::set<std::string> interfaces;
    for (const std::string& name : listFolder("/sys/class/net"))
        if (name != "lo")
            interfaces.insert(name);
    if (interfaces.empty())
        GTEST_SKIP() << "no network interface but loopback";
    ServerRig rig("on-change", 60);
    rig.config["inspector"]["netstatUpdateIntervalSec"] = 1;
    rig.start();

    const auto samples = [&] {
        std::vector<json> out;
        for (const json& t : rig.published(Telemetry))
            if (hasKeyStartingWith(t, "network.stats."))
                out.push_back(t);
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return samples().size() >= 2; }, 30s)) << rig.agent.log();
    for (const json& sample : samples()) {
        SCOPED_TRACE(sample.dump());
        EXPECT_FALSE(sample.contains("network.stats.lo.rx"));
        for (auto it = sample.begin(); it != sample.end(); ++it) {
            const std::string& key = it.key();
            ASSERT_EQ(0u, key.rfind("network.stats.", 0)) << key;
            const std::string counter = key.substr(key.size() - 3);
            ASSERT_TRUE(counter == ".rx" || counter == ".tx") << key;
            const std::string name = key.substr(14, key.size() - 17);
            EXPECT_EQ(1u, interfaces.count(name)) << key;
            EXPECT_TRUE(it.value().is_number_unsigned()) << key;
            const std::string other = key.substr(0, key.size() - 2) + (counter == ".rx" ? "tx" : "rx");
            EXPECT_TRUE(sample.contains(other)) << other;
        }
    }
}

// An NTP status change goes to the management broker and to the server, as
// attributes and as an event; the clock source that the synchronised status
// brings in is announced to the server too.
TEST(AgentDeviceData, NtpStatusChangesAndTheClockSourceChange)
{
    fakeTimedatectl(false);
    ServerRig rig("on-change", 60);
    rig.config["inspector"]["ntpUpdateIntervalSec"] = 1;
    rig.config["clock"]["sources"] = {"ntp"};
    rig.config["clock"]["syncSec"] = 60;
    Subscriber sub(rig.broker.port(), "ntp.txt", "vorn/device/clock/ntp/status");
    rig.start();
    // The first refresh has told the status as it is.
    ASSERT_TRUE(rig.agent.waitLog("NTP status changed (enabled=0, synced=0)")) << rig.agent.log();

    const std::string server = "192.168.1.1 (0.debian.pool.ntp.org)";
    struct Step
    {
        bool on;
        std::string event;
    } steps[] = {{true, "NTP Synced : " + server}, {false, "NTP Disabled"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.event);
        rig.server.clearTrace();
        const int before = sub.count("vorn/device/clock/ntp/status");
        fakeTimedatectl(s.on);

        ASSERT_TRUE(waitFor([&] { return rig.count(Telemetry, {{"clock.ntp.event", s.event}}) == 1; }, 30s))
            << rig.agent.log();
        json attributes;
        for (const json& a : rig.published(Attributes))
            if (a.contains("clock.ntp.sync"))
                attributes = a;
        EXPECT_EQ(s.on, attributes["clock.ntp.sync"]) << attributes;
        EXPECT_EQ(server, attributes["clock.ntp.details"]["server"]) << attributes;
        EXPECT_EQ(json({{"config.clock.ntp.enabled", s.on}}), attributes["shared"]) << attributes;

        ASSERT_TRUE(waitFor([&] { return sub.count("vorn/device/clock/ntp/status") > before; })) << rig.agent.log();
        const json status = sub.last("vorn/device/clock/ntp/status");
        EXPECT_EQ(s.on, status["enabled"]);
        EXPECT_EQ(s.on, status["synced"]);
        EXPECT_EQ(server, status["details"]["server"]);

        // The synchronised status makes "ntp" the clock source; losing it
        // changes no source.
        const json clock = {{"clock.sync", true}, {"clock.source", "ntp"}};
        if (s.on) {
            EXPECT_TRUE(waitFor([&] { return rig.count(Telemetry, clock) == 1; })) << rig.agent.log();
        } else {
            EXPECT_EQ(0, rig.count(Telemetry, clock));
        }
    }
    EXPECT_EQ(1, rig.agent.count("WARN: Clock source changed : none -> ntp(0) (reason=NewSource)"))
        << rig.agent.log();
    EXPECT_EQ(1, rig.agent.count("WARN: Clock source changed"));
}

// A burst of 400 changes from an application, each under a key of its own,
// while the manager's thread is held (a new management broker that accepts
// connections and never answers, which a configuration change waits for):
// every key reaches the server with its value once the manager goes on; none
// is lost to its full queue.
TEST(AgentDeviceData, BurstOfChangesLosesNoKey)
{
    ServerRig rig("on-change", 600);
    rig.profile["data"] = {{"telemetry", "k$(/n)", "app/burst", "v"}};
    rig.start();

    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(silent, 16));
    ASSERT_EQ(0, ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length));
    const std::unique_ptr<int, void (*)(int*)> closer(new int(silent), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // The whole section, as config/set replaces it.
    json mqtt = rig.config["mqtt"];
    mqtt["url"] = url;
    mqtt["base"] = "vorn/device";
    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "config/set", json{{"mqtt", mqtt}}.dump()));
    ASSERT_TRUE(rig.agent.waitLog("Connecting to MQTT broker " + url)) << rig.agent.log();

    constexpr int Count = 400;
    std::vector<json> payloads;
    for (int i = 0; i < Count; ++i)
        payloads.push_back({{"n", i}, {"v", i}});
    ASSERT_NO_FATAL_FAILURE(publishAll(rig.broker.port(), "app/burst", payloads));

    const auto arrived = [&] {
        std::set<int> keys;
        for (const json& t : rig.published(Telemetry))
            for (auto it = t.begin(); t.is_object() && it != t.end(); ++it)
                if (it.value().is_number_integer() && it.key() == "k" + std::to_string(it.value().get<int>()))
                    keys.insert(it.value().get<int>());
        return keys.size();
    };
    EXPECT_TRUE(waitFor([&] { return arrived() == Count; }, 60s))
        << arrived() << " of " << Count << " keys arrived\n" << rig.agent.log();
}

namespace {

// The CPU time (user and system) the process has spent, from /proc.
double cpuSecondsOf(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which ends at the last ")".
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace

// A local publisher that makes a new key with every message: each message
// costs the agent in proportion to itself, the keys kept stay bounded with a
// warning, and the device link stays up. The cost is the agent's CPU time,
// which a busy machine does not inflate.
TEST(AgentDeviceData, NewKeyInEveryMessageCostsBoundedWork)
{
    ServerRig rig("on-change", 600);
    rig.profile["data"] = {{"telemetry", "k$(/n)", "app/flood", "v"}};
    rig.start();
    const double before = cpuSecondsOf(rig.agent.pid());

    constexpr int Count = 10000;
    std::vector<json> payloads;
    for (int i = 0; i < Count; ++i)
        payloads.push_back({{"n", i}, {"v", i}});
    // Then a key kept from the start, with a new value: when it reaches the
    // server, the agent has handled the whole flood.
    payloads.push_back({{"n", 0}, {"v", -1}});
    ASSERT_NO_FATAL_FAILURE(publishAll(rig.broker.port(), "app/flood", payloads));
    ASSERT_TRUE(waitFor([&] { return rig.count(Telemetry, {{"k0", -1}}) == 1; }, 180s)) << rig.agent.log().substr(0, 4000);

    const double spent = cpuSecondsOf(rig.agent.pid()) - before;
    EXPECT_LT(spent, 30.0) << "seconds of CPU time for " << Count << " messages";
    std::set<std::string> keys;
    for (const json& t : rig.published(Telemetry))
        for (auto it = t.begin(); t.is_object() && it != t.end(); ++it)
            if (it.key().rfind("k", 0) == 0)
                keys.insert(it.key());
    EXPECT_LE(keys.size(), 4096u);
    EXPECT_GT(keys.size(), 1000u);
    EXPECT_TRUE(rig.agent.waitLog("WARN: Device data keeps at most 4096 keys"));
    EXPECT_EQ(0, rig.agent.count("Disconnected from MQTT broker")) << "device link dropped";
}

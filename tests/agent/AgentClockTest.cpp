// The running agent's clock sources against brokers that drop their links:
// nothing a dropped link left queued reaches the next one, and a clock
// manager that was replaced sets the clock no more, however long its
// destruction waits behind others.
#include "AgentProcess.h"
#include "DroppingBroker.h"
#include "Mosquitto.h"
#include "ServerRig.h"
#include "SilentBroker.h"
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// 2030-03-17 and 2031-10-17 UTC: far from now, so each report sets the clock
// (the test build takes the setting as done without moving the clock).
const char* const TimeA = R"({"unixtime":1900000000})";
const char* const TimeB = R"({"unixtime":1950000000})";
const char* const SetFromA = ") : 2030-";
const char* const SetFromB = ") : 2031-";

// The agent takes clock settings as done, for this test only.
class IgnoredClockSets
{
public:
    IgnoredClockSets() { ::setenv("KELMON_TEST_IGNORE_CLOCK_SET", "1", 1); }
    ~IgnoredClockSets() { ::unsetenv("KELMON_TEST_IGNORE_CLOCK_SET"); }
};

// Running, neither gone nor a zombie.
bool alive(const Agent& agent)
{
    std::ifstream stat("/proc/" + std::to_string(agent.pid()) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return !state.empty() && state != "Z";
}

void expectHealthy(const Agent& agent)
{
    EXPECT_TRUE(alive(agent)) << agent.log();
    const std::string log = agent.log();
    EXPECT_EQ(std::string::npos, log.find("AddressSanitizer")) << log;
    EXPECT_EQ(std::string::npos, log.find("runtime error")) << log;
}

// The management and device broker and the agent; the server is not there.
class ClockRig
{
public:
    explicit ClockRig(const std::vector<std::string>& sources)
    {
        config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
        config["clock"]["sources"] = sources;
        agent.writeConfig(config);
        IgnoredClockSets ignored;
        agent.start();
    }

    Mosquitto broker;
    Agent agent;
    json config;
};

} // namespace

// Each time message ends its subscription, and the broker drops the link
// right after it: the unsubscription is left queued on a link that is gone.
// Every reconnection starts afresh; the agent lives on and takes the time
// of each new link.
TEST(AgentClock, GpsBrokerDroppingEachLinkAfterTheTime)
{
    DroppingBroker gps(TimeA);
    ClockRig rig({gps.gps("gnss/time")});
    // A reconnection every 5 s.
    ASSERT_TRUE(waitFor([&] { return gps.drops() >= 5 || !alive(rig.agent); }, 90s))
        << rig.agent.log();
    expectHealthy(rig.agent);
    // Each link asked for the time once, and nothing else before it.
    for (const std::string& packets : gps.connections())
        EXPECT_TRUE(packets.empty() || packets == "CONNECT" || packets == "CONNECT SUBSCRIBE") << packets;
    EXPECT_TRUE(waitFor([&] { return rig.agent.timesOf(SetFromA).size() >= 5; }, 10s)) << rig.agent.log();
}

// Device links that are still connecting to a broker that never answers
// each take seconds to destroy, and the reaper destroys one thing at a
// time; a change of the clock section behind them replaces the clock
// manager. The replaced manager stops at once, however long its destruction
// waits: source A, which the new manager no longer has, never sets the clock
// again, while the new manager's source B goes on doing so.
TEST(AgentClock, ReplacedClockManagerStopsAtOnce)
{
    // A is slow to accept: its manager is replaced long before it could
    // report.
    DroppingBroker a(TimeA, 2500ms);
    DroppingBroker b(TimeB);
    SilentBroker silent;
    ClockRig rig({b.gps("t")});
    const auto sets = [&](const char* from) { return rig.agent.timesOf(from); };
    ASSERT_TRUE(waitFor([&] { return !sets(SetFromB).empty(); }, 60s)) << rig.agent.log();

    // Back to back: a manager whose source is still connecting to a broker
    // that never answers, whose destruction waits seconds for that; one
    // with source A, replaced at once and destroyed only after the first.
    const auto clock = [](const std::string& source) { return json{{"clock", {{"sources", {source}}}}}.dump(); };
    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "config/set", clock(silent.gps("t"))));
    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "config/set", clock(a.gps("t"))));
    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "config/set", clock(b.gps("t"))));
    ASSERT_TRUE(waitFor([&] { return rig.agent.count("Clock Configuration Changed") == 3; }, 60s))
        << rig.agent.log();
    const double changed = rig.agent.timesOf("Clock Configuration Changed").back();

    // B sets the clock at each of its links, every 5 s or so: two of them
    // after the change give A's old manager time enough to show itself.
    const auto setsAfter = [&](const char* from, double after) {
        int n = 0;
        for (double at : sets(from))
            n += at > after ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return setsAfter(SetFromB, changed) >= 2; }, 90s)) << rig.agent.log();
    EXPECT_TRUE(sets(SetFromA).empty()) << rig.agent.log();
    expectHealthy(rig.agent);
}

// A burst of clock settings from the server, each changing the GPS source,
// which connects to a broker that never answers: each replaced clock
// manager takes seconds to destroy, and the settings wait for it, so that
// no more than the current manager and the one being destroyed are ever
// alive, each with one connection to the broker.
TEST(AgentClock, ServerClockSettingsWaitForTheReplacedManager)
{
    SilentBroker gps;
    ServerRig rig("on-change", 60);
    rig.start();
    int peak = 0;
    // When each count was first seen, to tell a slow close from a leak.
    std::string seen;
    int last = -1;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        rig.pushAttributes({{"config.clock.sources.0", gps.gps("t" + std::to_string(i % 2))}});
        // Paced as a server sends changes one by one, and watched meanwhile.
        const auto next = std::chrono::steady_clock::now() + 175ms;
        while (std::chrono::steady_clock::now() < next) {
            const int now = gps.connections(rig.agent.pid());
            if (now != last) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - begin);
                seen += std::to_string(now) + " at " + std::to_string(ms.count()) + " ms (push " +
                        std::to_string(i) + ")\n";
                last = now;
            }
            peak = std::max(peak, now);
            std::this_thread::sleep_for(10ms);
        }
    }
    // The last setting applied: the broker holds the current manager's link.
    ASSERT_TRUE(waitFor([&] { return rig.file("kelmon.conf")["clock"]["sources"][0] == gps.gps("t1"); }, 60s))
        << rig.agent.log();
    std::printf("at most %d clock managers connected at once\n", peak);
    EXPECT_LE(peak, 2) << seen << rig.agent.log();
    expectHealthy(rig.agent);
}

// A slot of the clock manager's own pass holds the manager (the clock
// document it publishes reads the manager's time zone) while a change of the
// clock section replaces it. The replaced manager must outlive that hold and
// go on the reaper: destroyed as the slot lets go, on the pass's thread, it
// would take its own signal from under the emission that is running. The
// time zone file is a FIFO that the test fills only once the replacement has
// been handled, which keeps the slot inside the pass for as long as needed.
TEST(AgentClock, ManagerReplacedDuringItsOwnPassOutlivesIt)
{
    SilentBroker gps;
    Mosquitto broker;
    Agent agent;
    // Neither the device broker nor the server: no server link, whose sends
    // would read the time zone on the manager's thread.
    json config = configFor(broker.url(), "tcp://127.0.0.1:1", "tcp://127.0.0.1:1");
    config["clock"]["syncSec"] = 10;
    config["clock"]["sources"] = {gps.gps("old")};
    agent.writeConfig(config);
    const std::string zone = tempPath("timezone");
    writeFile(zone, "Etc/UTC\n");
    Subscriber sub(broker.port(), "sub-pass.log");
    // Listening before the agent starts: the clock document is not retained.
    ASSERT_TRUE(waitFor([&] {
        publishTo(broker.port(), Base + "probe", "{}");
        return !sub.last(Base + "probe").is_null();
    }));
    ::setenv("KELMON_TEST_TIMEZONE", zone.c_str(), 1);
    agent.start();
    ::unsetenv("KELMON_TEST_TIMEZONE");
    // The management link's documents, which read the time zone, are out.
    ASSERT_TRUE(sub.waitFor({Base + "clock"}, 60s)) << agent.log();

    const std::string fifo = tempPath("timezone.fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, ::rename(fifo.c_str(), zone.c_str()));
    // A writer opens only while a reader is there: the pass, 10 s after the
    // start, reading the time zone. Held open, it keeps the reader waiting.
    int writer = -1;
    ASSERT_TRUE(waitFor(
        [&] {
            writer = ::open(zone.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0 || !alive(agent);
        },
        60s))
        << agent.log();
    ASSERT_GE(writer, 0) << agent.log();
    // The waiting pass included.
    const int passes = agent.count("Syncing system clock");
    EXPECT_GE(passes, 1) << agent.log();

    config["clock"]["sources"] = {gps.gps("new")};
    ASSERT_TRUE(publishTo(broker.port(), Base + "config/set", json{{"clock", config["clock"]}}.dump()));
    // Handled, and the replaced manager closed and released as far as it may
    // be, behind the change.
    drain(sub, broker.port(), "pass-1");
    drain(sub, broker.port(), "pass-2");
    EXPECT_EQ(1, agent.count("Clock Configuration Changed")) << agent.log();

    // The pass goes on; the next readers find a plain file.
    const std::string text = "Etc/UTC\n";
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(writer, text.data(), text.size()));
    writeFile(tempPath("timezone.plain"), text);
    EXPECT_EQ(0, ::rename(tempPath("timezone.plain").c_str(), zone.c_str()));
    ::close(writer);

    // The new manager's first pass, 10 s after the change, with the old one
    // gone by then.
    EXPECT_TRUE(waitFor([&] { return agent.count("Syncing system clock") > passes || !alive(agent); }, 60s))
        << agent.log();
    drain(sub, broker.port(), "pass-3");
    expectHealthy(agent);
}

// Two sources that answer at every pass, and a server that sends its time
// answers in bursts: the answers arrive on the MQTT library's thread, which
// every link shares, while the clock manager's pass asks the GPS source
// through that library. Management answers throughout, over several passes.
TEST(AgentClock, ManagementAnswersWhileSourcesReportDuringPasses)
{
    Mosquitto gps;
    ASSERT_EQ(0, std::system(("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(gps.port()) +
                              " -t gnss/time -r -i gps-retain -m '" + TimeA + "'")
                                 .c_str()));
    ServerRig rig("on-change", 60);
    rig.config["clock"]["syncSec"] = 10;
    rig.config["clock"]["sources"] = {"gps://127.0.0.1:" + std::to_string(gps.port()) + "/gnss/time", "tb"};
    {
        IgnoredClockSets ignored;
        rig.start();
    }
    Subscriber sub(rig.broker.port(), "sub-answers.log");
    // The retained document comes once the subscription is in place: an
    // answer published before then would pass it by.
    ASSERT_TRUE(sub.waitFor({Base + "info"})) << rig.agent.log();
    const auto until = std::chrono::steady_clock::now() + 40s;
    int asked = 0;
    while (std::chrono::steady_clock::now() < until) {
        const std::string now = std::to_string(std::time(nullptr));
        const std::vector<std::string> answers(300, R"({"method":"getTime","params":{"time":)" + now + "}}");
        rig.server.pushBurst("v1/devices/me/rpc/response/1", answers);
        const std::string id = "busy-" + std::to_string(++asked);
        ASSERT_TRUE(publishTo(rig.broker.port(), Base + "info/get/request/" + id, "{}"));
        ASSERT_TRUE(sub.waitFor({Base + "info/get/response/" + id}, 20s))
            << "request " << asked << " unanswered\n" << rig.agent.log();
    }
    // The passes ran and the GPS source reported meanwhile.
    EXPECT_GE(rig.agent.count("Syncing system clock"), 4) << rig.agent.log();
    EXPECT_FALSE(rig.agent.timesOf(SetFromA).empty()) << rig.agent.log();
    expectHealthy(rig.agent);
}

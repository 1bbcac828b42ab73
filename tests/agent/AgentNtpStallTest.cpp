// The running agent answers its management requests while the tools behind
// network time and the hardware clock hang: a restart of the time service
// during a change of the NTP settings, the repair of an unreadable hardware
// clock, a write of the hardware clock after a GPS time. And a change of the
// NTP settings is merged onto the system's state when it is applied, not onto
// the state the agent read at its start.
#include "AgentProcess.h"
#include "Mosquitto.h"
#include "ServerRig.h"
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// Beyond the agent's 30 s limit for a restart and 10 s for hwclock: the
// command hangs until the agent gives up on it.
constexpr int HangSec = 35;
// What the answers may take on a busy machine; stalled ones take the limit of
// the command they wait for.
constexpr auto Prompt = 5s;

bool ran(const std::string& command)
{
    const std::vector<std::string> log = fakeCommandLog();
    return std::find(log.begin(), log.end(), command) != log.end();
}

int restarts()
{
    const std::vector<std::string> log = fakeCommandLog();
    return static_cast<int>(std::count(log.begin(), log.end(), "systemctl restart systemd-timesyncd"));
}

class AgentNtpStall : public ::testing::Test
{
protected:
    void start(json config)
    {
        agent.writeConfig(config);
        agent.start();
        // Generous: a stalled agent must still reach the measurement below.
        ASSERT_TRUE(sub.waitFor({Base + "info", Base + "config"}, 90s)) << agent.log();
    }

    // Sent one after the other while the command still hangs, each query is
    // answered within Prompt of the first one's sending: the agent's thread
    // handles them in order, so one stalled query stalls those behind it.
    void expectPromptAnswers(const std::vector<std::string>& commands)
    {
        const auto begin = std::chrono::steady_clock::now();
        for (size_t i = 0; i < commands.size(); ++i)
            ASSERT_TRUE(publishTo(broker.port(), Base + commands[i] + "/request/q" + std::to_string(i), "{}"));
        for (size_t i = 0; i < commands.size(); ++i) {
            const std::string response = Base + commands[i] + "/response/q" + std::to_string(i);
            ASSERT_TRUE(sub.waitFor({response}, 90s)) << response << agent.log();
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            std::printf("%s answered after %lld ms\n", commands[i].c_str(), static_cast<long long>(took.count()));
            EXPECT_LT(took, Prompt) << response;
            EXPECT_EQ(true, sub.last(response)["completed"]) << response;
        }
    }

    Mosquitto broker;
    Agent agent;
    Subscriber sub{broker.port(), "ntp-stall.txt"};
};

} // namespace

// The inspector restarts the time service for new NTP settings, and the
// restart hangs: status/get (which carries the NTP settings), the settings
// and the NTP status are answered from the last known state meanwhile.
TEST_F(AgentNtpStall, QueriesAnswerWhileARestartForNewSettingsHangs)
{
    setFakeSleep("systemctl.restart", HangSec);
    start(configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1"));
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/config/set/request/c1",
                          R"({"server":"ntp.example.org"})"));
    ASSERT_TRUE(waitFor([] { return ran("systemctl restart systemd-timesyncd"); }, 30s)) << agent.log();
    expectPromptAnswers({"clock/ntp/config/get", "status/get", "clock/ntp/status/get"});
}

// timedatectl cannot read the hardware clock, and the repair (hwclock -w,
// set-ntp, a restart) hangs in the restart: the queries never run the repair
// themselves, nor wait for it.
TEST_F(AgentNtpStall, QueriesAnswerWhileAHardwareClockRepairHangs)
{
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-rtc-failure.out"));
    setFakeSleep("systemctl.restart", HangSec);
    json config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
    config["inspector"]["ntpUpdateIntervalSec"] = 1;
    start(config);
    ASSERT_TRUE(waitFor([] { return ran("systemctl restart systemd-timesyncd"); }, 90s)) << agent.log();
    EXPECT_TRUE(ran("hwclock -w"));
    expectPromptAnswers({"clock/ntp/config/get", "status/get"});
}

// A GPS time sets the clock (the test build takes the setting as done) and
// hwclock hangs: the links of every broker go on answering.
TEST_F(AgentNtpStall, BrokerLinksAnswerWhileHwclockHangsAfterAGpsTime)
{
    setFakeSleep("hwclock", HangSec);
    ::setenv("KELMON_TEST_IGNORE_CLOCK_SET", "1", 1);
    // An hour back: far enough off to be set.
    const long long hourAgo = static_cast<long long>(std::time(nullptr)) - 3600;
    int status = 0;
    runCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -r -t gnss/time -m " +
                   Utils::shellQuote(json{{"unixtime", hourAgo}}.dump()),
               status);
    ASSERT_EQ(0, status);
    json config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
    config["clock"]["sources"] = json::array({"gps://127.0.0.1:" + std::to_string(broker.port()) + "/gnss/time"});
    start(config);
    ::unsetenv("KELMON_TEST_IGNORE_CLOCK_SET");
    ASSERT_TRUE(waitFor([] { return ran("hwclock -w -u"); }, 60s)) << agent.log();
    expectPromptAnswers({"status/get", "clock/ntp/status/get"});
}

// Network time is switched off by hand after the start, with the NTP poll
// off: a management request for another server changes the server alone and
// leaves network time off, as the system has it by then.
TEST_F(AgentNtpStall, ServerChangeKeepsNetworkTimeSwitchedOffByHand)
{
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252.out"));
    start(configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1"));
    // The state the inspector read at its start: network time on.
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/config/get/request/g1", "{}"));
    ASSERT_TRUE(sub.waitFor({Base + "clock/ntp/config/get/response/g1"}, 90s)) << agent.log();
    ASSERT_EQ(true, sub.last(Base + "clock/ntp/config/get/response/g1")["data"]["enabled"]);
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252-ntp-off.out"));
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/config/set/request/c1",
                          R"({"server":"ntp.example.org"})"));
    // The switch would come before the settings' restart.
    ASSERT_TRUE(waitFor([] { return ran("systemctl restart systemd-timesyncd"); }, 90s)) << agent.log();
    EXPECT_FALSE(ran("timedatectl set-ntp true")) << agent.log();
    EXPECT_NE(readFile(agent.timesyncdConf()).find("NTP=ntp.example.org"), std::string::npos);
}

// A change of the NTP settings is answered once it has been applied or has
// failed: a failing restart of the time service or a failing switch is the
// request's error, and a slow restart comes before the answer.
TEST_F(AgentNtpStall, ConfigSetIsAnsweredAfterItsOutcome)
{
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252.out"));
    start(configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1"));
    struct Row
    {
        const char* what;
        json request;
        std::function<void()> arrange;
        json answer;
        std::chrono::seconds atLeast;
    } rows[] = {
        {"slow restart", {{"server", "a.example.org"}}, [] { setFakeSleep("systemctl.restart", 3); },
         {{"completed", true}, {"data", nullptr}}, 3s},
        {"failing restart", {{"server", "b.example.org"}},
         [] { setFakeSubcommand("systemctl", "restart", "", 1, "Job for systemd-timesyncd.service failed\n"); },
         {{"completed", false},
          {"error", {{"code", -1}, {"desc", "Could not set NTP configuration : Job for systemd-timesyncd.service failed"}}}},
         0s},
        {"failing switch", {{"enabled", false}},
         [] { setFakeSubcommand("timedatectl", "set-ntp", "", 1, "Access denied\n"); },
         {{"completed", false}, {"error", {{"code", -1}, {"desc", "Could not set NTP configuration : Access denied"}}}},
         0s},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        r.arrange();
        const std::string id = "c" + std::to_string(++n);
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/config/set/request/" + id, r.request.dump()));
        ASSERT_TRUE(sub.waitFor({Base + "clock/ntp/config/set/response/" + id}, 90s)) << agent.log();
        EXPECT_GE(std::chrono::steady_clock::now() - begin, r.atLeast);
        EXPECT_EQ(r.answer, sub.last(Base + "clock/ntp/config/set/response/" + id));
    }
}

// With the NTP poll off, the state is read again when a reader finds it old:
// a timedatectl too slow at the start is not kept as "network time off", a
// change by hand is seen, and a reading that fails later keeps what was
// known.
TEST_F(AgentNtpStall, StateIsReadAgainWhenOld)
{
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252.out"));
    // Beyond the 5 s limit of a query.
    setFakeSleep("timedatectl.status", 8);
    start(configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1"));
    ASSERT_TRUE(agent.waitLog("time limit of 5000 ms")) << agent.log();
    setFakeSleep("timedatectl.status", 0);
    int n = 0;
    const auto enabled = [&] {
        const std::string id = "g" + std::to_string(++n);
        EXPECT_TRUE(publishTo(broker.port(), Base + "clock/ntp/config/get/request/" + id, "{}"));
        EXPECT_TRUE(sub.waitFor({Base + "clock/ntp/config/get/response/" + id}));
        return sub.last(Base + "clock/ntp/config/get/response/" + id)["data"]["enabled"];
    };
    ASSERT_TRUE(waitFor([&] { return enabled() == true; }, 60s)) << agent.log();
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252-ntp-off.out"));
    ASSERT_TRUE(waitFor([&] { return enabled() == false; }, 60s)) << agent.log();
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252.out"));
    ASSERT_TRUE(waitFor([&] { return enabled() == true; }, 60s)) << agent.log();

    setFakeSleep("timedatectl.status", 8);
    const int limits = agent.count("time limit of 5000 ms");
    ASSERT_TRUE(waitFor([&] { enabled(); return agent.count("time limit of 5000 ms") > limits; }, 60s))
        << agent.log();
    EXPECT_EQ(true, enabled());
}

// Network time is switched off by hand after the start, with the NTP poll
// off: the server's NTP server alone changes the server and leaves network
// time off, as the system has it by then.
TEST(AgentServerNtp, ServerKeysKeepNetworkTimeSwitchedOffByHand)
{
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252.out"));
    ServerRig rig("on-change", 600);
    rig.start();
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252-ntp-off.out"));
    rig.pushAttributes({{"config.clock.ntp.server", "ntp.example.org"}});
    ASSERT_TRUE(waitFor([&] { return rig.count(Telemetry, {{"clock.ntp.event", "NTP Config changed"}}) == 1; }, 60s))
        << rig.agent.log();
    EXPECT_FALSE(ran("timedatectl set-ntp true")) << rig.agent.log();
    EXPECT_NE(readFile(rig.agent.timesyncdConf()).find("NTP=ntp.example.org"), std::string::npos);
    EXPECT_EQ(false, rig.echoed("config.clock.ntp.enabled"));
}

// The inspector is held in a slow restart of the time service while the
// server pushes 400 attribute messages, four of them with an NTP server: only
// those four make a change, none is lost to a full queue, and they are
// applied as the last one left them, in one change.
TEST(AgentServerNtp, BurstOfPushesAppliesTheLastNtpServer)
{
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252.out"));
    setFakeSleep("systemctl.restart", 10);
    ServerRig rig("on-change", 600);
    rig.start();
    rig.pushAttributes({{"config.clock.ntp.server", "first.example.org"}});
    ASSERT_TRUE(waitFor([] { return restarts() == 1; }, 60s)) << rig.agent.log();
    const auto statusReads = [] {
        const std::vector<std::string> log = fakeCommandLog();
        return std::count(log.begin(), log.end(), "timedatectl status");
    };
    const auto readsBefore = statusReads();

    std::vector<std::string> burst;
    for (int i = 0; i < 400; ++i) {
        json attributes = {{"app.setting", i}};
        if (i % 100 == 99)
            attributes["config.clock.ntp.server"] = "s" + std::to_string(i) + ".example.org";
        burst.push_back(attributes.dump());
    }
    ASSERT_EQ(1, rig.server.pushBurst(Attributes, burst));
    // What the system has after the change goes back to the server.
    ASSERT_TRUE(waitFor([&] { return rig.echoed("config.clock.ntp.server") == "s399.example.org"; }, 90s))
        << rig.agent.log();
    EXPECT_NE(readFile(rig.agent.timesyncdConf()).find("NTP=s399.example.org\n"), std::string::npos);
    // The first change, then the burst's, which a very slow burst may split.
    EXPECT_LE(restarts(), 3);
    // A few readings for the changes and the readers, not one per message.
    EXPECT_LT(statusReads() - readsBefore, 20);
    EXPECT_EQ(0, rig.agent.count("Inspector queue is full")) << rig.agent.log();
}

// The server pushes one NTP key at a time while the inspector is held in a
// slow restart of the time service: every key of the burst is applied, not
// only the last push's. Once applied, a key is not applied again: a later
// push of another key leaves the server that was changed by hand meanwhile.
TEST(AgentServerNtp, BurstOfPushesKeepsEveryKeyAndAppliesItOnce)
{
    setFakeSubcommand("timedatectl", "status", readFixture("timedatectl/status-252.out"));
    setFakeSleep("systemctl.restart", 5);
    ServerRig rig("on-change", 600);
    rig.start();
    rig.pushAttributes({{"config.clock.ntp.rootDistanceMaxSec", 7}});
    ASSERT_TRUE(waitFor([] { return restarts() == 1; }, 60s)) << rig.agent.log();
    ASSERT_EQ(1, rig.server.pushBurst(Attributes, {json{{"config.clock.ntp.server", "s.example.org"}}.dump(),
                                                   json{{"config.clock.ntp.fallback", {"f.example.org"}}}.dump(),
                                                   json{{"config.clock.ntp.pollIntervalMinSec", 64}}.dump()}));
    ASSERT_TRUE(waitFor([&] { return rig.echoed("config.clock.ntp.pollIntervalMinSec") == 64; }, 90s))
        << rig.agent.log();
    const std::string applied = readFile(rig.agent.timesyncdConf());
    for (const char* line : {"NTP=s.example.org\n", "FallbackNTP=f.example.org\n", "PollIntervalMinSec=64\n",
                             "RootDistanceMaxSec=7\n"})
        EXPECT_NE(applied.find(line), std::string::npos) << line << applied;

    std::string byHand = applied;
    const std::string server = "\nNTP=s.example.org\n";
    ASSERT_NE(byHand.find(server), std::string::npos) << applied;
    byHand.replace(byHand.find(server), server.size(), "\nNTP=hand.example.org\n");
    writeFile(rig.agent.timesyncdConf(), byHand);
    rig.pushAttributes({{"config.clock.ntp.pollIntervalMaxSec", 1024}});
    ASSERT_TRUE(waitFor([&] { return rig.echoed("config.clock.ntp.pollIntervalMaxSec") == 1024; }, 90s))
        << rig.agent.log();
    const std::string after = readFile(rig.agent.timesyncdConf());
    EXPECT_NE(after.find("NTP=hand.example.org\n"), std::string::npos) << after;
    EXPECT_NE(after.find("PollIntervalMaxSec=1024\n"), std::string::npos) << after;
    EXPECT_EQ(rig.echoed("config.clock.ntp.server"), "hand.example.org");
}

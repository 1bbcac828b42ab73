// Update orchestration of the running agent: a package offered by the server
// is downloaded, installed at once or kept pending as its options and the
// configuration say, and a successful installation that asks for it reboots
// the device (the fake reboot) about 5 seconds later, refusing checks
// meanwhile with an error. The server link's start: token, subscriptions and
// the attribute request, and the warning for a reboot watchdog below its
// minimum.
#include "AgentProcess.h"
#include "HttpServer.h"
#include "Mosquitto.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include "../update/PackageFixtures.h"
#include "../update/ThingsboardSourceSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// A configuration for one broker and the stand-in, with the update storage
// and staging in the test's folder.
json updateConfig(const Mosquitto& broker, const ThingsboardStandIn& server, bool installOnDownload,
                  bool rebootAfterUpdate)
{
    json config = configFor(broker.url(), broker.url(), server.url());
    config["update"]["storage"] = tempPath("storage");
    config["update"]["staging"] = tempPath("stage");
    config["update"]["installOnDownload"] = installOnDownload;
    config["update"]["rebootAfterUpdate"] = rebootAfterUpdate;
    return config;
}

// A zip whose install script only leaves a mark in the test's folder, with
// the given update.properties, offered by the server as version of kind
// ("sw" or "fw").
void offer(ThingsboardStandIn& server, const std::string& version, const std::string& properties,
           const std::string& kind = "sw")
{
    const std::string archive = tempPath("package/" + kind + version + ".zip");
    updatetest::buildArchive(archive,
                             {{"install.sh", "#!/bin/bash\necho " + version + " >> " +
                                                 Utils::shellQuote(tempPath("installed")) + "\n"},
                              {"update.properties", properties}});
    const json info = server.setPackage(kind, readFile(archive));
    server.setSharedAttributes(storedOffer(kind + "_", version, info));
}

// Offers software 3.0.0 and firmware 4.0.0 (neither installed on download)
// once the started agent has run its installation at start, asks for both
// checks and waits until both wait as pending updates.
void makeBothPending(ThingsboardStandIn& server, const Mosquitto& broker, const Subscriber& sub, const Agent& agent)
{
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    offer(server, "3.0.0", "# no options\n");
    offer(server, "4.0.0", "rebootAfterUpdate = no\n", "fw");
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check", ""));
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/firmware/check", ""));
    ASSERT_TRUE(waitFor(
        [&] {
            return sub.last(Base + "update/software/progress")["message"] == "Ready To Install" &&
                   sub.last(Base + "update/firmware/progress")["message"] == "Ready To Install";
        },
        60s))
        << agent.log();
}

void startAgent(Agent& agent, const json& config)
{
    agent.writeConfig(config);
    writeFile(agent.path(".token-dev-1-127.0.0.1"), "token-1");
    agent.start();
    ASSERT_TRUE(agent.waitLog("Connecting to 'Device' MQTT broker", 20s)) << agent.log();
}

int reboots()
{
    int n = 0;
    for (const std::string& line : fakeCommandLog())
        n += line.find("reboot") != std::string::npos ? 1 : 0;
    return n;
}

// Every progress document keeps its keys in the order progress, message,
// version; returns the messages in the order they came.
std::vector<std::string> progressMessages(const Subscriber& sub)
{
    std::vector<std::string> messages;
    for (const auto& m : sub.messages()) {
        if (m.first != Base + "update/software/progress")
            continue;
        const auto progress = m.second.find("\"progress\"");
        const auto message = m.second.find("\"message\"");
        const auto version = m.second.find("\"version\"");
        EXPECT_TRUE(progress == 1 && progress < message && message < version) << m.second;
        messages.push_back(json::parse(m.second, nullptr, false).value("message", ""));
    }
    return messages;
}

// Offers software (3.0.0 unless said) whose script marks its start in
// "started", then waits (a minute at most) for "release" before it records
// itself as installed.
void offerHeldPackage(ThingsboardStandIn& server, bool reboot, const std::string& version = "3.0.0")
{
    const std::string started = Utils::shellQuote(tempPath("started"));
    const std::string release = Utils::shellQuote(tempPath("release"));
    const std::string script = "#!/bin/bash\ntouch " + started + "\nfor i in $(seq 600); do [ -e " + release +
                               " ] && break; sleep 0.1; done\necho " + version + " >> " +
                               Utils::shellQuote(tempPath("installed")) + "\n";
    const std::string archive = tempPath("package/sw" + version + ".zip");
    updatetest::buildArchive(archive, {{"install.sh", script},
                                       {"update.properties", reboot ? "rebootAfterUpdate = yes\n"
                                                                    : "rebootAfterUpdate = no\n"}});
    server.setSharedAttributes(storedOffer("sw_", version, server.setPackage("sw", readFile(archive))));
}

// Starts the agent, leaves software 3.0.0 (which does not mention a reboot)
// and firmware 4.0.0 (which asks for none) downloaded and pending, kills the
// agent and starts it again.
void restartWithBothPending(Agent& agent, const Mosquitto& broker, ThingsboardStandIn& server, Subscriber& sub)
{
    startAgent(agent, updateConfig(broker, server, false, false));
    ASSERT_NO_FATAL_FAILURE(makeBothPending(server, broker, sub, agent));
    EXPECT_FALSE(Utils::fileExists(tempPath("installed")));
    agent.kill9();
    ::unlink(agent.logFile().c_str());
    agent.start();
}

// Every folder and file at and below path with its mode; links left out.
void walk(const std::string& path, std::map<std::string, mode_t>& folders, std::map<std::string, mode_t>& files)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISLNK(st.st_mode))
        return;
    if (!S_ISDIR(st.st_mode)) {
        files[path] = st.st_mode & 07777;
        return;
    }
    folders[path] = st.st_mode & 07777;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            walk(path + "/" + name, folders, files);
    }
    ::closedir(dir);
}

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

} // namespace

// The package asks to be installed on download and to reboot after: it is
// installed once, the warning is logged, the fake reboot comes about 5
// seconds later, and a check meanwhile is refused with an error.
TEST(AgentUpdates, OfferedPackageInstalledAtOnceThenReboot)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    offer(server, "1.2.3", "installOnDownload = yes\nrebootAfterUpdate = yes\n");
    Agent agent;
    Subscriber sub(broker.port(), "updates.txt");
    startAgent(agent, updateConfig(broker, server, false, false));

    ASSERT_TRUE(agent.waitLog("WARN: Rebooting system in 5 seconds", 30s)) << agent.log();
    const auto decided = std::chrono::steady_clock::now();
    EXPECT_EQ("1.2.3\n", readFile(tempPath("installed")));
    EXPECT_EQ(1, agent.count("WARN: Installing update immediatelly (reason=update.properties)."));
    EXPECT_EQ(0, agent.count("reason=configuration"));

    // Refused once the reboot is decided, and answered so.
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check/request/c1", ""));
    ASSERT_TRUE(sub.waitFor({Base + "update/software/check/response/c1"})) << agent.log();
    EXPECT_EQ(json::parse(R"({"completed":false,"error":{"code":-1,"desc":"Reboot in progress: check refused"}})"),
              sub.last(Base + "update/software/check/response/c1"));
    EXPECT_EQ(0, reboots());

    ASSERT_TRUE(waitFor([] { return reboots() > 0; }, 10s)) << agent.log();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - decided).count();
    EXPECT_GT(after, 4.0);
    EXPECT_LT(after, 7.0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(1, reboots());
    EXPECT_EQ("1.2.3\n", readFile(tempPath("installed")));

    const std::vector<std::string> messages = progressMessages(sub);
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.end(), std::find(messages.begin(), messages.end(), "Ready To Install"));
    EXPECT_EQ(json::parse(R"({"progress":100,"message":")" + messages.back() + R"(","version":"1.2.3"})"),
              sub.last(Base + "update/software/progress"));
}

// Installing on download from the configuration alone; a package that asks
// for no reboot, with the configuration not asking either, is installed and
// the device keeps running.
TEST(AgentUpdates, InstallOnDownloadFromTheConfigurationWithoutReboot)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    offer(server, "2.0.0", "rebootAfterUpdate = no\n");
    Agent agent;
    Subscriber sub(broker.port(), "updates.txt");
    startAgent(agent, updateConfig(broker, server, true, false));

    ASSERT_TRUE(waitFor([] { return readFile(tempPath("installed")) == "2.0.0\n"; }, 30s)) << agent.log();
    ASSERT_TRUE(agent.waitLog("WARN: Installing update immediatelly (reason=configuration).")) << agent.log();
    EXPECT_EQ(0, agent.count("reason=update.properties"));
    // Nothing is pending any more: an install asked for now is refused.
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/i1", ""));
    ASSERT_TRUE(sub.waitFor({Base + "update/software/install/response/i1"})) << agent.log();
    EXPECT_EQ(false, sub.last(Base + "update/software/install/response/i1")["completed"]);
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(0, agent.count("Rebooting system"));
    EXPECT_EQ(0, reboots());
    EXPECT_EQ("2.0.0\n", readFile(tempPath("installed")));
    progressMessages(sub);
}

// Updates left pending by one run: at the next start the server link's
// first connection installs them, software first; the software package does
// not mention a reboot, so it reboots the device whatever the configuration
// says, and the firmware package of the same request is refused.
TEST(AgentUpdates, PendingUpdatesInstalledAtTheNextStartSoftwareFirst)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    Subscriber sub(broker.port(), "updates.txt");
    ASSERT_NO_FATAL_FAILURE(restartWithBothPending(agent, broker, server, sub));
    ASSERT_TRUE(agent.waitLog("WARN: Rebooting system in 5 seconds", 30s)) << agent.log();
    ASSERT_TRUE(agent.waitLog("WARN: Reboot in progress. Aborting installation of pending FIRMWARE update : 4.0.0"))
        << agent.log();
    EXPECT_EQ("3.0.0\n", readFile(tempPath("installed")));
    EXPECT_EQ(1, agent.count("Installing pending updates : type=0"));
    ASSERT_TRUE(waitFor([] { return reboots() > 0; }, 10s)) << agent.log();
    EXPECT_EQ("3.0.0\n", readFile(tempPath("installed")));
    progressMessages(sub);
}

// The same two pending updates, where the reboot the software asks for
// fails: the firmware it skipped is installed once the failure is known,
// not left until the next start or request.
TEST(AgentUpdates, FirmwareSkippedForARebootThatFailsIsInstalledThen)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    Subscriber sub(broker.port(), "failed-reboot.txt");
    setFakeCommand("reboot", "", 1, "Failed to talk to init daemon.");
    ASSERT_NO_FATAL_FAILURE(restartWithBothPending(agent, broker, server, sub));
    ASSERT_TRUE(agent.waitLog("WARN: Reboot in progress. Aborting installation of pending FIRMWARE update : 4.0.0", 30s))
        << agent.log();
    ASSERT_TRUE(agent.waitLog("[Manager] ERROR: Could not reboot", 20s)) << agent.log();
    ASSERT_TRUE(waitFor([] { return readFile(tempPath("installed")) == "3.0.0\n4.0.0\n"; }, 30s)) << agent.log();
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/firmware/progress")["message"] == "Success"; }, 30s))
        << agent.log();
    EXPECT_EQ(1, reboots());
    progressMessages(sub);
}

// A reboot decided after an update is on record until the reboot command
// has run: an agent stopped in the delay before it reboots at its next
// start, once, and does not install the package again.
TEST(AgentUpdates, RebootDecidedBeforeAStopIsCarriedOutAtTheNextStart)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    offer(server, "1.2.3", "installOnDownload = yes\nrebootAfterUpdate = yes\n");
    Agent agent;
    startAgent(agent, updateConfig(broker, server, false, false));
    ASSERT_TRUE(agent.waitLog("WARN: Rebooting system in 5 seconds", 30s)) << agent.log();
    agent.kill9();
    EXPECT_EQ(0, reboots());
    const std::string record = tempPath("storage/software/reboot.due");
    struct stat st = {};
    ASSERT_EQ(0, ::stat(record.c_str(), &st)) << agent.log();
    EXPECT_EQ(0600u, st.st_mode & 07777);

    ::unlink(agent.logFile().c_str());
    agent.start();
    ASSERT_TRUE(agent.waitLog("did not happen. Rebooting system in 5 seconds", 20s)) << agent.log();
    ASSERT_TRUE(waitFor([] { return reboots() > 0; }, 20s)) << agent.log();
    ASSERT_TRUE(waitFor([&] { return !Utils::fileExists(record); }, 10s)) << agent.log();
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    EXPECT_EQ(1, reboots());
    EXPECT_EQ("1.2.3\n", readFile(tempPath("installed")));
}

// The reboot ran and ended the agent before it could clear its record: the
// next boot finds the record of an earlier boot and does not reboot again,
// which would never end.
TEST(AgentUpdates, RebootRecordOfAnEarlierBootIsCleared)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    ASSERT_TRUE(Utils::makePath(tempPath("storage/software")));
    const std::string record = tempPath("storage/software/reboot.due");
    writeFile(record, "software 1.2.3\nboot 00000000-0000-0000-0000-000000000000\n");
    ASSERT_EQ(0, ::chmod(record.c_str(), 0600));
    startAgent(agent, updateConfig(broker, server, false, false));
    ASSERT_TRUE(agent.waitLog("The reboot decided after the update of software 1.2.3 took place", 20s))
        << agent.log();
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    // Cleared after the line that tells of it.
    EXPECT_TRUE(waitFor([&] { return !Utils::fileExists(record); }, 30s));
    EXPECT_EQ(0, agent.count("Rebooting system")) << agent.log();
    EXPECT_EQ(0, reboots());
}

// A firmware package that asks to be installed on download is installed by
// itself: the software package that waits meanwhile for an install request
// goes on waiting, and neither installation takes the other's package.
TEST(AgentUpdates, FirmwareDueOnItsOwnLeavesThePendingSoftwareWaiting)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    Subscriber sub(broker.port(), "firmware-due.txt");
    startAgent(agent, updateConfig(broker, server, false, false));
    // Offered once the first connection's installation has run: only the
    // firmware package's own due installation may take either of them.
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 20s)) << agent.log();
    offer(server, "3.0.0", "rebootAfterUpdate = no\n");
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check", ""));
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] == "Ready To Install"; },
                        30s))
        << agent.log();

    offer(server, "4.0.0", "installOnDownload = yes\nrebootAfterUpdate = no\n", "fw");
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/firmware/check", ""));
    ASSERT_TRUE(agent.waitLog("Install Complete : ", 30s)) << agent.log();
    drain(sub, broker.port(), "d1");
    EXPECT_EQ("4.0.0\n", readFile(tempPath("installed"))) << agent.log();
    ASSERT_TRUE(publishTo(broker.port(), Base + "status/get/request/s1", "{}"));
    ASSERT_TRUE(sub.waitFor({Base + "status/get/response/s1"})) << agent.log();
    const json update = sub.last(Base + "status/get/response/s1")["data"]["update"];
    EXPECT_EQ("3.0.0", update["software"]["pending"]) << update.dump();
    EXPECT_EQ("4.0.0", update["firmware"]["current"]) << update.dump();
    EXPECT_EQ(1, agent.count("Install Complete : ")) << agent.log();
}

// A check asked for while an installation runs waits behind it on the update
// thread. The installation decides on a reboot: the check is dropped rather
// than run while the device goes down, where a package it fetched would be
// cut off and lost.
TEST(AgentUpdates, CheckQueuedBehindAnInstallationThatRebootsIsDropped)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    offerHeldPackage(server, true);
    Agent agent;
    Subscriber sub(broker.port(), "queued-check.txt");
    startAgent(agent, updateConfig(broker, server, true, false));

    ASSERT_TRUE(waitFor([] { return Utils::fileExists(tempPath("started")); }, 30s)) << agent.log();
    const std::string checking = "Checking for updates : source=";
    const int checks = agent.count(checking);
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check/request/c1", ""));
    ASSERT_TRUE(sub.waitFor({Base + "update/software/check/response/c1"})) << agent.log();
    EXPECT_EQ(true, sub.last(Base + "update/software/check/response/c1")["completed"]);

    writeFile(tempPath("release"), "");
    ASSERT_TRUE(agent.waitLog("WARN: Rebooting system in 5 seconds", 30s)) << agent.log();
    ASSERT_TRUE(waitFor([] { return reboots() > 0; }, 15s)) << agent.log();
    // The queued check comes after the reboot, in the same order.
    ASSERT_TRUE(waitFor([&] {
        return agent.count("WARN: Reboot in progress. Aborting check.") > 0 || agent.count(checking) > checks;
    }, 30s))
        << agent.log();
    EXPECT_EQ(1, agent.count("WARN: Reboot in progress. Aborting check.")) << agent.log();
    EXPECT_EQ(checks, agent.count(checking)) << agent.log();
    EXPECT_EQ("3.0.0\n", readFile(tempPath("installed")));
}

// With a token file the server sees the token, the four subscriptions and,
// about 5 seconds later, a request for the attributes; a watchdog period
// below the minimum is reported at each loss and never armed.
TEST(AgentThingsboardLink, TokenSubscriptionsAttributeRequestAndShortWatchdog)
{
    Mosquitto management;
    Mosquitto device;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    json config = configFor(management.url(), device.url(), server.url());
    config["thingsboard"]["rebootAfterDisconnectSec"] = 600;
    startAgent(agent, config);

    const auto connect = server.waitForTrace([](const json& e) { return e.value("type", "") == "connect"; }, 20s);
    ASSERT_TRUE(connect.has_value()) << agent.log();
    EXPECT_EQ("token-1", (*connect)["username"]) << *connect;
    ASSERT_TRUE(waitFor([&] { return server.events("subscribe").size() >= 4; }, 10s)) << server.trace().dump();
    std::set<std::string> topics;
    for (const json& s : server.events("subscribe"))
        for (const json& t : s["topics"])
            topics.insert(t["topic"].get<std::string>());
    EXPECT_EQ((std::set<std::string>{"v1/devices/me/attributes", "v1/devices/me/attributes/response/+",
                                     "v1/devices/me/rpc/request/+", "v2/fw/error"}),
              topics);
    EXPECT_EQ(4u, server.events("subscribe").size()) << server.trace().dump();

    // The update sources ask for their keys at once; the request for all
    // attributes comes later.
    const auto request = server.waitForTrace(
        [](const json& e) {
            return e.value("type", "") == "publish" &&
                   e.value("topic", "").rfind("v1/devices/me/attributes/request/", 0) == 0 &&
                   json::parse(e.value("payload", ""), nullptr, false) == json::object();
        },
        15s);
    ASSERT_TRUE(request.has_value()) << server.trace().dump();
    const double delay = (*request)["mono"].get<double>() - (*connect)["mono"].get<double>();
    EXPECT_GT(delay, 4.0) << *request;
    EXPECT_LT(delay, 7.0) << *request;

    device.stop();
    ASSERT_TRUE(agent.waitLog("Invalid reboot after disconnect sec: 600, minimum value: 1800, discarding..."))
        << agent.log();
    EXPECT_EQ(0, agent.count("Starting device's reboot timer"));
}

namespace {

struct RebootFault
{
    const char* name;
    bool hangs; // else it fails at once
};

// Its name in the test's name, not its bytes.
void PrintTo(const RebootFault& fault, std::ostream* os)
{
    *os << fault.name;
}

class AgentRebootFault : public ::testing::TestWithParam<RebootFault>
{
};

} // namespace

// A reboot that fails, or hangs until its limit ends it, is logged and
// reported as an error; the agent goes on answering requests meanwhile, and
// updates work again after it.
TEST_P(AgentRebootFault, IsLoggedAndTheAgentGoesOn)
{
    const bool hangs = GetParam().hangs;
    // Longer than the limit, and than the wait for the error below.
    if (hangs)
        setFakeSleep("reboot", 120);
    else
        setFakeCommand("reboot", "", 1, "Failed to talk to init daemon.");
    const std::string error =
        hangs ? "[Manager] ERROR: Could not reboot : Command did not end within its time limit of 30000 ms and was killed"
              : "[Manager] ERROR: Could not reboot : status 256";

    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    offer(server, "1.2.3", "installOnDownload = yes\nrebootAfterUpdate = yes\n");
    Agent agent;
    Subscriber sub(broker.port(), "reboot.txt");
    startAgent(agent, updateConfig(broker, server, false, false));
    int requests = 0;
    const auto answers = [&] {
        const std::string id = "c" + std::to_string(++requests);
        return publishTo(broker.port(), Base + "update/software/check/request/" + id, "") &&
               sub.waitFor({Base + "update/software/check/response/" + id});
    };

    ASSERT_TRUE(agent.waitLog("WARN: Rebooting system in 5 seconds", 30s)) << agent.log();
    ASSERT_TRUE(waitFor([] { return reboots() > 0; }, 15s)) << agent.log();
    const auto called = std::chrono::steady_clock::now();
    if (hangs) {
        EXPECT_TRUE(answers()) << agent.log();
        EXPECT_EQ(0, agent.count("Could not reboot"));
    }
    ASSERT_TRUE(agent.waitLog(error, hangs ? 60s : 15s)) << agent.log();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - called).count();
    if (hangs) {
        EXPECT_GT(took, 25.0);
        EXPECT_LT(took, 45.0);
    }
    ASSERT_TRUE(sub.waitFor({Base + "error"})) << agent.log();
    const std::string desc = sub.last(Base + "error").value("desc", "");
    EXPECT_NE(std::string::npos, desc.find("Could not reboot")) << desc;
    EXPECT_TRUE(answers()) << agent.log();
    EXPECT_EQ(1, reboots());
    EXPECT_EQ(1, agent.count("Could not reboot"));

    // A newer package is checked for and installed: no reboot stands in its way.
    offer(server, "1.2.4", "installOnDownload = yes\nrebootAfterUpdate = no\n");
    EXPECT_TRUE(answers()) << agent.log();
    EXPECT_EQ(true, sub.last(Base + "update/software/check/response/c" + std::to_string(requests))["completed"]);
    EXPECT_TRUE(waitFor([] { return readFile(tempPath("installed")) == "1.2.3\n1.2.4\n"; }, 30s)) << agent.log();
    EXPECT_EQ(1, reboots());
}

INSTANTIATE_TEST_SUITE_P(Reboot, AgentRebootFault,
                         ::testing::Values(RebootFault{"Fails", false}, RebootFault{"Hangs", true}),
                         [](const ::testing::TestParamInfo<RebootFault>& info) { return info.param.name; });

// An installation cut short by the agent's own stop (a script that restarts
// the agent, as a self-update does, and is ended with it, as a service
// manager ends what the service started) is not run again at the next start,
// nor at the one after: it is recorded and reported as failed, the package
// stays pending, held, and an install request runs it again.
TEST(AgentUpdates, InstallationCutShortIsNotRunAgainAtTheNextStart)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    Subscriber sub(broker.port(), "interrupted.txt");
    const std::string pidFile = tempPath("agent.pid");
    const std::string script = "#!/bin/bash\necho run >> " + Utils::shellQuote(tempPath("runs")) +
                               "\nif [ ! -e " + Utils::shellQuote(tempPath("stopped")) + " ]; then\n  touch " +
                               Utils::shellQuote(tempPath("stopped")) + "\n  kill -KILL \"$(cat " +
                               Utils::shellQuote(pidFile) + ")\"\n  kill -KILL 0\n  exit 1\nfi\necho 7.0.0 >> " +
                               Utils::shellQuote(tempPath("installed")) + "\n";
    const std::string archive = tempPath("package/sw7.0.0.zip");
    updatetest::buildArchive(archive, {{"install.sh", script}, {"update.properties", "rebootAfterUpdate = no\n"}});
    server.setSharedAttributes(storedOffer("sw_", "7.0.0", server.setPackage("sw", readFile(archive))));
    const json config = updateConfig(broker, server, true, false);
    startAgent(agent, config);
    writeFile(pidFile, std::to_string(agent.pid()));

    ASSERT_TRUE(waitFor([] { return Utils::fileExists(tempPath("stopped")); }, 30s)) << agent.log();
    agent.kill9();
    const std::string lock = tempPath("storage/software/install.lock");
    EXPECT_EQ(0u, readFile(lock).rfind("7.0.0,Updating,", 0)) << readFile(lock);

    ::unlink(agent.logFile().c_str());
    agent.start();
    writeFile(pidFile, "0");
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] ==
                                     "Installation interrupted"; },
                        30s))
        << agent.log();
    // The due installations of the start, and of the server link's first
    // connection, have passed it by.
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    drain(sub, broker.port(), "i0");
    EXPECT_EQ("run\n", readFile(tempPath("runs")));
    // Pending, and held on disk for a request.
    EXPECT_EQ(0u, readFile(lock).rfind("7.0.0,Pending,", 0)) << readFile(lock);
    EXPECT_NE(std::string::npos, readFile(lock).find("\nheld\n")) << readFile(lock);
    const std::string history = readFile(tempPath("storage/software/bundles.ini"));
    EXPECT_NE(std::string::npos, history.find("7.0.0,Failed,")) << history;
    ASSERT_TRUE(publishTo(broker.port(), Base + "status/get/request/s1", "{}"));
    ASSERT_TRUE(sub.waitFor({Base + "status/get/response/s1"})) << agent.log();
    EXPECT_EQ("7.0.0", sub.last(Base + "status/get/response/s1")["data"]["update"]["software"]["pending"]);

    // A second stop: the package is still held, on disk, and neither the
    // start's due installation nor the server's offer of the same version
    // (installed on download) runs it.
    agent.kill9();
    EXPECT_EQ(0u, readFile(lock).rfind("7.0.0,Pending,", 0)) << readFile(lock);
    ::unlink(agent.logFile().c_str());
    agent.start();
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    ASSERT_TRUE(waitFor([&] { return agent.count("An update is already pending for installation") +
                                         agent.count("Installing pending update now.") > 0; },
                        30s))
        << agent.log();
    drain(sub, broker.port(), "i0b");
    EXPECT_EQ("run\n", readFile(tempPath("runs")));
    EXPECT_EQ(0, agent.count("Installing pending update now.")) << agent.log();
    ASSERT_TRUE(publishTo(broker.port(), Base + "status/get/request/s2", "{}"));
    ASSERT_TRUE(sub.waitFor({Base + "status/get/response/s2"})) << agent.log();
    EXPECT_EQ("7.0.0", sub.last(Base + "status/get/response/s2")["data"]["update"]["software"]["pending"]);

    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/i1", ""));
    ASSERT_TRUE(sub.waitFor({Base + "update/software/install/response/i1"})) << agent.log();
    EXPECT_EQ(true, sub.last(Base + "update/software/install/response/i1")["completed"]);
    ASSERT_TRUE(waitFor([] { return readFile(tempPath("installed")) == "7.0.0\n"; }, 30s)) << agent.log();
    EXPECT_EQ("run\nrun\n", readFile(tempPath("runs")));
}

// An install request that comes while the pending package is being
// installed is refused: accepted, it would find nothing left to install once
// the running installation ends.
TEST(AgentUpdates, InstallRequestDuringTheInstallationIsRefused)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    offerHeldPackage(server, false);
    Agent agent;
    Subscriber sub(broker.port(), "during.txt");
    startAgent(agent, updateConfig(broker, server, true, false));

    ASSERT_TRUE(waitFor([] { return Utils::fileExists(tempPath("started")); }, 30s)) << agent.log();
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/i1", ""));
    ASSERT_TRUE(sub.waitFor({Base + "update/software/install/response/i1"})) << agent.log();
    const json answer = sub.last(Base + "update/software/install/response/i1");
    EXPECT_EQ(false, answer["completed"]) << answer.dump();
    EXPECT_NE(std::string::npos, answer.dump().find("being installed")) << answer.dump();

    writeFile(tempPath("release"), "");
    ASSERT_TRUE(waitFor([] { return readFile(tempPath("installed")) == "3.0.0\n"; }, 30s)) << agent.log();
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] == "Success"; }, 30s))
        << agent.log();
    EXPECT_EQ("3.0.0\n", readFile(tempPath("installed")));
}

// Behind a check that waits for the server, a second install request would
// find nothing pending once the first one's installation ended: it is
// refused, and only the first is answered done.
TEST(AgentUpdates, SecondInstallRequestBehindACheckIsRefused)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    Subscriber sub(broker.port(), "second-install.txt");
    startAgent(agent, updateConfig(broker, server, false, false));
    // Offered once the first connection's installation has run: the package
    // stays pending until asked for.
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 20s)) << agent.log();
    offer(server, "3.1.0", "rebootAfterUpdate = no\n");
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check", ""));
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] == "Ready To Install"; },
                        30s))
        << agent.log();

    // The check's question goes unanswered: it waits its full minute.
    server.setAutoAnswer({{"attributes", false}});
    const int checks = agent.count("Checking for updates : source=Thingsboard");
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check", ""));
    ASSERT_TRUE(waitFor([&] { return agent.count("Checking for updates : source=Thingsboard") > checks; }, 20s))
        << agent.log();
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/i1", ""));
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/i2", ""));
    ASSERT_TRUE(sub.waitFor({Base + "update/software/install/response/i1", Base + "update/software/install/response/i2"}))
        << agent.log();
    EXPECT_EQ(true, sub.last(Base + "update/software/install/response/i1")["completed"]);
    const json second = sub.last(Base + "update/software/install/response/i2");
    EXPECT_EQ(false, second["completed"]) << second;
    EXPECT_NE(std::string::npos, second.dump().find("already requested")) << second;
    EXPECT_FALSE(Utils::fileExists(tempPath("installed")));
}

// A chunked download that fails (a chunk that never comes, the server link
// lost on the way) ends its progress with the failure, as an installation's
// outcome does: whoever follows the update does not keep the last percentage.
class AgentChunkFault : public ::testing::TestWithParam<const char*>
{
};

TEST_P(AgentChunkFault, FailedDownloadIsPublished)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    offer(server, "5.0.0", "rebootAfterUpdate = no\n");
    server.setChunkFault({{"kind", "sw"}, {"fault", GetParam()}, {"chunk", 0}});
    Agent agent;
    Subscriber sub(broker.port(), "chunk-fault.txt");
    json config = updateConfig(broker, server, false, false);
    // The time a chunk may take.
    config["update"]["ftpTimeoutSec"] = 2;
    startAgent(agent, config);

    const auto failed = [&] {
        for (const auto& m : sub.messages())
            if (m.first == Base + "update/software/progress" &&
                m.second.find("Download failed") != std::string::npos)
                return json::parse(m.second, nullptr, false);
        return json();
    };
    ASSERT_TRUE(waitFor([&] { return !failed().is_null(); }, 30s)) << agent.log();
    EXPECT_EQ(100, failed()["progress"]) << failed();
    EXPECT_EQ("5.0.0", failed()["version"]) << failed();
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentChunkFault, ::testing::Values("silence", "drop"));

// A direct link is offered without a size: a host that announces one and
// then sends on without end (as anyone on the path of a plain link can)
// would fill the storage until the transfer's time limit. The download stops
// past the announced size and fails, its file goes, and the agent goes on.
TEST(AgentUpdates, DirectLinkThatSendsMoreThanItAnnouncedFailsAndLeavesNoFile)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    HttpServer http("overflow");
    const std::string data(100000, 'k');
    const std::string name = "1.4.2_" + std::string(32, '0') + ".sys";
    writeFile(http.root() + "/" + name, data);
    server.setSharedAttributes({{"sw_title", "Linked"}, {"sw_version", "1.4.2"}, {"sw_url", http.url("/" + name)}});
    Agent agent;
    json config = updateConfig(broker, server, false, false);
    // The time limit that used to end such a download.
    config["update"]["ftpTimeoutSec"] = 10;
    startAgent(agent, config);

    ASSERT_TRUE(agent.waitLog("The transfer passes its announced size of 100000 bytes", 30s)) << agent.log();
    const std::string file = tempPath("storage/software/" + name);
    // The attributes may come twice at the start, and each offer starts the
    // download anew: one may be under way at any check, and none may leave
    // its file behind.
    const auto noFileLeft = [&] { return waitFor([&] { return !Utils::fileExists(file); }, 15s); };
    EXPECT_TRUE(noFileLeft()) << Utils::fileSize(file) << " bytes kept\n" << agent.log();
    const int failures = agent.count("The transfer passes its announced size");
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check", ""));
    ASSERT_TRUE(waitFor([&] { return agent.count("The transfer passes its announced size") > failures; }, 30s))
        << agent.log();
    EXPECT_TRUE(noFileLeft()) << Utils::fileSize(file) << " bytes kept\n" << agent.log();
}

// The install script runs in a process group of its own and outlives an
// agent killed meanwhile. The next start finds it still running: it is not
// recorded interrupted while it runs, an install request is refused rather
// than starting a second copy beside it, and once it has ended the
// installation is recorded as its exit status says, here a success.
TEST(AgentUpdates, InstallationThatOutlivesTheAgentIsWaitedFor)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    offerHeldPackage(server, false);
    Agent agent;
    Subscriber sub(broker.port(), "outlives.txt");
    startAgent(agent, updateConfig(broker, server, true, false));

    ASSERT_TRUE(waitFor([] { return Utils::fileExists(tempPath("started")); }, 30s)) << agent.log();
    agent.kill9();
    ::unlink(agent.logFile().c_str());
    agent.start();
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();

    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/i1", ""));
    ASSERT_TRUE(sub.waitFor({Base + "update/software/install/response/i1"})) << agent.log();
    const json answer = sub.last(Base + "update/software/install/response/i1");
    EXPECT_EQ(false, answer["completed"]) << answer.dump();
    EXPECT_NE(std::string::npos, answer.dump().find("being installed")) << answer.dump();
    const std::string lock = tempPath("storage/software/install.lock");
    const std::string history = tempPath("storage/software/bundles.ini");
    EXPECT_EQ(0u, readFile(lock).rfind("3.0.0,Updating,", 0)) << readFile(lock);
    EXPECT_EQ(std::string::npos, readFile(history).find("3.0.0,Failed,")) << readFile(history);

    writeFile(tempPath("release"), "");
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] == "Success"; }, 30s))
        << agent.log();
    EXPECT_EQ("3.0.0\n", readFile(tempPath("installed")));
    EXPECT_NE(std::string::npos, readFile(history).find("3.0.0,Updated,")) << readFile(history);
    EXPECT_EQ(std::string::npos, readFile(history).find("3.0.0,Failed,")) << readFile(history);
    // The pending record goes once the outcome has been reported.
    EXPECT_TRUE(waitFor([&] { return !Utils::fileExists(lock); }, 10s));
}

// A newer package whose download ends while an installation runs does not
// take that installation's place in install.lock: an agent killed at that
// moment records the installation as its script ended (here after the
// kill, well) at its next start, and does not install the newer package on
// its own.
TEST(AgentUpdates, DownloadDuringAnInstallationKeepsItRecordedAcrossAKill)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    offerHeldPackage(server, false, "1.0.0");
    Agent agent;
    Subscriber sub(broker.port(), "kept-recorded.txt");
    startAgent(agent, updateConfig(broker, server, false, false));
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] == "Ready To Install"; },
                        30s))
        << agent.log();
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/i1", ""));
    ASSERT_TRUE(waitFor([] { return Utils::fileExists(tempPath("started")); }, 30s)) << agent.log();

    // Logged once the package is pending and its file written.
    const std::string queued = "SOFTWARE update queued for installation";
    const int downloads = agent.count(queued);
    offer(server, "1.1.0", "rebootAfterUpdate = no\n");
    server.setSharedAttributes(server.attributes()["shared"], true);
    ASSERT_TRUE(waitFor([&] { return agent.count(queued) > downloads; }, 30s)) << agent.log();
    agent.kill9();
    EXPECT_EQ(1, agent.count("Installing pending update now.")) << agent.log();
    const std::string lock = tempPath("storage/software/install.lock");
    EXPECT_EQ(0u, readFile(lock).rfind("1.0.0,Updating,", 0)) << readFile(lock);
    // The script outlives the agent; it ends before the next start.
    writeFile(tempPath("release"), "");
    ASSERT_TRUE(waitFor([] { return readFile(tempPath("installed")) == "1.0.0\n"; }, 30s));

    ::unlink(agent.logFile().c_str());
    agent.start();
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] == "Success"; }, 30s))
        << agent.log();
    EXPECT_EQ("1.0.0", sub.last(Base + "update/software/progress")["version"]);
    // The due installations of the start, and of the server link's first
    // connection, have passed.
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    drain(sub, broker.port(), "i0");
    const std::string history = readFile(tempPath("storage/software/bundles.ini"));
    EXPECT_NE(std::string::npos, history.find("1.0.0,Updated,")) << history;
    EXPECT_EQ(std::string::npos, history.find("1.1.0,")) << history;
    EXPECT_EQ("1.0.0\n", readFile(tempPath("installed")));
    EXPECT_EQ(0, agent.count("Installing pending update now.")) << agent.log();
}

// The agent started with umask 000, as a careless service file or shell may
// start it: the folders it makes and the files it writes are still closed to
// other users' writes, and what it reads back to install as root (the pending
// update file and its package) is taken only when no other user could have
// written it.
TEST(AgentFolderModes, FoldersAndPendingUpdatesStayTheAgentsOwnUnderUmask000)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    Subscriber sub(broker.port(), "updates.txt");
    const std::string storage = tempPath("storage");
    json config = updateConfig(broker, server, false, false);
    for (const char* section : {"thingsboard", "inspector"})
        config[section]["storage"] = storage;
    agent.writeConfig(config);
    writeFile(agent.path(".token-dev-1-127.0.0.1"), "token-1");
    writeFile(agent.timesyncdConf(), readFixture("timesyncd/debian12.conf"));

    const ScopedUmask open(0);
    agent.start();
    ASSERT_NO_FATAL_FAILURE(makeBothPending(server, broker, sub, agent));

    std::map<std::string, mode_t> folders;
    std::map<std::string, mode_t> files;
    walk(storage, folders, files);
    walk(agent.dir(), folders, files);
    EXPECT_EQ(octal(folders[storage]), "0755");
    for (const char* kind : {"/software", "/firmware"})
        EXPECT_EQ(octal(folders[storage + kind]), "0755") << kind;
    EXPECT_EQ(octal(folders[storage + "/inspector"]), "0700");
    for (const auto& folder : folders)
        EXPECT_EQ(folder.second & 022, 0u) << folder.first << " " << octal(folder.second);
    for (const auto& file : files)
        EXPECT_EQ(file.second & 022, 0u) << file.first << " " << octal(file.second);
    const std::string softwareLock = storage + "/software/install.lock";
    ASSERT_TRUE(Utils::fileExists(softwareLock));
    std::string firmwarePackage;
    for (const auto& file : files)
        if (file.first.rfind(storage + "/firmware/4.0.0", 0) == 0)
            firmwarePackage = file.first;
    ASSERT_FALSE(firmwarePackage.empty()) << agent.log();

    // What another user could have written is no pending update of the
    // agent's: a lock file open to others' writes, a package of another user.
    agent.kill9();
    ASSERT_EQ(0, ::chmod(softwareLock.c_str(), 0666));
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, ::chown(firmwarePackage.c_str(), 65534, 65534));
    }
    // The software offer goes: a new download of it would be a pending
    // update of the agent's own again. The firmware offer stays.
    server.deleteSharedAttributes({"sw_title", "sw_version", "sw_checksum_algorithm", "sw_checksum", "sw_size"});
    ::unlink(agent.logFile().c_str());
    agent.start();
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    EXPECT_TRUE(agent.waitLog("ERROR: The pending update file is not the agent's own (writable by other users)"))
        << agent.log();
    // Logged before the file goes.
    EXPECT_TRUE(waitFor([&] { return !Utils::fileExists(softwareLock); }, 30s));
    if (root) {
        EXPECT_TRUE(agent.waitLog("ERROR: The pending update refers to a file that is not the agent's own (owned by "
                                  "user 65534)"))
            << agent.log();
        // The offer that stayed is downloaded again, into a file of the
        // agent's own, not taken from the one another user owns.
        ASSERT_TRUE(agent.waitLog("FIRMWARE update queued for installation", 60s)) << agent.log();
        struct stat st{};
        ASSERT_EQ(0, ::lstat(firmwarePackage.c_str(), &st));
        EXPECT_EQ(::geteuid(), st.st_uid) << agent.log();
        EXPECT_EQ(0u, st.st_mode & 022);
    }
    // Both refusals come before the installation they would have made.
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/i1", ""));
    drain(sub, broker.port(), "after-install");
    EXPECT_EQ("", readFile(tempPath("installed"))) << agent.log();

    // An installation under the same umask: its log, and the folder it is
    // made in, are root's alone, and what it leaves in the storage is closed
    // to others' writes.
    offer(server, "5.0.0", "installOnDownload = yes\nrebootAfterUpdate = no\n");
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check", ""));
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] == "Success"; }, 60s))
        << agent.log();
    folders.clear();
    files.clear();
    walk(storage + "/software", folders, files);
    EXPECT_EQ(octal(folders[storage + "/software/logs"]), "0700") << agent.log();
    int logs = 0;
    for (const auto& file : files) {
        EXPECT_EQ(file.second & 022, 0u) << file.first << " " << octal(file.second);
        if (file.first.rfind(storage + "/software/logs/", 0) == 0) {
            ++logs;
            EXPECT_EQ(octal(file.second), "0600") << file.first;
        }
    }
    EXPECT_EQ(logs, 1);
}

namespace {

// Offers software version as a package of more than one chunk, whose data
// no compression shrinks; returns the name of its file in the storage.
std::string offerLarge(ThingsboardStandIn& server, const std::string& version)
{
    const std::string archive = tempPath("package/large" + version + ".zip");
    updatetest::buildArchive(archive, {{"install.sh", "#!/bin/bash\nexit 0\n"},
                                       {"update.properties", "rebootAfterUpdate = no\n"},
                                       {"payload.bin", packageBytes(ThingsboardMQTT::ChunkSize + 100000)}});
    const json info = server.setPackage("sw", readFile(archive));
    server.setSharedAttributes(storedOffer("sw_", version, info));
    return version + "_" + info["sha256"].get<std::string>() + ".sys";
}

// The package files (".sys") in the software storage.
std::set<std::string> storedPackages()
{
    std::set<std::string> names;
    DIR* dir = ::opendir(tempPath("storage/software").c_str());
    if (dir == nullptr)
        return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sys") == 0)
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

} // namespace

// The storage holds no file the agent will never use: the part of a failed
// download stays while its version is offered (a check resumes it), and goes
// once the server offers another; a pending package that a newer one
// replaced before it was installed goes too. Otherwise every bad offer
// leaves a file, and the storage's reserve ends by refusing every download.
TEST(AgentUpdates, StorageKeepsNoFileTheAgentWillNeverUse)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    Subscriber sub(broker.port(), "storage.txt");
    startAgent(agent, updateConfig(broker, server, false, false));
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    const auto progress = [&] { return sub.last(Base + "update/software/progress"); };
    const auto ready = [&](const std::string& version) {
        const json last = progress();
        return last["message"] == "Ready To Install" && last["version"] == version;
    };
    const auto check = [&] { ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check", "")); };
    // A check whose answer comes while a download is being finished is
    // dropped, and the agent retries a failed version on its own: on a busy
    // machine that retry may still be ending when the test asks, so it asks
    // again, as a user would.
    const auto checkUntilReady = [&](const std::string& version) {
        return waitFor(
            [&] {
                if (ready(version))
                    return true;
                check();
                return waitFor([&] { return ready(version); }, 10s);
            },
            90s);
    };

    const std::string failed = offerLarge(server, "1.0.0");
    server.setChunkFault({{"kind", "sw"}, {"fault", "error"}, {"chunk", 1}, {"text", "Package gone"}});
    check();
    ASSERT_TRUE(waitFor([&] { return progress()["message"] == "Download failed : Package gone"; }, 60s))
        << agent.log();
    EXPECT_EQ(storedPackages(), std::set<std::string>{failed});

    server.clearChunkFaults();
    const std::string superseded = offerLarge(server, "2.0.0");
    ASSERT_TRUE(checkUntilReady("2.0.0")) << agent.log();
    EXPECT_EQ(storedPackages(), std::set<std::string>{superseded});

    const std::string pending = offerLarge(server, "3.0.0");
    ASSERT_TRUE(checkUntilReady("3.0.0")) << agent.log();
    EXPECT_EQ(storedPackages(), std::set<std::string>{pending}) << agent.log();
    EXPECT_NE(readFile(tempPath("storage/software/install.lock")).find(pending), std::string::npos);
}

// A direct link's failure reaches management with its reason, and the log
// names the link's protocol.
TEST(AgentUpdates, DirectLinkFailurePublishesItsReason)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    HttpServer http("404");
    const std::string name = "1.4.2_" + std::string(32, '0') + ".sys";
    server.setSharedAttributes({{"sw_title", "Linked"}, {"sw_version", "1.4.2"}, {"sw_url", http.url("/" + name)}});
    Agent agent;
    Subscriber sub(broker.port(), "link-failure.txt");
    startAgent(agent, updateConfig(broker, server, false, false));
    ASSERT_TRUE(waitFor(
        [&] { return sub.last(Base + "update/software/progress")["message"] == "Download failed : HTTP status 404"; },
        60s))
        << agent.log();
    EXPECT_TRUE(agent.waitLog("Could not download from HTTP : HTTP status 404", 10s)) << agent.log();
}

namespace {

// Offers software of the version whose script starts a program that runs on
// after it (as a script that restarts the updated application does), notes
// the program's pid in "left-<version>", optionally marks its start in
// "started" and waits for "release", then records itself as installed.
void offerLeavingAProgram(ThingsboardStandIn& server, const std::string& version, bool held)
{
    std::string script = "#!/bin/bash\nsleep 300 </dev/null >/dev/null 2>&1 &\necho $! > " +
                         Utils::shellQuote(tempPath("left-" + version)) + "\n";
    if (held)
        script += "touch " + Utils::shellQuote(tempPath("started")) + "\nfor i in $(seq 600); do [ -e " +
                  Utils::shellQuote(tempPath("release")) + " ] && break; sleep 0.1; done\n";
    script += "echo " + version + " >> " + Utils::shellQuote(tempPath("installed")) + "\n";
    const std::string archive = tempPath("package/sw" + version + ".zip");
    updatetest::buildArchive(archive, {{"install.sh", script}, {"update.properties", "rebootAfterUpdate = no\n"}});
    server.setSharedAttributes(storedOffer("sw_", version, server.setPackage("sw", readFile(archive))), true);
}

// Ends the programs the test's scripts left running, by the pids they noted.
struct LeftPrograms
{
    std::vector<std::string> versions;
    ~LeftPrograms()
    {
        for (const std::string& version : versions) {
            const std::string pid = readFile(tempPath("left-" + version));
            if (!pid.empty() && std::stoi(pid) > 1)
                ::kill(std::stoi(pid), SIGKILL);
        }
    }
};

// Asks for the installation of the pending software and waits until the
// answer says it was handed on.
void requestInstall(const Mosquitto& broker, Subscriber& sub, const Agent& agent, const std::string& id)
{
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/" + id, ""));
    ASSERT_TRUE(sub.waitFor({Base + "update/software/install/response/" + id})) << agent.log();
    const json answer = sub.last(Base + "update/software/install/response/" + id);
    ASSERT_EQ(true, answer["completed"]) << answer.dump() << agent.log();
}

// Waits until the last software progress document tells the message for
// the version.
void waitProgress(Subscriber& sub, const Agent& agent, const std::string& message, const std::string& version)
{
    ASSERT_TRUE(waitFor(
        [&] {
            json last = sub.last(Base + "update/software/progress");
            return last["message"] == message && last["version"] == version;
        },
        60s))
        << agent.log();
}

// The sw_state values the agent sent to the server, in order.
std::vector<std::string> swStates(ThingsboardStandIn& server)
{
    std::vector<std::string> states;
    for (const json& event : server.events("publish")) {
        if (event["topic"] != "v1/devices/me/telemetry")
            continue;
        const json payload = json::parse(event["payload"].get<std::string>(), nullptr, false);
        if (payload.is_object() && payload.contains("sw_state"))
            states.push_back(payload["sw_state"].get<std::string>());
    }
    return states;
}

// Waits until the installation of the version was reported a success to
// management and UPDATED to the server.
void waitReportedUpdated(Subscriber& sub, const Agent& agent, ThingsboardStandIn& server, const std::string& version)
{
    ASSERT_NO_FATAL_FAILURE(waitProgress(sub, agent, "Success", version));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto states = swStates(server);
            return !states.empty() && states.back() == "UPDATED";
        },
        30s))
        << agent.log();
}

enum class Restart
{
    None,          // the agent runs on between the two installations
    Between,       // killed and started again between them
    DuringTheNext  // killed while the second one's script runs, started again
};

} // namespace

// An install script that leaves a program running (which inherits every
// descriptor the script had) holds nothing that keeps a later installation
// of the same kind from running: offered, asked for and installed twice,
// with or without a restart of the agent in between, and a restart during
// the second installation waits for that script's own end, not for the
// program's.
class AgentLeftProgram : public ::testing::TestWithParam<Restart>
{
};

TEST_P(AgentLeftProgram, DoesNotStopTheNextInstallation)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    LeftPrograms left{{"3.0.0", "4.0.0"}};
    Agent agent;
    Subscriber sub(broker.port(), "left-program.txt");
    startAgent(agent, updateConfig(broker, server, false, false));
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();

    offerLeavingAProgram(server, "3.0.0", false);
    ASSERT_NO_FATAL_FAILURE(waitProgress(sub, agent, "Ready To Install", "3.0.0"));
    ASSERT_NO_FATAL_FAILURE(requestInstall(broker, sub, agent, "i1"));
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "update/software/progress")["message"] == "Success"; }, 30s))
        << agent.log();
    ASSERT_TRUE(waitFor([] { return !readFile(tempPath("left-3.0.0")).empty(); }, 10s));
    if (GetParam() == Restart::Between) {
        agent.kill9();
        ::unlink(agent.logFile().c_str());
        agent.start();
        ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    }

    const bool held = GetParam() == Restart::DuringTheNext;
    offerLeavingAProgram(server, "4.0.0", held);
    ASSERT_NO_FATAL_FAILURE(waitProgress(sub, agent, "Ready To Install", "4.0.0"));
    ASSERT_NO_FATAL_FAILURE(requestInstall(broker, sub, agent, "i2"));
    if (held) {
        ASSERT_TRUE(waitFor([] { return Utils::fileExists(tempPath("started")); }, 30s)) << agent.log();
        agent.kill9();
        ::unlink(agent.logFile().c_str());
        agent.start();
        ASSERT_TRUE(agent.waitLog("is still running. Waiting for its end.", 30s)) << agent.log();
        writeFile(tempPath("release"), "");
    }
    ASSERT_NO_FATAL_FAILURE(waitProgress(sub, agent, "Success", "4.0.0"));
    EXPECT_EQ("3.0.0\n4.0.0\n", readFile(tempPath("installed")));
    const std::string history = readFile(tempPath("storage/software/bundles.ini"));
    EXPECT_NE(std::string::npos, history.find("4.0.0,Updated,")) << history;
    EXPECT_EQ(std::string::npos, history.find(",Failed,")) << history;
    // Both programs still run: nothing waited for them.
    for (const char* version : {"3.0.0", "4.0.0"}) {
        const std::string pid = readFile(tempPath(std::string("left-") + version));
        ASSERT_FALSE(pid.empty()) << version;
        EXPECT_EQ(0, ::kill(std::stoi(pid), 0)) << version;
    }
}

INSTANTIATE_TEST_SUITE_P(Restarts, AgentLeftProgram,
                         ::testing::Values(Restart::None, Restart::Between, Restart::DuringTheNext),
                         [](const ::testing::TestParamInfo<Restart>& info) {
                             return info.param == Restart::None      ? std::string("NoRestart")
                                    : info.param == Restart::Between ? std::string("RestartBetween")
                                                                     : std::string("RestartDuringTheSecond");
                         });

// The agent is killed after the script has done its work and before it
// has seen the script end (the script ends it, as a self-update's may): the
// script's exit status, kept beside install.lock, tells the next start that
// the installation succeeded, which it records, publishes and sends to the
// server as any outcome.
TEST(AgentUpdates, ScriptThatEndsWellAfterTheAgentIsGoneIsRecordedUpdated)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    Subscriber sub(broker.port(), "ended-well.txt");
    const std::string pidFile = tempPath("agent.pid");
    const std::string script = "#!/bin/bash\necho 8.0.0 >> " + Utils::shellQuote(tempPath("installed")) +
                               "\nkill -KILL \"$(cat " + Utils::shellQuote(pidFile) + ")\"\nexit 0\n";
    const std::string archive = tempPath("package/sw8.0.0.zip");
    updatetest::buildArchive(archive, {{"install.sh", script}, {"update.properties", "rebootAfterUpdate = no\n"}});
    server.setSharedAttributes(storedOffer("sw_", "8.0.0", server.setPackage("sw", readFile(archive))));
    {
        // What the installation leaves beside install.lock is root's alone
        // whatever the umask.
        const ScopedUmask open(0);
        startAgent(agent, updateConfig(broker, server, true, false));
    }
    writeFile(pidFile, std::to_string(agent.pid()));

    const std::string status = tempPath("storage/software/install.status");
    ASSERT_TRUE(waitFor([&] { return readFile(status) == "0\n"; }, 30s)) << agent.log();
    agent.kill9();
    writeFile(pidFile, "0");
    const std::string lock = tempPath("storage/software/install.lock");
    EXPECT_EQ(0u, readFile(lock).rfind("8.0.0,Updating,", 0)) << readFile(lock);
    for (const std::string& file : {status, tempPath("storage/software/install.run")}) {
        struct stat st = {};
        ASSERT_EQ(0, ::lstat(file.c_str(), &st)) << file;
        EXPECT_EQ(0600u, st.st_mode & 07777) << file;
        EXPECT_EQ(::geteuid(), st.st_uid) << file;
    }
    EXPECT_EQ(0u, readFile(tempPath("storage/software/install.run")).rfind("software 8.0.0 ", 0));

    ::unlink(agent.logFile().c_str());
    agent.start();
    ASSERT_NO_FATAL_FAILURE(waitReportedUpdated(sub, agent, server, "8.0.0"));
    const std::string history = readFile(tempPath("storage/software/bundles.ini"));
    EXPECT_NE(std::string::npos, history.find("8.0.0,Updated,")) << history;
    EXPECT_EQ(std::string::npos, history.find("8.0.0,Failed,")) << history;
    // The pending record goes once the outcome has been reported.
    EXPECT_TRUE(waitFor([&] { return !Utils::fileExists(lock); }, 10s));
    EXPECT_FALSE(Utils::fileExists(status));
    EXPECT_EQ("8.0.0\n", readFile(tempPath("installed")));
}

// The agent stops once the outcome of an installation whose script left a
// program running is on record, before it has reported it to the server
// ("reporting") or to management ("told"): the pending record is still
// there and the script's run files are gone, so the next start reports the
// outcome to both, removes the record and does not run the script again; a
// later installation of the same kind then runs.
class AgentStopBeforeTheReport : public ::testing::TestWithParam<const char*>
{
};

TEST_P(AgentStopBeforeTheReport, LeavesTheOutcomeToTheNextStart)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    LeftPrograms left{{"8.0.0", "9.0.0"}};
    Agent agent;
    Subscriber sub(broker.port(), "unreported.txt");
    offerLeavingAProgram(server, "8.0.0", false);
    ::setenv("KELMON_TEST_DIE_AT_OUTCOME_STEP", GetParam(), 1);
    startAgent(agent, updateConfig(broker, server, true, false));
    ::unsetenv("KELMON_TEST_DIE_AT_OUTCOME_STEP");
    const std::string stat = "/proc/" + std::to_string(agent.pid()) + "/stat";
    ASSERT_TRUE(waitFor([&] { return readFile(stat).empty() || readFile(stat).find(") Z ") != std::string::npos; },
                        60s))
        << agent.log();
    agent.kill9();
    const std::string storage = tempPath("storage/software");
    EXPECT_EQ(0u, readFile(storage + "/install.lock").rfind("8.0.0,Updating,", 0)) << readFile(storage + "/install.lock");
    EXPECT_NE(std::string::npos, readFile(storage + "/bundles.ini").find("8.0.0,Updated,"));
    EXPECT_FALSE(Utils::fileExists(storage + "/install.run"));
    EXPECT_FALSE(Utils::fileExists(storage + "/install.status"));

    ::unlink(agent.logFile().c_str());
    agent.start();
    ASSERT_NO_FATAL_FAILURE(waitReportedUpdated(sub, agent, server, "8.0.0"));
    EXPECT_TRUE(waitFor([&] { return !Utils::fileExists(storage + "/install.lock"); }, 10s));
    const std::string history = readFile(storage + "/bundles.ini");
    EXPECT_EQ(history.find("8.0.0,Updated,"), history.rfind("8.0.0,Updated,")) << history;
    EXPECT_EQ("8.0.0\n", readFile(tempPath("installed")));

    offerLeavingAProgram(server, "9.0.0", false);
    ASSERT_NO_FATAL_FAILURE(waitProgress(sub, agent, "Success", "9.0.0"));
    EXPECT_EQ("8.0.0\n9.0.0\n", readFile(tempPath("installed")));
}

INSTANTIATE_TEST_SUITE_P(Steps, AgentStopBeforeTheReport, ::testing::Values("reporting", "told"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "reporting" ? std::string("BeforeTheServer")
                                                                           : std::string("BeforeManagement");
                         });

// The outcome of an installation that a stopped run had saved in the
// history (or kept in install.lock) but not yet reported is reported at the
// next start, to management and to the server, and the reboot it asks for
// is carried out, once.
class AgentOutcomeFoundAtStart : public ::testing::TestWithParam<bool>
{
};

TEST_P(AgentOutcomeFoundAtStart, IsPublishedSentAndRebootsOnce)
{
    const bool inHistory = GetParam();
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    Subscriber sub(broker.port(), "found.txt");
    const std::string storage = tempPath("storage/software");
    ASSERT_TRUE(Utils::makePath(storage));
    const std::string file = storage + "/2.0.0_" + std::string(32, '0') + ".zip";
    updatetest::buildArchive(file, {{"install.sh", "#!/bin/bash\n"}, {"update.properties", "rebootAfterUpdate = yes\n"}});
    ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
    const std::string line = [&](const char* status) {
        return std::string("2.0.0,") + status + ",Found,2024-05-01 14:03:01,2024-05-01 14:03:09,MD5," +
               std::string(32, '0') + "," + file + ",software,10,";
    }(inHistory ? "Updating" : "Updated");
    writeFile(storage + "/install.lock", line + "\n");
    ASSERT_EQ(0, ::chmod((storage + "/install.lock").c_str(), 0600));
    if (inHistory) {
        std::string entry = line;
        entry.replace(entry.find("Updating"), 8, "Updated");
        writeFile(storage + "/bundles.ini", entry + "\n");
    }
    startAgent(agent, updateConfig(broker, server, false, false));

    ASSERT_NO_FATAL_FAILURE(waitProgress(sub, agent, "Success", "2.0.0"));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto states = swStates(server);
            return std::find(states.begin(), states.end(), "UPDATED") != states.end();
        },
        30s))
        << agent.log();
    ASSERT_TRUE(waitFor([] { return reboots() > 0; }, 30s)) << agent.log();
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    EXPECT_EQ(1, reboots()) << agent.log();
    EXPECT_FALSE(Utils::fileExists(storage + "/install.lock"));
    const std::string history = readFile(storage + "/bundles.ini");
    EXPECT_EQ(history.find("2.0.0,Updated,"), history.rfind("2.0.0,Updated,")) << history;
}

INSTANTIATE_TEST_SUITE_P(Found, AgentOutcomeFoundAtStart, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("InTheHistory") : std::string("InTheLockFile");
                         });

// A reboot record that another user owns or may write, planted before the
// start, is no decision of the agent's: it is ignored, and nothing reboots.
class AgentForeignRebootRecord : public ::testing::TestWithParam<bool>
{
};

TEST_P(AgentForeignRebootRecord, IsNotTaken)
{
    const bool owned = GetParam();
    if (owned && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(bootFile, boot);
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    ASSERT_TRUE(Utils::makePath(tempPath("storage/software")));
    const std::string record = tempPath("storage/software/reboot.due");
    writeFile(record, "software 1.2.3\nboot " + boot + "\n");
    ASSERT_EQ(0, ::chmod(record.c_str(), owned ? 0600 : 0666));
    if (owned) {
        ASSERT_EQ(0, ::chown(record.c_str(), 65534, 65534));
    }
    startAgent(agent, updateConfig(broker, server, false, false));
    ASSERT_TRUE(agent.waitLog("Ignoring a reboot record that is not this agent's own", 20s)) << agent.log();
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    EXPECT_EQ(0, agent.count("Rebooting system")) << agent.log();
    EXPECT_EQ(0, reboots());
}

INSTANTIATE_TEST_SUITE_P(Planted, AgentForeignRebootRecord, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OwnedByAnotherUser") : std::string("WritableByOthers");
                         });

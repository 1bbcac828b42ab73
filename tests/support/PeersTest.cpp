#include "Mosquitto.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace testsupport;
using json = nlohmann::json;

namespace {

// Runs a mosquitto client command line; returns its output and, on the last
// line, its exit status.
std::string run(const std::string& command)
{
    return Utils::execute((command + " 2>&1; echo \"status=$?\"").c_str());
}

std::string pub(int port, const std::string& clientId, const std::string& extra)
{
    return run("/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -i "
               + Utils::shellQuote(clientId) + " " + extra);
}

// Gone, or ended and waiting for a parent that does not reap it.
bool processGone(pid_t pid)
{
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return stat.empty() || (end != std::string::npos && stat.compare(end, 3, ") Z") == 0);
}

} // namespace

TEST(MosquittoFixture, RoundTripRestartOnTheSamePortAndNothingLeftBehind)
{
    pid_t pid = -1;
    int port = 0;
    {
        Mosquitto broker;
        port = broker.port();
        pid = broker.pid();
        ASSERT_TRUE(broker.running());
        EXPECT_EQ(broker.url(), "tcp://127.0.0.1:" + std::to_string(port));

        std::string sub = "/usr/bin/mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port)
            + " -i peers-sub -t peers/round -C 1 -W 5";
        EXPECT_EQ(pub(port, "peers-pub", "-t peers/round -m hello -r"), "status=0\n");
        EXPECT_EQ(run(sub), "hello\nstatus=0\n");

        broker.restart();
        EXPECT_EQ(broker.port(), port);
        EXPECT_TRUE(processGone(pid));
        pid = broker.pid();
        // A fresh broker: the retained message did not survive (no persistence).
        EXPECT_EQ(run(sub + " -W 1").find("hello"), std::string::npos);
        EXPECT_EQ(pub(port, "peers-pub2", "-t peers/round -m again -r"), "status=0\n");
        EXPECT_EQ(run(sub), "again\nstatus=0\n");
        EXPECT_NE(broker.log().find("peers-pub2"), std::string::npos);
    }
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(waitForTcpPort(port, std::chrono::milliseconds(100)));
}

TEST(MosquittoFixture, PasswordModeAcceptsOnlyKnownUsers)
{
    Mosquitto broker({{"alice", "s3cret"}, {"bob", "it's \"quoted\""}});
    const std::string topic = "-t peers/auth -m x";
    EXPECT_EQ(pub(broker.port(), "a1", topic + " -u alice -P s3cret"), "status=0\n");
    EXPECT_EQ(pub(broker.port(), "b1", topic + " -u bob -P " + Utils::shellQuote("it's \"quoted\"")),
              "status=0\n");
    EXPECT_NE(pub(broker.port(), "a2", topic + " -u alice -P wrong").find("not authorised"),
              std::string::npos);
    EXPECT_NE(pub(broker.port(), "anon", topic).find("not authorised"), std::string::npos);
}

TEST(ThingsboardStandInFixture, AnswersTokensTracesPublishesAndPushes)
{
    pid_t pid = -1;
    int port = 0;
    {
        ThingsboardStandIn server({"tok-1"});
        pid = server.pid();
        port = server.port();
        EXPECT_TRUE(server.call({{"cmd", "ping"}})["ok"].get<bool>());
        EXPECT_THROW(server.call({{"cmd", "no-such-command"}}), std::runtime_error);

        EXPECT_EQ(pub(port, "dev-1", "-u tok-1 -q 1 -t v1/devices/me/telemetry -m '{\"a\":1}'"),
                  "status=0\n");
        auto published = server.waitForPublish("v1/devices/me/telemetry");
        ASSERT_TRUE(published);
        EXPECT_EQ((*published)["username"], "tok-1");
        EXPECT_EQ((*published)["client_id"], "dev-1");
        EXPECT_EQ((*published)["qos"], 1);
        EXPECT_EQ((*published)["payload"], "{\"a\":1}");

        EXPECT_NE(pub(port, "dev-2", "-u tok-2 -t x -m y").find("not authorised"),
                  std::string::npos);
        server.addToken("tok-2");
        EXPECT_EQ(pub(port, "dev-2", "-u tok-2 -V mqttv31 -t x -m y"), "status=0\n");
        std::vector<int> codes;
        for (const json& e : server.events("connect"))
            codes.push_back(e["code"].get<int>());
        EXPECT_EQ(codes, (std::vector<int>{0, 5, 0}));

        // The server pushes on topics nobody subscribed: mosquitto_sub prints it all.
        ChildProcess sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
                          "-i", "dev-3", "-u", "tok-1", "-t", "v1/devices/me/attributes", "-v",
                          "-C", "1", "-W", "10"},
                         tempPath("sub.out"));
        ASSERT_TRUE(server.waitForTrace([](const json& e) {
            return e["type"] == "subscribe" && e["client_id"] == "dev-3";
        }));
        EXPECT_EQ(server.push("v1/devices/me/rpc/request/5", "{\"method\":\"m\"}", 1), 1);
        EXPECT_TRUE(waitFor([] {
            return readFile(tempPath("sub.out")) == "v1/devices/me/rpc/request/5 {\"method\":\"m\"}\n";
        }));
        EXPECT_TRUE(server.waitForTrace([](const json& e) { return e["type"] == "puback"; }));

        json package = server.setPackage("fw", std::string("\x00\x01\xff", 3));
        EXPECT_EQ(package["size"], 3);
        EXPECT_EQ(package["md5"], "ffbb8cd5a232b7d906904533e9609f48");
    }
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(waitForTcpPort(port, std::chrono::milliseconds(100)));
}

// A test that crashes never runs its fixtures' destructors; their peers must
// not outlive it all the same.
TEST(PeerFixtures, PeersEndWhenTheirOwnerDiesWithoutCleaningUp)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(fds[0]);
        pid_t pids[2] = {-1, -1};
        try {
            auto* broker = new Mosquitto();               // never deleted: the crash
            auto* server = new ThingsboardStandIn();
            pids[0] = broker->pid();
            pids[1] = server->pid();
        } catch (...) {
        }
        ssize_t written = ::write(fds[1], pids, sizeof(pids));
        ::_exit(written == sizeof(pids) ? 0 : 1);
    }
    ::close(fds[1]);
    pid_t pids[2] = {-1, -1};
    ASSERT_EQ(::read(fds[0], pids, sizeof(pids)), static_cast<ssize_t>(sizeof(pids)));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(owner, &status, 0);
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);
    EXPECT_TRUE(waitFor([&] { return processGone(pids[0]); }));
    EXPECT_TRUE(waitFor([&] { return processGone(pids[1]); }));
}

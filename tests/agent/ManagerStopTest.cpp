// The manager's own end, in this process: the update thread is stopped
// first, and a software check that waits there for a server is cut short,
// so the agent stops in seconds, not after the check's limit of a minute.
#include "AgentProcess.h"
#include "Manager.h"
#include "Mosquitto.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// The requests for the software package's keys that reached the server.
int softwareRequests(const Subscriber& server)
{
    int n = 0;
    for (const auto& m : server.messages())
        n += m.second.find("sw_version") != std::string::npos ? 1 : 0;
    return n;
}

} // namespace

// The server takes the device's connection and never answers its requests
// for attributes: the check of the software updater waits for that answer
// on the update thread when the manager goes.
TEST(ManagerStop, CutsTheWaitsOfARunningSoftwareCheckShort)
{
    Mosquitto broker;
    Mosquitto silentServer;
    setFakeCommand("df", readFixture("inspector/df"));
    Subscriber server(silentServer.port(), "server.txt", "v1/devices/me/attributes/request/+");
    json config = configFor(broker.url(), broker.url(), silentServer.url());
    config["update"]["storage"] = tempPath("storage");
    config["update"]["installOnDownload"] = false;
    config["update"]["rebootAfterUpdate"] = false;
    writeFile(tempPath("kelmon.conf"), config.dump(4));
    writeFile(tempPath(".token-dev-1-127.0.0.1"), "token-1");
    auto manager = vorn::Manager::create(tempPath("kelmon.conf"));
    manager->run(false);
    Subscriber sub(broker.port(), "management.txt");

    // The software source asks once as the link comes up.
    ASSERT_TRUE(waitFor([&] { return softwareRequests(server) >= 1; }, 30s)) << readFile(tempPath("server.txt"));
    const int before = softwareRequests(server);
    ASSERT_TRUE(waitFor([&] {
        publishTo(broker.port(), Base + "update/software/check/request/c1", "");
        return sub.waitFor({Base + "update/software/check/response/c1"}, 1s);
    }, 30s));
    ASSERT_EQ(true, sub.last(Base + "update/software/check/response/c1")["completed"]);
    ASSERT_TRUE(waitFor([&] { return softwareRequests(server) > before; }, 30s)) << readFile(tempPath("server.txt"));

    const auto begin = std::chrono::steady_clock::now();
    manager.reset();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("manager stopped in %.2f s during a software check\n", took);
    // The check alone would wait a minute for its answer.
    EXPECT_LT(took, 30.0);
}

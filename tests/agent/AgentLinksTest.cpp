// The running agent's links against what arrives on them: messages of any
// size from anybody who may publish on the device topics, and servers that
// cannot be reached at all.
#include "AgentProcess.h"
#include "ServerRig.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

constexpr size_t Bound = 1024 * 1024;

// {"temp":value,"pad":"xx..."} of exactly size bytes.
std::string paddedReading(int value, size_t size)
{
    const std::string bare = json{{"temp", value}, {"pad", ""}}.dump();
    return json{{"temp", value}, {"pad", std::string(size - bare.size(), 'x')}}.dump();
}

// mosquitto_pub's arguments for the file's contents, count times, on topic.
std::vector<std::string> publishFile(int port, const std::string& topic, const std::string& file, int count)
{
    return {"mosquitto_pub", "-h",       "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-f", file, "-i",
            "app-big",       "--repeat", std::to_string(count)};
}

// The file's contents as one message, sent once it returns.
void publishOnce(int port, const std::string& topic, const std::string& file)
{
    int status = 0;
    runCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -t " + Utils::shellQuote(topic) +
                   " -i app-one -f " + Utils::shellQuote(file),
               status);
    ASSERT_EQ(0, status);
}

bool published(ServerRig& rig, const std::string& key, int value)
{
    for (const json& t : rig.published(Telemetry))
        if (t.is_object() && t.contains(key) && t[key] == value)
            return true;
    return false;
}

// info/get answered, in what time.
void askInfo(ServerRig& rig, Subscriber& sub, const std::string& id, double& took)
{
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(publishTo(rig.broker.port(), Base + "info/get/request/" + id, "{}"));
    const bool answered = sub.waitFor({Base + "info/get/response/" + id}, 60s);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    const std::string log = rig.agent.log();
    ASSERT_TRUE(answered) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
}

// The agent's peak resident memory in kB, from /proc.
long peakKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

// Anybody may publish on the device topics, as large as the broker takes
// (this one takes up to its limit of 256 MB). A payload up to the bound is
// taken; one byte more and it is dropped before it is parsed, with a warning
// that a flood repeats only every few seconds; through a flood of large
// payloads management answers, the device link stays, and memory stays far
// below what parsing them would take.
TEST(AgentLinks, DeviceMessagesAboveTheBoundAreDroppedUnread)
{
    ServerRig rig("on-change", 600);
    // Large readings under a key of their own: the small ones sent after
    // them never replace them before they are sent.
    rig.profile["data"].push_back({"telemetry", "big", "app/big", "temp"});
    Subscriber sub(rig.broker.port(), "links-answers.txt");
    rig.start();
    ASSERT_TRUE(sub.waitFor({Base + "info"})) << rig.agent.log();

    const struct
    {
        int temp;
        size_t size;
        bool taken;
    } cases[] = {{1, Bound, true}, {2, Bound + 1, false}};
    for (const auto& c : cases) {
        const std::string file = tempPath("reading-" + std::to_string(c.temp) + ".json");
        writeFile(file, paddedReading(c.temp, c.size));
        ASSERT_NO_FATAL_FAILURE(publishOnce(rig.broker.port(), "app/big", file));
        // A small reading after it: once that one is through, the large one
        // has been handled, one way or the other.
        rig.publishApp("app/sensor", {{"temp", 100 + c.temp}});
        ASSERT_TRUE(waitFor([&] { return published(rig, "temp", 100 + c.temp); }, 60s)) << rig.agent.log();
        EXPECT_EQ(published(rig, "big", c.temp), c.taken) << c.size;
    }
    EXPECT_EQ(1, rig.agent.count("dropped unread : 1048577 bytes, above the bound of 1048576 bytes"))
        << rig.agent.log();

    // A flood of payloads each 4 times the bound, JSON that would take
    // tens of megabytes each parsed: an array of small numbers. The broker
    // answers the device link's keep-alive ping behind what it has queued
    // for it, so the flood is one that a busy machine reads through within
    // the link's 20 s keep-alive; a larger one would end the link there,
    // whatever the agent does with the payloads.
    constexpr int Count = 16;
    std::string big = "{\"temp\":[";
    while (big.size() < 4 * Bound)
        big += "1,";
    big += "1]}";
    const std::string bigFile = tempPath("big.json");
    writeFile(bigFile, big);
    big.clear();
    big.shrink_to_fit();
    const long before = peakKb(rig.agent.pid());
    const auto started = std::chrono::steady_clock::now();
    ChildProcess flood(publishFile(rig.broker.port(), "app/big", bigFile, Count));
    // Asked again and again for as long as the flood lasts. Each large
    // message still crosses the broker and the library whole, which delays
    // what comes behind it on the wire, but none is parsed.
    double slowest = 0;
    for (int n = 0; n == 0 || flood.running(); ++n) {
        ASSERT_LT(n, 200);
        double took = 0;
        ASSERT_NO_FATAL_FAILURE(askInfo(rig, sub, "flood-" + std::to_string(n), took));
        slowest = std::max(slowest, took);
    }
    std::printf("slowest info/get during a flood of %.1f s: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), slowest);
    EXPECT_LT(slowest, 20.0);

    rig.publishApp("app/sensor", {{"temp", 200}});
    ASSERT_TRUE(waitFor([&] { return published(rig, "temp", 200); }, 60s)) << rig.agent.log();

    // Every 5 s at most one line, each telling how many it stands for. The
    // ones held back last are told with the next drop after the interval:
    // one oversized message a second until that line comes.
    const std::string smallFile = tempPath("just-over.json");
    writeFile(smallFile, paddedReading(3, Bound + 1));
    // The last messages of the flood may still be on their way when the
    // first of these is sent, and a line they bring holds these back: the
    // wait is for every message sent to be told.
    const std::regex reported("dropped unread : [0-9]+ bytes, above the bound of 1048576 bytes"
                              "(?: \\(([0-9]+) more dropped since the last report\\))?");
    int lines = 0;
    int accounted = 0;
    const auto count = [&] {
        lines = 0;
        accounted = 0;
        std::istringstream log(rig.agent.log());
        for (std::string line; std::getline(log, line);) {
            std::smatch match;
            if (!std::regex_search(line, match, reported))
                continue;
            ++lines;
            accounted += 1 + (match[1].matched ? std::stoi(match[1]) : 0);
        }
        return accounted;
    };
    int sent = 1 + Count;
    for (int n = 0; n == 0 || count() < sent; ++n) {
        ASSERT_LT(n, 60) << rig.agent.log();
        ASSERT_NO_FATAL_FAILURE(publishOnce(rig.broker.port(), "app/big", smallFile));
        ++sent;
        waitFor([&] { return count() >= sent; }, 1s);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    count();
    EXPECT_EQ(accounted, sent) << rig.agent.log();
    EXPECT_LE(lines, 2 + static_cast<int>(seconds / 5)) << rig.agent.log();
    EXPECT_EQ(0, rig.agent.count("Disconnected from MQTT broker")) << "device link dropped";
    const long after = peakKb(rig.agent.pid());
    std::printf("peak memory %ld kB before the flood, %ld kB after\n", before, after);
    // The library holds one payload whole, and a copy of it, at a time; the
    // allocator's quarantine of a sanitized build keeps some more.
    EXPECT_LT(after - before, 512L * 1024) << "kB";
    double took = 0;
    ASSERT_NO_FATAL_FAILURE(askInfo(rig, sub, "after", took));
}

// A server that nobody serves: the agent says at once that it could not
// connect, where and what to check, and the provisioning that cannot start
// says so rather than that the server kept quiet.
TEST(AgentLinks, ServerNobodyServesIsSaidAsSuch)
{
    Mosquitto broker;
    Agent agent;
    const int closed = freeTcpPort();
    const std::string server = "tcp://127.0.0.1:" + std::to_string(closed);
    json config = configFor(broker.url(), broker.url(), server);
    agent.writeConfig(config);
    agent.start();

    const std::string refused = "could not connect to " + server + " : connection refused or host unreachable (check";
    ASSERT_TRUE(agent.waitLog("ERROR: Provisioning : " + refused, 60s)) << agent.log();
    ASSERT_TRUE(agent.waitLog("ERROR: Provisioning failed, no link to the server within 30000 ms : " + refused, 90s))
        << agent.log();
    const std::string log = agent.log();
    EXPECT_EQ(std::string::npos, log.find("No provisioning answer")) << log;
    EXPECT_EQ(std::string::npos, log.find("Connection timeout")) << log;
}

// What the running agent answers for the requests it hands to the inspector
// when the inspector cannot take them.
#include "AgentProcess.h"
#include "Mosquitto.h"
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// A journalctl first on PATH that notes each run and then hangs until the
// release file appears (a minute at most), holding the inspector's thread.
class HangingJournal
{
public:
    HangingJournal()
        : m_bin(tempPath("hanging-bin"))
        , m_path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")
    {
        ::mkdir(m_bin.c_str(), 0755);
        writeFile(m_bin + "/journalctl", "#!/bin/sh\n"
                                         "echo run >> " + Utils::shellQuote(runs()) + "\n"
                                         "i=0\n"
                                         "while [ ! -e " + Utils::shellQuote(releaseFile()) +
                                             " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
        ::chmod((m_bin + "/journalctl").c_str(), 0755);
        ::setenv("PATH", (m_bin + ":" + m_path).c_str(), 1);
    }
    ~HangingJournal()
    {
        release();
        ::setenv("PATH", m_path.c_str(), 1);
    }

    bool waitForRun() const { return waitFor([this] { return Utils::fileExists(runs()); }, 20s); }
    void release() const { writeFile(releaseFile(), ""); }

private:
    static std::string runs() { return tempPath("journalctl-runs"); }
    static std::string releaseFile() { return tempPath("journalctl-release"); }

    std::string m_bin;
    std::string m_path;
};

// Starts the agent and has it begin a log upload (request "u1") that hangs
// in journalctl until the journal is released.
void startWithUploadHeld(HangingJournal& journal, Mosquitto& broker, Agent& agent, Subscriber& sub)
{
    json config = configFor(broker.url(), broker.url(), "tcp://127.0.0.1:1");
    // Never reached: the journal is read first, and it has nothing to send.
    config["inspector"]["logUploadUrl"] = "ftp://127.0.0.1:1/logs";
    config["inspector"]["logUploadSplitHours"] = 0;
    config["inspector"]["logUploadIntervalHours"] = 0;
    agent.writeConfig(config);
    agent.start();
    ASSERT_TRUE(sub.waitFor({Base + "info", Base + "config"}, 20s)) << agent.log();

    ASSERT_TRUE(publishTo(broker.port(), Base + "logs/upload/request/u1", "{}"));
    ASSERT_TRUE(journal.waitForRun()) << agent.log();
}

} // namespace

// An upload hangs in journalctl, and a sync in timedatectl holds the
// inspector's thread while plain sync commands fill its queue: the NTP
// settings, upload and sync requests that it then refuses are answered as
// errors naming the refusal, to their requesters alone: no failed complete
// event for the refused upload, and the running one ends with its own.
TEST(AgentInspector, RefusedHandOffsAreAnsweredAsErrors)
{
    HangingJournal journal;
    Mosquitto broker;
    Agent agent;
    Subscriber sub(broker.port(), "inspector.txt");
    ASSERT_NO_FATAL_FAILURE(startWithUploadHeld(journal, broker, agent, sub));
    ASSERT_TRUE(sub.waitFor({Base + "logs/upload/response/u1"})) << agent.log();
    EXPECT_EQ(true, sub.last(Base + "logs/upload/response/u1")["completed"]);

    // Each query of a sync waits out its time limit: the syncs queued behind
    // this one stay there for the rest of the test.
    setFakeSleep("timedatectl", 60);
    const size_t ran = fakeCommandLog().size();
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/sync", "{}"));
    ASSERT_TRUE(waitFor([ran] { return fakeCommandLog().size() > ran; }, 20s)) << agent.log();

    // In two halves, so that the agent's own queue of 100 never overflows.
    const std::string fill = tempPath("fill.txt");
    std::string lines;
    for (int i = 0; i < 50; ++i)
        lines += "{}\n";
    writeFile(fill, lines);
    for (const char* id : {"d1", "d2"}) {
        int status = 0;
        runCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -t " + Base +
                       "clock/ntp/sync -l < " + Utils::shellQuote(fill),
                   status);
        ASSERT_EQ(0, status);
        drain(sub, broker.port(), id);
    }
    EXPECT_EQ(0, agent.count("Failed to store message in queue")) << agent.log();

    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/config/set/request/c1", "{}"));
    ASSERT_TRUE(publishTo(broker.port(), Base + "logs/upload/request/u2", "{}"));
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/sync/request/s1", "{}"));
    drain(sub, broker.port(), "d3");
    const std::string refusal = "Inspector queue is full (100 requests waiting): request refused";
    for (const char* response : {"clock/ntp/config/set/response/c1", "logs/upload/response/u2",
                                 "clock/ntp/sync/response/s1"}) {
        SCOPED_TRACE(response);
        ASSERT_TRUE(sub.waitFor({Base + response}, 5s)) << agent.log();
        EXPECT_EQ((json{{"completed", false}, {"error", {{"code", -1}, {"desc", refusal}}}}),
                  sub.last(Base + response));
    }
    // The refusal went to its requester alone: those who follow uploads
    // would read a failed complete event as the end of the running one.
    EXPECT_EQ(0, sub.count(Base + "logs/upload/complete"));

    // The held upload ends as usual, with its own result.
    journal.release();
    ASSERT_TRUE(sub.waitFor({Base + "logs/upload/complete"}, 20s)) << agent.log();
    drain(sub, broker.port(), "d4");
    EXPECT_EQ(1, sub.count(Base + "logs/upload/complete"));
    EXPECT_EQ(true, sub.last(Base + "logs/upload/complete")["result"]) << sub.last(Base + "logs/upload/complete");
}

// NTP requests are not queued behind a log upload's slices: with the upload
// held in journalctl, a sync and a change of the NTP settings are answered
// at once, and the upload then ends with its own result.
TEST(AgentInspector, NtpRequestsAreAnsweredBesideARunningUpload)
{
    HangingJournal journal;
    Mosquitto broker;
    Agent agent;
    Subscriber sub(broker.port(), "beside-upload.txt");
    ASSERT_NO_FATAL_FAILURE(startWithUploadHeld(journal, broker, agent, sub));
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/sync/request/s1", "{}"));
    ASSERT_TRUE(publishTo(broker.port(), Base + "clock/ntp/config/set/request/c1", "{}"));
    for (const char* response : {"clock/ntp/sync/response/s1", "clock/ntp/config/set/response/c1"}) {
        SCOPED_TRACE(response);
        ASSERT_TRUE(sub.waitFor({Base + response}, 30s)) << agent.log();
        // Generous for a busy machine; the upload holds for a minute.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
        EXPECT_TRUE(sub.last(Base + response).contains("completed")) << sub.last(Base + response);
    }
    EXPECT_EQ(true, sub.last(Base + "clock/ntp/config/set/response/c1")["completed"]);
    EXPECT_EQ(0, sub.count(Base + "logs/upload/complete"));

    journal.release();
    ASSERT_TRUE(sub.waitFor({Base + "logs/upload/complete"}, 20s)) << agent.log();
    EXPECT_EQ(true, sub.last(Base + "logs/upload/complete")["result"]) << sub.last(Base + "logs/upload/complete");
}

#include "ThingsboardSourceSupport.h"

#include "Log.h"
#include "Utils.h"
#include "thingsboard/Client.h"
#include "update/Updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace testsupport;
using json = nlohmann::json;

namespace {

// A client on the stand-in with a token already saved, connected.
std::shared_ptr<Thingsboard::Client> connectedClient(ThingsboardStandIn& server)
{
    auto client = std::make_shared<Thingsboard::Client>();
    client->setUrl(server.url());
    client->setName("dev-1");
    client->saveDeviceToken("tok-1");
    client->connect();
    if (!waitFor([&] { return client->isConnected(); }))
        throw std::runtime_error("the client did not connect");
    return client;
}

// The connector as the manager hands it to a source: owned by its client.
std::shared_ptr<Thingsboard::Connector> linkOf(const std::shared_ptr<Thingsboard::Client>& client)
{
    return std::shared_ptr<Thingsboard::Connector>(client, &client->connector());
}

} // namespace

// What the manager does on a new server connection, in the middle of a
// chunked download of the old source: the old download ends for the
// updater, its lock is free for the new source, and nothing of the old
// client or source is touched after it went.
TEST(UpdaterSources, ReplacingTheThingsboardSourceMidDownload)
{
    Log::open("kelmon-test", true, false);
    Log::setLevel(Log::Info);
    TbSourceFixture f(30);
    const std::string bytes = packageBytes(3 * ThingsboardMQTT::ChunkSize);
    f.server.setSharedAttributes(storedOffer("sw_", "1.2.3", f.server.setPackage("sw", bytes)));
    // The second chunk does not come: the download stays under way, well
    // inside the chunk time-out, until the source goes.
    f.server.setChunkFault({{"kind", "sw"}, {"fault", "silence"}, {"chunk", 1}});

    Update::Updater updater("Software");
    updater.setStoragePath(f.folder());
    updater.setStagePath(tempPath("stage/software"));
    updater.setWaitLimits(5000, 60000);
    updater.init();

    auto oldClient = connectedClient(f.server);
    auto oldSource = std::make_shared<ThingsboardMQTT>(Package::Software, linkOf(oldClient), f.config);
    SourceResult oldResults(oldSource->downloadComplete);
    updater.addSource(oldSource);

    // The check waits for the download that its answer started.
    std::atomic<bool> checked{false};
    std::thread checking([&] {
        updater.check();
        checked = true;
    });
    const bool started = waitFor([&] { return chunkIds(f.server).size() == 2; }) && updater.downloading();
    if (!started)
        checking.join();
    ASSERT_TRUE(started);
    EXPECT_FALSE(checked);

    testing::internal::CaptureStderr();
    oldSource->release();
    updater.removeSource(oldSource);
    auto newClient = connectedClient(f.server);
    auto newSource = std::make_shared<ThingsboardMQTT>(Package::Software, linkOf(newClient), f.config);
    SourceResult newResults(newSource->downloadComplete);
    updater.addSource(newSource);
    oldClient.reset();
    // The waiting check ends with the download, not with its own bound.
    const bool ended = waitFor([&] { return checked.load(); });
    checking.join();
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    ASSERT_EQ(oldResults.count(), 1u);
    EXPECT_EQ(std::get<3>(oldResults.calls()[0]), "Lost connection");
    EXPECT_NE(output.find("Download complete : Failed (Lost connection)"), std::string::npos) << output;
    EXPECT_FALSE(updater.downloading());
    oldSource.reset();

    // A new check is taken: the new source resumes where the old one
    // stopped and the package becomes pending.
    f.server.clearTrace();
    updater.check();
    ASSERT_EQ(newResults.count(), 1u);
    EXPECT_EQ(std::get<3>(newResults.calls()[0]), "Success");
    EXPECT_EQ(chunkIds(f.server), (std::vector<int>{1, 2}));
    ASSERT_NE(updater.pending(), nullptr);
    EXPECT_EQ(updater.pending()->version(), "1.2.3");
    EXPECT_EQ(readFile(updater.pending()->filepath()), bytes);
    EXPECT_FALSE(updater.downloading());
}

// An offer whose checksum algorithm this agent does not know is still an
// offer: it is downloaded, fails its checksum test, and the server hears
// DOWNLOADING and then FAILED instead of nothing at all.
TEST(UpdaterSources, UnknownChecksumAlgorithmFailsAfterTheDownload)
{
    Log::open("kelmon-test", true, false);
    Log::setLevel(Log::Info);
    for (const char* algorithm : {"SHA-256", "MURMUR3_32", "MD5;touch X"}) {
        SCOPED_TRACE(algorithm);
        TbSourceFixture f;
        const std::string bytes = packageBytes(ThingsboardMQTT::ChunkSize + 100);
        json offer = storedOffer("sw_", "1.2.3", f.server.setPackage("sw", bytes));
        offer["sw_checksum_algorithm"] = algorithm;
        f.server.setSharedAttributes(offer);

        Update::Updater updater("Software");
        updater.setStoragePath(f.folder());
        updater.setStagePath(tempPath("stage/software"));
        updater.setWaitLimits(5000, 30000);
        updater.init();
        auto client = connectedClient(f.server);
        auto source = std::make_shared<ThingsboardMQTT>(Package::Software, linkOf(client), f.config);
        SourceResult results(source->downloadComplete);
        updater.addSource(source);

        testing::internal::CaptureStderr();
        updater.check();
        const std::string output = testing::internal::GetCapturedStderr();
        ASSERT_EQ(results.count(), 1u);
        EXPECT_EQ(std::get<3>(results.calls()[0]), "Checksum failed");
        EXPECT_EQ(chunkIds(f.server), (std::vector<int>{0, 1}));
        EXPECT_NE(output.find(std::string("Checksum algorithm not supported : ") + algorithm), std::string::npos)
            << output;
        EXPECT_EQ(updater.pending(), nullptr);

        std::vector<std::string> states;
        const bool sent = waitFor([&] {
            states.clear();
            for (const auto& p : publishes(f.server, "v1/devices/me/telemetry")) {
                const json entry = json::parse(std::get<2>(p));
                if (entry.contains("sw_state"))
                    states.push_back(entry["sw_state"].get<std::string>());
            }
            return states.size() >= 2;
        });
        EXPECT_TRUE(sent);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.front(), "DOWNLOADING");
        for (size_t i = 1; i < states.size(); ++i)
            EXPECT_EQ(states[i], "FAILED");

        updater.removeSource(source);
        source->release();
    }
    EXPECT_FALSE(Utils::fileExists("X"));
    EXPECT_FALSE(Utils::fileExists(tempPath("X")));
}

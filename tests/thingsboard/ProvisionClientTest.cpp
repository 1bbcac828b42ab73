#include "thingsboard/ProvisionClient.h"

#include "SignalRecorder.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using Thingsboard::ProvisionClient;
using json = nlohmann::json;
using namespace testsupport;

namespace {

using Finished = std::tuple<std::string, std::string>;

const char Request[] = R"({"deviceName":"dev-1","provisionDeviceKey":"the-key","provisionDeviceSecret":"the-secret"})";

} // namespace

TEST(ProvisionClient, SendsRequestAndReportsSuccess)
{
    ThingsboardStandIn server;
    server.setProvisionAnswer({{"mode", "success"}, {"token", "tok-new"}, {"key", "the-key"},
                               {"secret", "the-secret"}});
    ProvisionClient client(server.url());
    SignalRecorder<const std::string&, const std::string&> finished(client.finished);
    client.provision("the-secret", "the-key", "dev-1");

    ASSERT_TRUE(finished.waitForCount(1));
    EXPECT_EQ(finished.calls()[0], Finished("tok-new", ""));
    EXPECT_EQ(client.token(), "tok-new");

    auto connects = server.events("connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["username"], "provision");
    EXPECT_EQ(publishes(server), (std::vector<std::tuple<std::string, int, std::string>>{
                                     {"/provision/request", 0, Request}}));
    EXPECT_TRUE(subscriptions(server).empty());
}

TEST(ProvisionClient, ReportsRefusalsAndMalformedAnswersWithEmptyToken)
{
    struct Case
    {
        json answer;
        std::string error;   // empty: any non-empty text
    };
    const Case cases[] = {
        {{{"mode", "failure"}, {"error", "Provision data was not found!"}}, "Provision data was not found!"},
        {{{"mode", "raw"}, {"payload", R"({"status":"NOPE","errorMsg":"device exists"})"}}, "device exists"},
        {{{"mode", "raw"}, {"payload", "not json"}}, ""},
        {{{"mode", "raw"}, {"payload", R"({"credentialsValue":"x"})"}}, ""},
        {{{"mode", "raw"}, {"payload", R"({"status":"SUCCESS","credentialsType":"ACCESS_TOKEN"})"}}, ""},
        {{{"mode", "raw"}, {"payload", R"({"status":"FAILURE","errorMsg":5})"}}, ""},
    };
    ThingsboardStandIn server;
    for (const Case& c : cases) {
        server.setProvisionAnswer(c.answer);
        ProvisionClient client(server.url());
        SignalRecorder<const std::string&, const std::string&> finished(client.finished);
        client.provision("s", "k", "dev-1");
        ASSERT_TRUE(finished.waitForCount(1)) << c.answer;
        const Finished result = finished.calls()[0];
        EXPECT_EQ(std::get<0>(result), "") << c.answer;
        if (c.error.empty())
            EXPECT_FALSE(std::get<1>(result).empty()) << c.answer;
        else
            EXPECT_EQ(std::get<1>(result), c.error) << c.answer;
        EXPECT_EQ(client.token(), "");
    }
}

TEST(ProvisionClient, SendsTheRequestAgainAfterReconnect)
{
    ThingsboardStandIn server;
    server.setProvisionSilence();
    ProvisionClient client(server.url());
    SignalRecorder<const std::string&, const std::string&> finished(client.finished);
    client.provision("s", "k", "dev-1");
    ASSERT_TRUE(server.waitForPublish("/provision/request"));
    server.setProvisionSuccess("tok-late");
    ASSERT_EQ(server.drop(json{{"username", "provision"}}), 1);

    ASSERT_TRUE(finished.waitForCount(1, std::chrono::seconds(12)));
    EXPECT_EQ(finished.calls()[0], Finished("tok-late", ""));
    EXPECT_EQ(publishes(server, "/provision/request").size(), 2u);
    EXPECT_EQ(server.events("connect").size(), 2u);
}

TEST(ProvisionClient, AFailingSlotStillEndsInFinished)
{
    ThingsboardStandIn server;
    server.setProvisionSuccess("tok-1");
    ProvisionClient client(server.url());
    bool thrown = false;
    client.finished.connect([&thrown](const std::string&, const std::string&) {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("slot failed");
        }
    });
    SignalRecorder<const std::string&, const std::string&> finished(client.finished);
    client.provision("s", "k", "dev-1");
    ASSERT_TRUE(finished.waitForCount(1));
    EXPECT_EQ(finished.calls()[0], Finished("tok-1", "slot failed"));
    // Nothing escaped into the MQTT layer, which would have answered on "error".
    EXPECT_EQ(publishes(server).size(), 1u);
}

TEST(ProvisionClient, MayGoRightAfterAFurtherAnswer)
{
    // The owner takes the first answer; a second one comes in before the
    // owner drops the client. Going must wait for that handler, which writes
    // into the client, instead of taking the members from under it.
    ThingsboardStandIn server;
    server.setProvisionSilence();
    auto client = std::make_unique<ProvisionClient>(server.url());
    // Relaxed on purpose: the test sees the handler run without
    // synchronising with it, as the owner does not either.
    std::atomic<int> handled{0};
    client->finished.connect(
        [&handled](const std::string&, const std::string&) { handled.fetch_add(1, std::memory_order_relaxed); });
    client->provision("s", "k", "dev-1");
    ASSERT_TRUE(server.waitForPublish("/provision/request"));

    // Longer than a short-string buffer, so the token lives on the heap.
    const auto answer = [](char c) {
        return json{{"status", "SUCCESS"}, {"credentialsType", "ACCESS_TOKEN"}, {"credentialsValue", std::string(64, c)}}
            .dump();
    };
    const json provisioning{{"username", "provision"}};
    server.push("/provision/response", answer('a'), 0, provisioning);
    ASSERT_TRUE(client->finished.semaphore.Wait(5000));
    EXPECT_EQ(client->token(), std::string(64, 'a'));

    // Handled before the client goes, so nothing reaches the connection
    // while it closes.
    server.push("/provision/response", answer('b'), 0, provisioning);
    ASSERT_TRUE(waitFor([&handled] { return handled.load(std::memory_order_relaxed) == 2; }));
    client.reset();
}

// The server link's own log lines while it provisions the device and saves
// its token: the log is uploaded, and the token is the device's password on
// the server, the profile's secret the password of its provisioning.
#include "thingsboard/Client.h"

#include "BoundedChild.h"
#include "Log.h"
#include "SignalRecorder.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <sys/stat.h>

using Thingsboard::Client;
using namespace testsupport;

TEST(ClientSecrets, ProvisioningShowsNeitherTokenNorSecret)
{
    ThingsboardStandIn server;
    server.setProvisionAnswer({{"mode", "success"}, {"token", "Tok3nValue9"}, {"key", "the-key"},
                               {"secret", "Pr0visionSecret"}});
    const std::string url = server.url();
    const ChildOutcome outcome = runBounded([&]() {
        Client client;
        client.setUrl(url);
        client.setName("dev-1");
        client.setProfile("the-key", "Pr0visionSecret");
        SignalRecorder<> connected(client.connected);
        client.connect();
        return connected.waitForCount(1, std::chrono::seconds(30)) ? 0 : 2;
    }, std::chrono::seconds(60), Log::Debug);
    ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << outcome.output;
    // The token was saved, and the line says where.
    EXPECT_EQ(readFile(".token-dev-1-127.0.0.1"), "Tok3nValue9");
    // The token is the device's password: nobody else may read its file.
    struct stat st;
    ASSERT_EQ(::stat(".token-dev-1-127.0.0.1", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(outcome.output.find("Saving device token to : "), std::string::npos) << outcome.output;
    for (const char* secret : {"Tok3nValue9", "Pr0visionSecret"})
        EXPECT_EQ(outcome.output.find(secret), std::string::npos) << secret << "\n" << outcome.output;
}

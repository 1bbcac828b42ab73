// What the MQTT clients' log lines show of passwords: the agent's log
// goes to the journal, and the agent uploads the journal. Configuration
// documents, config/get replies and config/set requests carry passwords
// under their names and in URLs; the broker URL may carry one too.
#include "mqtt/Client.h"

#include "BoundedChild.h"
#include "device/Client.h"
#include "Json.h"
#include "Log.h"
#include "Mosquitto.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <unistd.h>

using namespace testsupport;

namespace {

std::string clientId(const std::string& suffix)
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("kt-") + info->name() + "-" + suffix + "-" + std::to_string(::getpid());
}

// The lines of text that hold needle.
std::string linesWith(const std::string& text, const std::string& needle)
{
    std::string found;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos)
            found += line + "\n";
        start = end + 1;
    }
    return found;
}

} // namespace

// The debug lines of published and received documents show the document
// with its secret-named members and URL passwords masked; the messages
// themselves stay as they were.
TEST(MqttClientLog, DocumentLinesShowNoPasswords)
{
    Mosquitto broker;
    const std::string url = broker.url();
    const std::string base = "kt-" + std::to_string(::getpid());
    const nlohmann::json config = {
        {"mqtt", {{"url", "tcp://127.0.0.1:1883"}, {"username", "kelmon"}, {"password", "Mqtt Pw1"}}},
        {"device", {{"url", "tcp://dev:Url Pw2@127.0.0.1:1884"}, {"password", "Dev'Pw3"}}},
        {"update", {{"ftpUrl", "ftp://upd:Ftp\"Pw4@127.0.0.1/pkg"}}},
        {"thingsboard", {{"deviceSecret", "Secret5"}, {"token", "Token6"}}},
    };
    const char* const secrets[] = {"Mqtt Pw1", "Url Pw2", "Dev'Pw3", "Ftp\\\"Pw4", "Ftp\"Pw4", "Secret5", "Token6"};

    std::string received;
    const ChildOutcome outcome = runBounded([&]() {
        MQTT::Client client;
        client.setUrl(url);
        client.setClientId(clientId("doc"));
        client.setBase(base);
        std::mutex mutex;
        std::string payload;
        client.connect();
        if (!client.connected.semaphore.Wait(10000))
            return 2;
        client.subscribe("config/set", [&](const MQTT::Message& m) {
            std::lock_guard<std::mutex> lock(mutex);
            payload = m.payload();
        }, 1);
        if (!client.subscribed.semaphore.Wait(10000))
            return 3;
        client.publish("config", config, 1, true);
        client.publishRPCOk("config/get", "7", config);
        client.publish("config/set", Json::compact(config), 1, false);
        if (!waitFor([&]() {
                std::lock_guard<std::mutex> lock(mutex);
                return !payload.empty();
            }, std::chrono::seconds(10)))
            return 4;
        // The handler got the request as it was sent.
        std::lock_guard<std::mutex> lock(mutex);
        return payload == Json::compact(config) ? 0 : 5;
    }, std::chrono::seconds(60), Log::Debug);
    ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << outcome.output;

    const std::string shown = linesWith(outcome.output, "Publishing message") +
                              linesWith(outcome.output, "New message received") +
                              linesWith(outcome.output, "[MQTT] Payload");
    for (const char* topic : {"/config,", "/config/get/response/7,", "/config/set,"})
        EXPECT_NE(shown.find("topic=" + base + topic), std::string::npos) << topic << "\n" << shown;
    EXPECT_NE(shown.find("\"username\":\"kelmon\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("tcp://dev:****@127.0.0.1:1884"), std::string::npos) << shown;
    for (const char* secret : secrets)
        EXPECT_EQ(outcome.output.find(secret), std::string::npos) << secret << "\n" << outcome.output;
}

// A broker URL may hold the password; the lines about connecting to it hide
// it whole, whatever characters it holds.
TEST(MqttClientLog, ConnectingLinesHideTheUrlPassword)
{
    const std::string after = "@127.0.0.1:" + std::to_string(freeTcpPort());
    const char* const passwords[] = {"pa ss", "pa'ss", "pa\"ss", "pa\tss", "pa\nss", "pa@ss", "pa/ss", "pa%ss"};
    const ChildOutcome outcome = runBounded([&]() {
        int index = 0;
        for (const char* password : passwords) {
            {
                Device::Client device;
                device.setBroker("tcp://kel:" + std::string(password) + after);
                device.connect();
            }
            // A scheme the library refuses fails at once, with the URL in
            // the error line.
            MQTT::Client client;
            client.setUrl("foo://kel:" + std::string(password) + after);
            client.setClientId(clientId(std::to_string(index++)));
            client.connect();
            if (!client.connectFailed.semaphore.Wait(30000))
                return 2;
            client.disconnect();
        }
        return 0;
    }, std::chrono::seconds(120), Log::Debug);
    ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << outcome.output;

    // Each line once for each password at least, every one with the password
    // hidden.
    const struct
    {
        std::string needle;
        std::string shown;
    } lines[] = {
        {"Connecting to MQTT broker tcp://", "Connecting to MQTT broker tcp://kel:****" + after + " "},
        {"Could not connect to foo://", "Could not connect to foo://kel:****" + after + " : "},
    };
    for (const auto& l : lines) {
        std::size_t count = 0;
        for (std::string::size_type at = 0; (at = outcome.output.find(l.needle, at)) != std::string::npos; ++at) {
            ++count;
            EXPECT_EQ(outcome.output.substr(at, l.shown.size()), l.shown) << outcome.output;
        }
        EXPECT_GE(count, sizeof(passwords) / sizeof(passwords[0])) << l.needle << "\n" << outcome.output;
    }
    for (const char* password : passwords)
        EXPECT_EQ(outcome.output.find(password), std::string::npos) << password << "\n" << outcome.output;
}

// What the running agent tells about transfers that fail: a log upload
// refused by the FTP server and an update download that breaks off. The
// passwords of their URLs stand in no log line, no management message and no
// telemetry; only the configuration values themselves carry them.
#include "AgentProcess.h"
#include "FtpServer.h"
#include "Mosquitto.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "TransferTestSupport.h"
#include "Url.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

const char* const Telemetry = "v1/devices/me/telemetry";

// The settings that hold the URLs, as the configuration document, the answer
// to config/get and the echo of the server's settings name them.
const std::set<std::string> UrlSettings = {"ftpUrl", "logUploadUrl", "config_update_ftpUrl",
                                           "config_inspector_logUploadUrl"};

json withoutUrlSettings(const json& value)
{
    if (value.is_array()) {
        json out = json::array();
        for (const json& item : value)
            out.push_back(withoutUrlSettings(item));
        return out;
    }
    if (!value.is_object())
        return value;
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        if (UrlSettings.count(it.key()) == 0)
            out[it.key()] = withoutUrlSettings(it.value());
    return out;
}

// A message as it stands outside the configuration values; text that is no
// JSON stays whole.
std::string outsideSettings(const std::string& payload)
{
    const json parsed = json::parse(payload, nullptr, false);
    return parsed.is_discarded() ? payload : withoutUrlSettings(parsed).dump();
}

} // namespace

TEST(AgentSecrets, FailedTransfersNeverShowThePassword)
{
    setFakeCommand("journalctl", readFixture("journalctl/slice.out"));
    setFakeCommand("df", readFixture("inspector/df"));
    Mosquitto broker;
    ThingsboardStandIn server({"tok-1"});
    // The update source logs in (its user and password hold "@" and ":"),
    // and the package's data connection closes part way.
    FtpServer::Faults faults;
    faults.dropAfter = 100000;
    FtpServer ftp(faults);
    ASSERT_TRUE(Utils::makePath(ftp.root() + "/pkg"));
    writeFile(ftp.root() + "/pkg/9.9.9_0123456789abcdef0123456789abcdef.sys", randomBytes(300000, 7));
    // The log upload's login is refused.
    const std::string logPassword = "S3cretPW";
    const std::string logUrl = "ftp://loguser:" + logPassword + "@127.0.0.1:" + std::to_string(ftp.port()) + "/logs";

    json config = configFor(broker.url(), broker.url(), server.url());
    config["thingsboard"]["txDelayMaxSec"] = 0;
    config["update"]["storage"] = tempPath("storage");
    config["update"]["ftpUrl"] = ftp.url("/pkg");
    config["update"]["ftpMode"] = "passive";
    config["inspector"]["logUploadUrl"] = logUrl;
    Agent agent;
    Subscriber sub(broker.port(), "secrets.txt");
    agent.writeConfig(config);
    writeFile(agent.path(".token-dev-1-127.0.0.1"), "tok-1");
    agent.start({"-e", "-vvv"});
    ASSERT_TRUE(waitFor([&] { return sub.last(Base + "status")["backend"]["thingsboard"] == true; }, 20s))
        << agent.log();

    ASSERT_TRUE(publishTo(broker.port(), Base + "logs/upload",
                          R"({"since":"2024-01-01 00:00:00","until":"2024-01-01 01:00:00"})"));
    ASSERT_TRUE(sub.waitFor({Base + "logs/upload/complete"}, 30s)) << agent.log();
    const json complete = sub.last(Base + "logs/upload/complete");
    EXPECT_EQ(false, complete["result"]) << complete;
    // The text still tells where the upload went.
    EXPECT_NE(std::string::npos, complete.value("message", "").find("ftp://loguser:****@127.0.0.1")) << complete;
    const auto event = server.waitForTrace(
        [](const json& e) {
            return e["type"] == "publish" && e["topic"] == Telemetry &&
                   e["payload"].get<std::string>().find("Upload failed") != std::string::npos;
        },
        15s);
    ASSERT_TRUE(event.has_value()) << agent.log();

    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check", ""));
    ASSERT_TRUE(agent.waitLog("ERROR: Could not download from FTP", 30s)) << agent.log();
    EXPECT_TRUE(agent.waitLog("Getting size of remote file : ftp://" + std::string(FtpServer::User) + ":****@"))
        << agent.log();

    // The passwords as written and as a URL carries them encoded.
    const std::vector<std::string> secrets = {logPassword, FtpServer::Password, Url::encode(FtpServer::Password)};
    std::vector<std::pair<std::string, std::string>> said; // where, what
    said.emplace_back("log", agent.log());
    for (const auto& m : sub.messages())
        said.emplace_back(m.first, outsideSettings(m.second));
    for (const json& e : server.events("publish"))
        said.emplace_back(e["topic"].get<std::string>(), outsideSettings(e["payload"].get<std::string>()));
    for (const auto& text : said) {
        for (const std::string& secret : secrets) {
            const auto at = text.second.find(secret);
            EXPECT_EQ(std::string::npos, at)
                << secret << " in " << text.first << ": "
                << (at == std::string::npos ? "" : text.second.substr(at < 200 ? 0 : at - 200, 400));
        }
    }
}

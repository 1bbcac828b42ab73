// The broker that scripts/run.sh starts, as scripts/broker.sh prepares it, with
// the running agent on it: whoever may publish on the management topics
// commands root, so a local user without the agent's credentials neither
// changes nor reads them, while device applications keep their topics.
#include "AgentProcess.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef KELMON_SCRIPTS_DIR
#error "KELMON_SCRIPTS_DIR names the project's scripts folder"
#endif

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

const char* const Telemetry = "v1/devices/me/telemetry";

// A local user who is not root: the clients run as nobody.
const std::vector<std::string> AsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Runs broker.sh on a run folder for a port; its exit status, and what it
// said in out.
int runBrokerScript(const std::string& runDir, int port, std::string& out)
{
    int status = 0;
    out = runCommand("bash " + Utils::shellQuote(std::string(KELMON_SCRIPTS_DIR) + "/broker.sh") + " " +
                         Utils::shellQuote(runDir) + " " + std::to_string(port) + " 2>&1",
                     status);
    return status;
}

// The mosquitto of a run folder, started from the configuration broker.sh
// wrote there, as run.sh starts it.
class RunBroker
{
public:
    explicit RunBroker(const std::string& runDir) : m_dir(runDir), m_port(freeTcpPort()) {}
    int port() const { return m_port; }
    bool prepare()
    {
        std::string out;
        const bool ok = runBrokerScript(m_dir, m_port, out) == 0;
        if (!ok)
            ADD_FAILURE() << "broker.sh: " << out;
        return ok;
    }
    bool start()
    {
        return m_process.start({"setpriv", "--pdeathsig", "TERM", "--", "mosquitto", "-c", m_dir + "/mosquitto.conf"},
                               tempPath("broker.log"))
               && waitForTcpPort(m_port);
    }
    void stop() { m_process.stop(); }

private:
    std::string m_dir;
    int m_port;
    ChildProcess m_process;
};

// A client's credentials as mosquitto_pub and mosquitto_sub take them; none
// for an anonymous client.
std::vector<std::string> login(const json& section)
{
    return {"-u", section.value("username", ""), "-P", section.value("password", "")};
}

// mosquitto_sub as someone: every "topic payload" line that reached it.
class Sub
{
public:
    Sub(int port, const std::string& name, const std::string& filter, const std::vector<std::string>& prefix,
        const std::vector<std::string>& credentials = {})
        : m_file(tempPath(name))
    {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", filter, "-v",
                                 "-i", name});
        argv.insert(argv.end(), credentials.begin(), credentials.end());
        m_process.start(argv, m_file);
    }
    std::string text() const { return readFile(m_file); }
    bool has(const std::string& topic) const { return text().find(topic + " ") != std::string::npos; }
    bool waitFor(const std::string& topic) const
    {
        return testsupport::waitFor([&] { return has(topic); });
    }

private:
    std::string m_file;
    ChildProcess m_process;
};

// mosquitto_pub as someone; its exit status.
int pub(int port, const std::string& topic, const std::string& payload, const std::vector<std::string>& prefix,
        const std::vector<std::string>& credentials = {}, const std::string& id = "pub")
{
    std::string command;
    for (const std::string& word : prefix)
        command += Utils::shellQuote(word) + " ";
    command += "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -i " + id + " -t " +
               Utils::shellQuote(topic) + " -m " + Utils::shellQuote(payload);
    for (const std::string& word : credentials)
        command += " " + Utils::shellQuote(word);
    int status = 0;
    runCommand(command + " 2>&1", status);
    return status;
}

mode_t modeOf(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

json readJson(const std::string& path)
{
    return json::parse(readFile(path), nullptr, false);
}

// The run folder as run.sh leaves it before the first start: a configuration
// without credentials (as older run.sh wrote it too) with an edit of the
// user's, a profile mapping one application topic, a token.
struct RunFolder
{
    RunFolder() : server({"tok-1"}), broker(agent.dir())
    {
        // A run folder the broker's own account can reach, as a checkout
        // under /home or /tmp is.
        ::chmod(tempDir().c_str(), 0711);
        setFakeCommand("df", readFixture("inspector/df"));
        config = configFor("localhost:" + std::to_string(broker.port()),
                           "tcp://127.0.0.1:" + std::to_string(broker.port()), server.url());
        config["thingsboard"]["profile"] = "./profile.json";
        config["thingsboard"]["txDelayMaxSec"] = 0;
        config["update"]["ftpIntervalSec"] = 4321;
        agent.writeConfig(config);
        ::chmod(agent.path("kelmon.conf").c_str(), 0644);
        writeFile(agent.path("profile.json"),
                  json{{"name", "p"},
                       {"deviceKey", "k"},
                       {"deviceSecret", "s"},
                       {"updatePolicy", "default"},
                       {"updateIntervalSec", 1},
                       {"data", {{"telemetry", "temp", "app/sensor", "temp"}}}}
                      .dump(4));
        writeFile(agent.path(".token-dev-1-127.0.0.1"), "tok-1");
    }
    json conf() const { return readJson(agent.path("kelmon.conf")); }

    ThingsboardStandIn server;
    Agent agent;
    RunBroker broker;
    json config;
};

// The trusted client's management request, answered: the agent works.
void expectAnswered(int port, const json& credentials, const std::string& id)
{
    Sub trusted(port, "trusted-" + id, Base + "info/get/response/" + id, {}, login(credentials));
    // Until the subscription stands, a request may go unheard: ask again.
    EXPECT_TRUE(waitFor([&] {
        EXPECT_EQ(0, pub(port, Base + "info/get/request/" + id, "{}", {}, login(credentials), "ask-" + id));
        return waitFor([&] { return trusted.has(Base + "info/get/response/" + id); }, 1s);
    })) << trusted.text();
}

} // namespace

// As an unprivileged local user: no config/set reaches kelmon.conf and no
// management document comes; the agent itself still answers a client with
// its credentials, and an anonymous application's data still reaches the
// server through the device topics.
TEST(AgentBroker, OnlyTheAgentsUserReachesTheManagementTopics)
{
    RunFolder run;
    ASSERT_TRUE(run.broker.prepare());
    const json conf = run.conf();
    const json credentials = conf["mqtt"];
    ASSERT_NE("", credentials.value("username", ""));
    ASSERT_GE(credentials.value("password", "").size(), 16u);
    EXPECT_EQ(credentials["username"], conf["device"]["username"]);
    EXPECT_EQ(credentials["password"], conf["device"]["password"]);
    // Only the credentials were filled in; the user's edit stays.
    json rest = conf;
    for (const char* section : {"mqtt", "device"})
        for (const char* key : {"username", "password"})
            rest[section][key] = "";
    EXPECT_EQ(run.config, rest);
    for (const char* file : {"kelmon.conf", "mosquitto.conf"})
        EXPECT_EQ(0u, modeOf(run.agent.path(file)) & 077) << file;
    // The broker's own account may read its two files through their group.
    const struct group* brokers = ::getgrnam("mosquitto");
    for (const char* file : {"mosquitto.passwd", "mosquitto.acl"}) {
        struct stat st{};
        ASSERT_EQ(0, ::stat(run.agent.path(file).c_str(), &st)) << file;
        EXPECT_EQ(0u, st.st_uid) << file;
        EXPECT_EQ(0u, st.st_mode & 007) << file;
        if (st.st_gid != 0 && !(brokers != nullptr && st.st_gid == brokers->gr_gid)) {
            EXPECT_EQ(0u, st.st_mode & 070) << file;
        }
    }

    // No broker of ours runs as root where its own account can do.
    if (brokers != nullptr) {
        EXPECT_NE(std::string::npos, readFile(run.agent.path("mosquitto.conf")).find("\nuser mosquitto\n"));
    }

    ASSERT_TRUE(run.broker.start());
    const int port = run.broker.port();
    run.agent.start();
    Sub trusted(port, "trusted", Base + "#", {}, login(credentials));
    ASSERT_TRUE(trusted.waitFor(Base + "config")) << run.agent.log();
    ASSERT_TRUE(trusted.waitFor(Base + "profile")) << run.agent.log();
    ASSERT_TRUE(run.agent.waitLog("Connected to MQTT broker")) << run.agent.log();

    // Every topic but the agent's: an application's data comes through,
    // and after it whatever the broker would have given of the management
    // tree (retained documents come at once with the subscription).
    Sub nobody(port, "nobody", "#", AsNobody);
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(0, pub(port, "app/sensor", R"({"temp":21.5})", AsNobody, {}, "app"));
        return waitFor([&] { return nobody.has("app/sensor"); }, 1s);
    })) << nobody.text();
    ASSERT_TRUE(run.server
                    .waitForTrace([](const json& e) {
                        return e["type"] == "publish" && e["topic"] == Telemetry
                               && json::parse(e["payload"].get<std::string>(), nullptr, false).value("temp", 0.0)
                                      == 21.5;
                    })
                    .has_value())
        << run.agent.log();

    const std::string evil = "ftp://127.0.0.1:9/evil";
    const json change = {{"update", {{"ftpUrl", evil}, {"installOnDownload", true}}}};
    pub(port, Base + "config/set/request/evil", change.dump(), AsNobody, {}, "evil");
    // The user's own name without the password admits nobody either.
    pub(port, Base + "config/set/request/evil2", change.dump(), AsNobody,
        {"-u", credentials["username"].get<std::string>()}, "evil2");
    expectAnswered(port, credentials, "after-evil");
    EXPECT_FALSE(trusted.has(Base + "config/set/response/evil")) << trusted.text();
    EXPECT_FALSE(trusted.has(Base + "config/set/response/evil2")) << trusted.text();
    EXPECT_EQ("", run.conf()["update"].value("ftpUrl", "?"));
    EXPECT_EQ(std::string::npos, nobody.text().find(Base)) << nobody.text();

    // The same request from the agent's user goes through: the refusal above
    // is the broker's, not a request the agent would not take.
    Sub answer(port, "answer", Base + "config/set/response/ok", {}, login(credentials));
    ASSERT_TRUE(waitFor([&] {
        pub(port, Base + "config/set/request/ok", change.dump(), {}, login(credentials), "ok");
        return waitFor([&] { return answer.has(Base + "config/set/response/ok"); }, 1s);
    }));
    EXPECT_TRUE(waitFor([&] { return run.conf()["update"].value("ftpUrl", "") == evil; })) << answer.text();
    EXPECT_EQ(std::string::npos, nobody.text().find(Base)) << nobody.text();
}

// The second start takes the credentials of the first: kelmon.conf stays as
// it is, and the agent and its trusted clients get in with them again.
TEST(AgentBroker, SecondStartReusesTheCredentials)
{
    RunFolder run;
    ASSERT_TRUE(run.broker.prepare());
    const std::string first = readFile(run.agent.path("kelmon.conf"));
    const json credentials = run.conf()["mqtt"];
    ASSERT_NE("", credentials.value("password", ""));

    ASSERT_TRUE(run.broker.prepare());
    EXPECT_EQ(first, readFile(run.agent.path("kelmon.conf")));
    ASSERT_TRUE(run.broker.start());
    run.agent.start();
    ASSERT_TRUE(run.agent.waitLog("Management MQTT Connected")) << run.agent.log();
    expectAnswered(run.broker.port(), credentials, "second");
    EXPECT_EQ(0, run.agent.count("Management MQTT connection failed")) << run.agent.log();
}

// What broker.sh does with configurations a user may have: it fills only the
// sections on its own broker, keeps what the user gave, writes through a link,
// and refuses a base it cannot guard, leaving the file as it was.
TEST(AgentBroker, PreparationKeepsTheUsersConfiguration)
{
    const int port = freeTcpPort();
    const std::string here = "localhost:" + std::to_string(port);
    struct Case
    {
        const char* name;
        json mqtt;
        json device;
        bool ok;
        json wantMqtt;     // username and password after; null: unchanged
        json wantDevice;
    };
    const json any = "any";
    const std::vector<Case> cases = {
        {"device elsewhere", {{"url", here}, {"base", "vorn/device"}}, {{"url", "remote:1883"}}, true,
         {{"username", "kelmon"}, {"password", any}}, nullptr},
        {"user named, password made", {{"url", here}, {"username", "ops"}, {"base", "vorn/device"}},
         {{"url", here}}, true, {{"username", "ops"}, {"password", any}}, {{"username", "kelmon"}, {"password", any}}},
        {"both given", {{"url", here}, {"username", "ops"}, {"password", "pw1"}, {"base", "a/b/"}},
         {{"url", here}, {"username", "ops"}, {"password", "pw1"}}, true, nullptr, nullptr},
        {"empty base", {{"url", here}, {"base", ""}}, {{"url", here}}, false, nullptr, nullptr},
        {"wildcard base", {{"url", here}, {"base", "vorn/#"}}, {{"url", here}}, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = tempPath(std::string("case-") + std::to_string(&c - cases.data()));
        ASSERT_TRUE(Utils::makePath(dir + "/real"));
        json config = {{"mqtt", c.mqtt}, {"device", c.device}, {"update", {{"ftpIntervalSec", 4321}}}};
        for (const char* section : {"mqtt", "device"})
            for (const char* key : {"username", "password"})
                if (!config[section].contains(key))
                    config[section][key] = "";
        // Kept on another folder and linked into place, as devices do.
        writeFile(dir + "/real/kelmon.conf", config.dump(4));
        ASSERT_EQ(0, ::symlink("real/kelmon.conf", (dir + "/kelmon.conf").c_str()));
        const std::string before = readFile(dir + "/real/kelmon.conf");

        std::string said;
        EXPECT_EQ(c.ok, runBrokerScript(dir, port, said) == 0) << said;
        struct stat link{};
        EXPECT_TRUE(::lstat((dir + "/kelmon.conf").c_str(), &link) == 0 && S_ISLNK(link.st_mode));
        const json after = readJson(dir + "/real/kelmon.conf");
        if (!c.ok) {
            EXPECT_EQ(before, readFile(dir + "/real/kelmon.conf"));
            continue;
        }
        EXPECT_EQ(4321, after["update"]["ftpIntervalSec"]);
        const std::vector<std::pair<const char*, json>> wants = {{"mqtt", c.wantMqtt}, {"device", c.wantDevice}};
        for (const auto& want : wants) {
            const json& got = after[want.first];
            if (want.second.is_null()) {
                EXPECT_EQ(config[want.first], got) << want.first;
                continue;
            }
            EXPECT_EQ(want.second["username"], got["username"]) << want.first;
            EXPECT_GE(got.value("password", "").size(), 16u) << want.first;
        }
        // One user, one password.
        if (after["mqtt"]["username"] == after["device"]["username"]) {
            EXPECT_EQ(after["mqtt"]["password"], after["device"]["password"]);
        }
        // A file that got a password is its owner's alone; one left as it
        // was keeps its mode.
        if (!c.wantMqtt.is_null() || !c.wantDevice.is_null()) {
            EXPECT_EQ(0u, modeOf(dir + "/real/kelmon.conf") & 077);
        } else {
            EXPECT_EQ(before, readFile(dir + "/real/kelmon.conf"));
        }
    }
}

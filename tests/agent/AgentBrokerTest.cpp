// The broker that scripts/run.sh starts, as scripts/broker.sh prepares it, with
// the running agent on it: whoever may publish on the management topics
// commands root, so a local user without the agent's credentials neither
// changes nor reads them, while device applications keep their topics. The
// files run.sh and broker.sh write with secrets are never open to others.
#include "AgentProcess.h"
#include "FakeTools.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <pwd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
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

// Runs broker.sh on a run folder for a login port and a device port (another
// free one by default); its exit status, and what it said in out. setting
// goes before it on the shell's command line (a umask, variables).
int runBrokerScript(const std::string& runDir, int port, std::string& out, const std::string& setting = "",
                    int devicePort = 0)
{
    int status = 0;
    out = runCommand(setting + " bash " + Utils::shellQuote(std::string(KELMON_SCRIPTS_DIR) + "/broker.sh") + " " +
                         Utils::shellQuote(runDir) + " " + std::to_string(port) + " " +
                         std::to_string(devicePort > 0 ? devicePort : freeTcpPort()) + " 2>&1",
                     status);
    return status;
}

// The broker's own account may read its files through their group, and
// nobody else may; the group is root's where that account cannot reach them.
void expectBrokersFile(const std::string& path)
{
    const struct group* brokers = ::getgrnam("mosquitto");
    struct stat st{};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    EXPECT_EQ(0u, st.st_uid) << path;
    EXPECT_EQ(0u, st.st_mode & 027) << path;
    if (st.st_gid != 0 && !(brokers != nullptr && st.st_gid == brokers->gr_gid)) {
        EXPECT_EQ(0u, st.st_mode & 070) << path;
    }
}

// An executable script named name in folder, for a PATH of the test's own.
void writeTool(const std::string& folder, const std::string& name, const std::string& text)
{
    ASSERT_TRUE(Utils::makePath(folder));
    writeFile(folder + "/" + name, text);
    ASSERT_EQ(0, ::chmod((folder + "/" + name).c_str(), 0755));
}

// The lines "MODE PATH" that tools wrote to the record, in order.
std::vector<std::pair<std::string, std::string>> recordedModes(const std::string& record)
{
    std::vector<std::pair<std::string, std::string>> modes;
    std::istringstream in(readFile(record));
    std::string mode, path;
    while (in >> mode >> path)
        modes.emplace_back(mode, path);
    return modes;
}

// The mosquitto of a run folder, started from the configuration broker.sh
// wrote there, as run.sh starts it.
class RunBroker
{
public:
    explicit RunBroker(const std::string& runDir) : m_dir(runDir), m_port(freeTcpPort()), m_devicePort(freeTcpPort())
    {
    }
    // Where the agent and trusted clients log in.
    int port() const { return m_port; }
    // Where device applications connect, anonymously too.
    int devicePort() const { return m_devicePort; }
    bool prepare()
    {
        std::string out;
        const bool ok = runBrokerScript(m_dir, m_port, out, "", m_devicePort) == 0;
        if (!ok)
            ADD_FAILURE() << "broker.sh: " << out;
        return ok;
    }
    bool start()
    {
        return m_process.start({"setpriv", "--pdeathsig", "TERM", "--", "mosquitto", "-c", m_dir + "/mosquitto.conf"},
                               tempPath("broker.log"))
               && waitForTcpPort(m_port) && waitForTcpPort(m_devicePort);
    }
    void stop() { m_process.stop(); }
    pid_t pid() const { return m_process.pid(); }

private:
    std::string m_dir;
    int m_port;
    int m_devicePort;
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
    pid_t pid() const { return m_process.pid(); }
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
void expectAnswered(int port, const json& credentials, const std::string& id, const std::string& base = Base)
{
    Sub trusted(port, "trusted-" + id, base + "info/get/response/" + id, {}, login(credentials));
    // Until the subscription stands, a request may go unheard: ask again.
    EXPECT_TRUE(waitFor([&] {
        EXPECT_EQ(0, pub(port, base + "info/get/request/" + id, "{}", {}, login(credentials), "ask-" + id));
        return waitFor([&] { return trusted.has(base + "info/get/response/" + id); }, 1s);
    })) << trusted.text();
}

// A subscription on every topic as an unprivileged local user on the device
// port, standing once an application's data reached it: whatever the broker
// would give it of the management tree came with it (retained documents come
// at once).
void expectStanding(int port, const Sub& nobody)
{
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(0, pub(port, "app/sensor", R"({"temp":21.5})", AsNobody, {}, "app"));
        return waitFor([&] { return nobody.has("app/sensor"); }, 1s);
    })) << nobody.text();
}

// Brings the loopback of a new network up, then runs the rest.
const std::string LoopbackUp = "import fcntl, os, socket, struct, sys\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "ifreq = struct.pack('16sH22x', b'lo', 0)\n"
                               "flags = struct.unpack('16sH22x', fcntl.ioctl(s, 0x8913, ifreq))[1]\n"
                               "fcntl.ioctl(s, 0x8914, struct.pack('16sH22x', b'lo', flags | 1))\n"
                               "os.execv(sys.argv[1], sys.argv[1:])\n";

// A network of its own, where run.sh uses the real ports without touching
// the host's: a process of the test's holds it, and commands enter it by
// that process's pid.
class OwnNetwork
{
public:
    OwnNetwork() : m_ready(tempPath("network-" + std::to_string(++s_made)))
    {
        m_holder.start({"unshare", "--net", "/usr/bin/python3", "-c", LoopbackUp, "/bin/sh", "-c",
                        ": >\"$0\"; exec sleep 600", m_ready});
    }
    bool ready() const
    {
        return waitFor([&] { return ::access(m_ready.c_str(), F_OK) == 0; });
    }
    std::vector<std::string> enter() const
    {
        return {"nsenter", "--net=/proc/" + std::to_string(m_holder.pid()) + "/ns/net"};
    }
    std::string enterCommand() const { return "nsenter --net=/proc/" + std::to_string(m_holder.pid()) + "/ns/net "; }

private:
    static int s_made;
    std::string m_ready;
    ChildProcess m_holder;
};
int OwnNetwork::s_made = 0;

bool alive(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    // A zombie has ended; only its parent has not looked yet.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") Z ") != 0;
}

// scripts/run.sh in a network of its own, with stand-ins for the package
// set-up, the build and the agent: the agent records its pid and sleeps.
// Whatever the script leaves running is ended by pid with the object.
class RunScript
{
public:
    RunScript(const OwnNetwork& network, const std::string& name)
        : m_network(network), m_dir(tempPath(name)), m_run(m_dir + "/run"), m_started(m_dir + "/started.txt"),
          m_log(m_dir + "/run.log")
    {
        writeTool(m_dir + "/tools", "cmake", "#!/bin/sh\nexit 0\n");
        writeTool(m_dir + "/tools", "bash",
                  "#!/bin/sh\n"
                  "if [ \"${1:-}\" = scripts/setup.sh ]; then exit 0; fi\n"
                  "exec /bin/bash \"$@\"\n");
        // With AGENT_STOPS_RUN set, the agent sends TERM to run.sh as it
        // starts, as a stop that comes while run.sh starts it.
        writeTool(m_dir + "/build", "kelmon",
                  "#!/bin/sh\necho $$ >> \"$RUN_STARTED\"\n"
                  "if [ -n \"${AGENT_STOPS_RUN:-}\" ]; then kill -TERM \"$PPID\"; fi\n"
                  "exec sleep \"${AGENT_SLEEP:-600}\"\n");
        // Folders the broker's own account can reach, as a checkout under
        // /home or /tmp is.
        ::chmod(tempDir().c_str(), 0711);
        ::chmod(m_dir.c_str(), 0755);
    }
    ~RunScript()
    {
        m_process.stop();
        for (pid_t pid : agents())
            if (alive(pid))
                ::kill(pid, SIGKILL);
        if (alive(broker()))
            ::kill(broker(), SIGKILL);
    }
    RunScript(const RunScript&) = delete;
    RunScript& operator=(const RunScript&) = delete;

    const std::string& run() const { return m_run; }
    const std::string& dir() const { return m_dir; }
    void setRun(const std::string& run) { m_run = run; }
    // One more VARIABLE=value for run.sh and what it starts.
    void setEnv(const std::string& setting) { m_extra.push_back(setting); }
    // A command that starts run.sh, given run.sh's command line after its own.
    void setLauncher(const std::vector<std::string>& words) { m_launcher = words; }
    std::vector<std::string> environment() const
    {
        const char* path = std::getenv("PATH");
        std::vector<std::string> words = {"env", "KELMON_RUN_DIR=" + m_run, "KELMON_BUILD=" + m_dir + "/build",
                                          "RUN_STARTED=" + m_started, "RUN_STATUS=" + m_dir + "/status",
                                          "PATH=" + m_dir + "/tools:" + (path != nullptr ? path : "/usr/bin:/bin")};
        words.insert(words.end(), m_extra.begin(), m_extra.end());
        return words;
    }
    // Started under a umask, in the background. As a terminal runs it, it
    // leads a process group of its own under a shell that records its exit
    // status (pid() is then that shell's, the group's); else pid() is its own.
    bool start(const std::string& mask = "022", bool asTerminal = false)
    {
        std::vector<std::string> argv;
        if (asTerminal)
            argv.push_back("setsid");
        for (const std::string& word : m_network.enter())
            argv.push_back(word);
        argv.insert(argv.end(), m_launcher.begin(), m_launcher.end());
        for (const std::string& word : environment())
            argv.push_back(word);
        argv.insert(argv.end(), {"/bin/bash", "-c",
                                 "umask " + mask + "; " +
                                     (asTerminal ? "/bin/bash \"$0\"; echo $? > \"$RUN_STATUS\""
                                                 : "exec /bin/bash \"$0\""),
                                 std::string(KELMON_SCRIPTS_DIR) + "/run.sh"});
        return m_process.start(argv, m_log);
    }
    // The exit status that a start as a terminal recorded; -1 for none.
    int status() const
    {
        const std::string text = readFile(m_dir + "/status");
        return text.empty() ? -1 : std::atoi(text.c_str());
    }
    // One more run.sh in the same network, in the foreground, whose agent
    // would end at once; what it said.
    std::string again(int& status) const
    {
        std::string command = m_network.enterCommand();
        for (const std::string& word : environment())
            command += Utils::shellQuote(word) + " ";
        return runCommand(command + "AGENT_SLEEP=0 timeout 60 /bin/bash " +
                              Utils::shellQuote(std::string(KELMON_SCRIPTS_DIR) + "/run.sh") + " 2>&1",
                          status);
    }
    pid_t pid() const { return m_process.pid(); }
    std::string log() const { return readFile(m_log); }
    bool ended()
    {
        return waitFor([&] { return !m_process.running(); }, std::chrono::seconds(90));
    }
    std::vector<pid_t> agents() const
    {
        std::vector<pid_t> pids;
        std::istringstream in(readFile(m_started));
        for (pid_t pid = 0; in >> pid;)
            pids.push_back(pid);
        return pids;
    }
    // run.sh checks the packages, builds and writes the broker's files
    // first, which takes a busy machine a while.
    bool agentStarted() const
    {
        return waitFor([&] { return !agents().empty(); }, std::chrono::seconds(90));
    }
    // The broker that run.sh says it started.
    pid_t broker() const
    {
        const std::string said = log();
        const auto at = said.find("mosquitto");
        const auto pid = said.find("(pid ", at == std::string::npos ? 0 : at);
        return at == std::string::npos || pid == std::string::npos ? -1 : std::atoi(said.c_str() + pid + 5);
    }

private:
    const OwnNetwork& m_network;
    std::string m_dir;
    std::string m_run;
    std::string m_started;
    std::string m_log;
    std::vector<std::string> m_extra;
    std::vector<std::string> m_launcher;
    ChildProcess m_process;
};

// The port of a broker address such as localhost:883; -1 for none.
int portOf(const json& url)
{
    const std::string text = url.is_string() ? url.get<std::string>() : "";
    const auto colon = text.rfind(':');
    return colon == std::string::npos ? -1 : std::atoi(text.c_str() + colon + 1);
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
    EXPECT_EQ(0u, modeOf(run.agent.path("kelmon.conf")) & 077);
    // The broker's own account may read its three files through their group.
    const struct group* brokers = ::getgrnam("mosquitto");
    for (const char* file : {"mosquitto.conf", "mosquitto.passwd", "mosquitto.acl"})
        expectBrokersFile(run.agent.path(file));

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
    const int devicePort = run.broker.devicePort();
    Sub nobody(devicePort, "nobody", "#", AsNobody);
    expectStanding(devicePort, nobody);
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
    pub(devicePort, Base + "config/set/request/evil", change.dump(), AsNobody, {}, "evil");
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

// root moves the management tree with config/set: the new tree is as closed
// to a local user as the old one, with no new start of the broker. The
// user's request there goes unanswered and nothing the agent publishes there
// reaches the user, while root's client is answered there.
TEST(AgentBroker, TheManagementTreeStaysClosedWhereConfigSetMovesIt)
{
    RunFolder run;
    ASSERT_TRUE(run.broker.prepare());
    json mqtt = run.conf()["mqtt"];
    const json credentials = mqtt;
    ASSERT_TRUE(run.broker.start());
    const int port = run.broker.port();
    run.agent.start();
    ASSERT_TRUE(run.agent.waitLog("Management MQTT Connected")) << run.agent.log();

    const std::string moved = "moved/tree/";
    Sub trusted(port, "trusted", moved + "#", {}, login(credentials));
    // The answer comes on the old tree or, once the link moved, on the new.
    Sub answer(port, "answer", "+/+/config/set/response/move", {}, login(credentials));
    // A section is replaced whole: the move keeps the rest of it.
    mqtt["base"] = "moved/tree";
    ASSERT_TRUE(waitFor([&] {
        pub(port, Base + "config/set/request/move", json{{"mqtt", mqtt}}.dump(), {}, login(credentials), "move");
        return waitFor([&] { return answer.text().find("/config/set/response/move ") != std::string::npos; }, 1s);
    })) << run.agent.log();
    ASSERT_TRUE(trusted.waitFor(moved + "config")) << run.agent.log();

    Sub nobody(run.broker.devicePort(), "nobody", "#", AsNobody);
    expectStanding(run.broker.devicePort(), nobody);
    pub(run.broker.devicePort(), moved + "config/get/request/evil", "{}", AsNobody, {}, "evil");
    expectAnswered(port, credentials, "after-move", moved);
    EXPECT_FALSE(trusted.has(moved + "config/get/response/evil")) << trusted.text();
    EXPECT_EQ(std::string::npos, nobody.text().find(moved)) << nobody.text();
}

// What broker.sh does with configurations a user may have: it fills only the
// sections on its own broker, keeps what the user gave, writes through a link,
// and refuses a base it cannot guard, leaving the file as it was.
TEST(AgentBroker, PreparationKeepsTheUsersConfiguration)
{
    // Folders the broker's own account can reach: it never runs as root.
    ::chmod(tempDir().c_str(), 0711);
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
        // mosquitto trims the rule's leading blank: "vorn/#" would be closed.
        {"base with a leading blank", {{"url", here}, {"base", " vorn"}}, {{"url", here}}, false, nullptr, nullptr},
        {"base with a blank ending a level", {{"url", here}, {"base", "vorn /device"}}, {{"url", here}}, false,
         nullptr, nullptr},
        {"base with a C1 control", {{"url", here}, {"base", "vorn/\u0085x"}}, {{"url", here}}, false, nullptr,
         nullptr},
        {"base with # inside a level", {{"url", here}, {"base", "vorn/x#"}}, {{"url", here}}, false, nullptr,
         nullptr},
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

// Two users on the broker, the management section's and the device
// section's: only the management user reaches the management tree. The
// device link's user, which device applications may share, neither reads
// what is published there nor commands the agent.
TEST(AgentBroker, OnlyTheManagementUserOfSeveralReachesTheManagementTree)
{
    RunFolder run;
    json config = run.config;
    config["mqtt"]["username"] = "ops";
    run.agent.writeConfig(config);
    ASSERT_TRUE(run.broker.prepare());
    const json manager = run.conf()["mqtt"];
    const json device = run.conf()["device"];
    ASSERT_EQ("ops", manager.value("username", ""));
    ASSERT_EQ("kelmon", device.value("username", ""));
    ASSERT_TRUE(run.broker.start());
    const int port = run.broker.port();

    Sub asManager(port, "as-manager", "#", {}, login(manager));
    Sub asDevice(port, "as-device", "#", {}, login(device));
    // Both subscriptions stand once an application's data reaches them.
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(0, pub(run.broker.devicePort(), "app/sensor", "1", {}, {}, "app"));
        return waitFor([&] { return asManager.has("app/sensor") && asDevice.has("app/sensor"); }, 1s);
    }));
    // A document of the agent's, then a command of the device user's, then a
    // mark both may read: once the mark came, anything the tree gave came too.
    EXPECT_EQ(0, pub(port, Base + "status", R"({"by":"manager"})", {}, login(manager), "as-manager-pub"));
    ASSERT_TRUE(asManager.waitFor(Base + "status")) << asManager.text();
    EXPECT_EQ(0, pub(port, Base + "config/set/request/d1", "{}", {}, login(device), "as-device-pub"));
    EXPECT_EQ(0, pub(run.broker.devicePort(), "app/sensor/mark", "done", {}, {}, "mark"));
    ASSERT_TRUE(asManager.waitFor("app/sensor/mark")) << asManager.text();
    ASSERT_TRUE(asDevice.waitFor("app/sensor/mark")) << asDevice.text();
    EXPECT_FALSE(asManager.has(Base + "config/set/request/d1")) << asManager.text();
    EXPECT_EQ(std::string::npos, asDevice.text().find(Base)) << asDevice.text();
}

// The password file and the access list are never open to others while
// they hold what broker.sh writes, under the loosest umask and where an
// earlier start left them readable by all. Two observers: broker.sh's own
// Python looks at them at every step it takes (see
// fixtures/broker-watch/sitecustomize.py), and mosquitto_passwd, which
// hashes the passwords in place, records their modes as it finds them.
// Nothing broker.sh writes ends up readable by others, and the plain copy
// that mosquitto_passwd keeps meanwhile goes nowhere an earlier start left.
TEST(AgentBroker, PasswordFileAndAccessListAreNeverOpenToOthers)
{
    ::chmod(tempDir().c_str(), 0711);
    const int port = freeTcpPort();
    const std::string here = "localhost:" + std::to_string(port);
    const std::string tools = tempPath("tools");
    const std::string record = tempPath("modes.txt");
    const std::string leaks = tempPath("leaks.txt");
    writeTool(tools, "mosquitto_passwd",
              "#!/bin/sh\n"
              "for file in \"$@\"; do :; done\n"
              "stat -c '%a %n' \"$file\" \"$(dirname \"$file\")/mosquitto.acl\" >> \"$BROKER_MODES\"\n"
              "exec /usr/bin/mosquitto_passwd \"$@\"\n");
    writeTool(tools + "/python", "sitecustomize.py", readFixture("broker-watch/sitecustomize.py"));
    for (bool leftovers : {false, true}) {
        SCOPED_TRACE(leftovers ? "left readable by all" : "made afresh");
        const std::string dir = tempPath(leftovers ? "leftovers" : "afresh");
        ASSERT_TRUE(Utils::makePath(dir));
        writeFile(dir + "/kelmon.conf", json{{"mqtt", {{"url", here}}}, {"device", {{"url", here}}}}.dump(4));
        ASSERT_EQ(0, ::chmod((dir + "/kelmon.conf").c_str(), 0600));
        const std::string stolen = dir + "-stolen";
        if (leftovers) {
            for (const char* file : {"mosquitto.passwd", "mosquitto.acl"}) {
                writeFile(dir + "/" + file, "old\n");
                ASSERT_EQ(0, ::chmod((dir + "/" + file).c_str(), 0644));
            }
            // mosquitto_passwd's plain copy, once left as a link to a file
            // of another user's.
            writeFile(stolen, "");
            ASSERT_EQ(0, ::chown(stolen.c_str(), 65534, 65534));
            ASSERT_EQ(0, ::symlink(stolen.c_str(), (dir + "/mosquitto.passwd.tmp").c_str()));
        }
        ::unlink(record.c_str());
        ::unlink(leaks.c_str());

        std::string said;
        const std::string setting = "umask 000; PATH=" + Utils::shellQuote(tools) + ":\"$PATH\" PYTHONPATH=" +
                                    Utils::shellQuote(tools + "/python") + " BROKER_WATCH=" +
                                    Utils::shellQuote(dir) + " BROKER_LEAKS=" + Utils::shellQuote(leaks) +
                                    " BROKER_MODES=" + Utils::shellQuote(record);
        ASSERT_EQ(0, runBrokerScript(dir, port, said, setting)) << said;
        EXPECT_EQ("", readFile(leaks));
        if (leftovers) {
            EXPECT_EQ("", readFile(stolen));
        }
        const auto modes = recordedModes(record);
        ASSERT_EQ(2u, modes.size()) << readFile(record);
        for (const auto& mode : modes)
            EXPECT_EQ("600", mode.first) << mode.second;
        EXPECT_EQ(0u, modeOf(dir + "/kelmon.conf") & 077);
        // The broker's own account may read these three through their group.
        for (const char* file : {"mosquitto.conf", "mosquitto.passwd", "mosquitto.acl"})
            expectBrokersFile(dir + "/" + file);
    }
}

// run.sh on a fresh run folder, started with the common umask 022:
// kelmon.conf and profile.json hold secrets (the brokers' passwords, the
// provisioning secret), so each is its owner's alone as its first bytes are
// written, not only once the script closes older files afterwards. The
// package set-up, the build and the agent are stand-ins, and the script runs
// in a network of its own, where the broker it starts on port 1883 is
// nobody else's.
TEST(AgentRunScript, FilesWithSecretsAreTheOwnersFromTheirFirstByte)
{
    const std::string tools = tempPath("tools");
    const std::string record = tempPath("modes.txt");
    const std::string started = tempPath("started.txt");
    // The new files are written through cat, which records the mode of the
    // file its output goes to before it writes a byte.
    writeTool(tools, "cat",
              "#!/bin/sh\n"
              "out=$(readlink /proc/$$/fd/1)\n"
              "if [ -f \"$out\" ]; then stat -c '%a %n' \"$out\" >> \"$RUN_MODES\"; fi\n"
              "exec /bin/cat \"$@\"\n");
    writeTool(tools, "cmake", "#!/bin/sh\nexit 0\n");
    // setup.sh installs packages; every other script runs.
    writeTool(tools, "bash",
              "#!/bin/sh\n"
              "if [ \"${1:-}\" = scripts/setup.sh ]; then exit 0; fi\n"
              "exec /bin/bash \"$@\"\n");
    const std::string build = tempPath("build");
    writeTool(build, "kelmon", "#!/bin/sh\necho \"$@\" > \"$RUN_STARTED\"\n");
    const std::string run = tempPath("run");
    // A run folder the broker's own account can reach.
    ::chmod(tempDir().c_str(), 0711);
    int status = 0;
    const std::string said = runCommand(
        "umask 022; KELMON_RUN_DIR=" + Utils::shellQuote(run) + " KELMON_BUILD=" + Utils::shellQuote(build) +
            " RUN_MODES=" + Utils::shellQuote(record) + " RUN_STARTED=" + Utils::shellQuote(started) +
            " PATH=" + Utils::shellQuote(tools) + ":\"$PATH\" timeout 120 unshare --net /usr/bin/python3 -c " +
            Utils::shellQuote(LoopbackUp) + " /bin/bash " +
            Utils::shellQuote(std::string(KELMON_SCRIPTS_DIR) + "/run.sh") + " 2>&1",
        status);
    ASSERT_EQ(0, status) << said;
    EXPECT_EQ("-e\n", readFile(started)) << said;

    const std::vector<std::pair<std::string, std::string>> written = {{"600", run + "/kelmon.conf"},
                                                                      {"600", run + "/profile.json"}};
    EXPECT_EQ(written, recordedModes(record)) << said;
    EXPECT_EQ(std::string::npos, said.find("Closed ")) << said;
    for (const char* file : {"kelmon.conf", "profile.json"})
        EXPECT_EQ(0u, modeOf(run + "/" + file) & 077) << file;
    for (const char* file : {"mosquitto.conf", "mosquitto.passwd", "mosquitto.acl"})
        expectBrokersFile(run + "/" + file);
}

// Where the agent logs in, only root may listen: run.sh points the agent's
// management and device links, in a new kelmon.conf or one an older run.sh
// wrote, at a port below 1024 that the broker it started holds, as the
// broker's own account. A user who holds the device port first gets no agent,
// and when the broker ends under the agent, the agent ends too rather than
// log in wherever the port is served next. A server on a local port any user
// could serve is said at the start.
TEST(AgentRunScript, TheAgentLogsInOnlyAtTheBrokerItStarted)
{
    const std::string older = "0123456789abcdef0123456789abcdef";
    struct Case
    {
        const char* name;
        bool olderConf;
        bool portTaken;
    };
    const std::vector<Case> cases = {
        {"new configuration", false, false},
        {"configuration of an older run.sh", true, false},
        {"device port taken first", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnNetwork network;
        ASSERT_TRUE(network.ready());
        RunScript script(network, std::string("logs-in-") + std::to_string(&c - cases.data()));
        if (c.olderConf) {
            ASSERT_TRUE(Utils::makePath(script.run()));
            const json link = {{"url", "localhost:1883"}, {"username", "kelmon"}, {"password", older}};
            json mqtt = link;
            mqtt["base"] = "vorn/device";
            writeFile(script.run() + "/kelmon.conf",
                      json{{"mqtt", mqtt}, {"device", link}, {"thingsboard", {{"url", "localhost:1884"}}}}.dump(4));
            ASSERT_EQ(0, ::chmod((script.run() + "/kelmon.conf").c_str(), 0600));
        }
        ChildProcess squatter;
        const std::string squatterLog = tempPath(std::string("squatter-") + std::to_string(&c - cases.data()));
        if (c.portTaken) {
            std::vector<std::string> argv = network.enter();
            argv.insert(argv.end(), AsNobody.begin(), AsNobody.end());
            argv.insert(argv.end(), {"/usr/bin/python3", "-c",
                                     "import socket, sys, time\n"
                                     "s = socket.socket()\n"
                                     "s.bind(('127.0.0.1', 1883))\n"
                                     "s.listen()\n"
                                     "print('listening', flush=True)\n"
                                     "time.sleep(600)\n"});
            ASSERT_TRUE(squatter.start(argv, squatterLog));
            ASSERT_TRUE(waitFor([&] { return readFile(squatterLog).find("listening") != std::string::npos; }));
        }

        ASSERT_TRUE(script.start());
        if (c.portTaken) {
            ASSERT_TRUE(script.ended()) << script.log();
            EXPECT_TRUE(script.agents().empty()) << script.log();
            EXPECT_EQ(std::string::npos, script.log().find("Started mosquitto")) << script.log();
            continue;
        }
        ASSERT_TRUE(script.agentStarted()) << script.log();
        // The default server is a local port too, which run.sh cannot hold.
        EXPECT_NE(std::string::npos, script.log().find("localhost:1884 is a local port any user could serve"))
            << script.log();
        const json conf = readJson(script.run() + "/kelmon.conf");
        for (const char* section : {"mqtt", "device"}) {
            const int port = portOf(conf[section]["url"]);
            EXPECT_TRUE(port > 0 && port < 1024) << section << ": " << conf[section]["url"];
            if (c.olderConf) {
                EXPECT_EQ(older, conf[section].value("password", "")) << section;
            }
            int status = 0;
            const std::string listener =
                runCommand(network.enterCommand() + "ss -Hltnp 'sport = :" + std::to_string(port) + "'", status);
            EXPECT_NE(std::string::npos, listener.find("pid=" + std::to_string(script.broker()) + ","))
                << section << ": " << listener << script.log();
        }
        // The broker holds no root where its own account can serve.
        if (::getpwnam("mosquitto") != nullptr) {
            struct stat st{};
            ASSERT_EQ(0, ::stat(("/proc/" + std::to_string(script.broker())).c_str(), &st));
            EXPECT_EQ(::getpwnam("mosquitto")->pw_uid, st.st_uid);
        }

        const pid_t agent = script.agents().front();
        ASSERT_EQ(0, ::kill(script.broker(), SIGKILL));
        ASSERT_TRUE(script.ended()) << script.log();
        EXPECT_FALSE(alive(agent)) << script.log();
    }
}

// TERM, HUP and INT, as a service manager or a user sends them to run.sh,
// end the agent and then its broker; nothing is left running. While an
// agent runs from the run folder, a second run.sh starts none beside it.
TEST(AgentRunScript, SignalsEndTheAgentAndItsBrokerAndOneAgentRunsAtATime)
{
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        OwnNetwork network;
        ASSERT_TRUE(network.ready());
        RunScript script(network, "signal-" + std::to_string(signal));
        ASSERT_TRUE(script.start());
        ASSERT_TRUE(script.agentStarted()) << script.log();
        const pid_t agent = script.agents().front();
        const pid_t broker = script.broker();
        ASSERT_TRUE(alive(broker)) << script.log();

        int status = 0;
        const std::string second = script.again(status);
        EXPECT_NE(0, status) << second;
        EXPECT_EQ(1u, script.agents().size()) << second;
        EXPECT_NE(std::string::npos, second.find("already runs from")) << second;

        ASSERT_EQ(0, ::kill(script.pid(), signal));
        ASSERT_TRUE(script.ended()) << script.log();
        EXPECT_FALSE(alive(agent)) << script.log();
        EXPECT_FALSE(alive(broker)) << script.log();
    }
}

// Under umask 000 every folder run.sh makes is 0755 and no file it or
// broker.sh writes is writable by others; a run folder left open to all is
// closed. A kelmon.conf or profile.json of another user is refused by both
// scripts, and broker.sh writes no password into it. What another user left
// in a run folder while it was open (a link where broker.sh writes, pointing
// at a file of root's; a storage folder of theirs) is refused too, and root
// writes nothing through it.
TEST(AgentRunScript, FoldersAndFilesAreClosedWhateverTheUmask)
{
    enum Plant { Nothing, OpenFolder, ForeignConf, ForeignProfile, LeftLink, LeftFolder };
    const std::vector<std::pair<const char*, Plant>> cases = {
        {"fresh folders", Nothing},
        {"run folder open to all", OpenFolder},
        {"kelmon.conf of another user", ForeignConf},
        {"profile.json of another user", ForeignProfile},
        {"a link another user left in the open run folder", LeftLink},
        {"a storage folder another user left in the open run folder", LeftFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        OwnNetwork network;
        ASSERT_TRUE(network.ready());
        RunScript script(network, std::string("umask-") + std::to_string(&c - cases.data()));
        const std::string top = script.run();
        script.setRun(top + "/deeper/run");
        const std::string run = script.run();
        const std::vector<std::string> folders = {top, top + "/deeper", run};
        std::string planted;
        if (c.second != Nothing) {
            ASSERT_TRUE(Utils::makePath(run));
            for (const std::string& folder : folders)
                ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
            ASSERT_EQ(0, ::chmod(run.c_str(), c.second == OpenFolder || c.second >= LeftLink ? 0777 : 0755));
        }
        // A file of root's that the link left behind points at.
        const std::string rootsFile = script.dir() + "/roots-file";
        writeFile(rootsFile, "root's own\n");
        ASSERT_EQ(0, ::chmod(rootsFile.c_str(), 0600));
        if (c.second == LeftLink) {
            planted = run + "/mosquitto.conf.new";
            ASSERT_EQ(0, ::symlink(rootsFile.c_str(), planted.c_str()));
            ASSERT_EQ(0, ::lchown(planted.c_str(), 65534, 65534));
        }
        if (c.second == LeftFolder) {
            planted = run + "/storage";
            ASSERT_EQ(0, ::mkdir(planted.c_str(), 0777));
            ASSERT_EQ(0, ::chmod(planted.c_str(), 0777));
            ASSERT_EQ(0, ::chown(planted.c_str(), 65534, 65534));
        }
        if (c.second == ForeignConf || c.second == ForeignProfile) {
            const int port = freeTcpPort();
            const json link = {{"url", "localhost:" + std::to_string(port)}};
            writeFile(run + "/kelmon.conf",
                      json{{"mqtt", link}, {"device", link}, {"thingsboard", {{"url", "tb.example:1883"}}}}.dump(4));
            writeFile(run + "/profile.json", json{{"data", json::array({{"telemetry", "t", "app/t", "t"}})}}.dump(4));
            planted = run + (c.second == ForeignConf ? "/kelmon.conf" : "/profile.json");
            ASSERT_EQ(0, ::chown(planted.c_str(), 65534, 65534));
            const std::string before = readFile(run + "/kelmon.conf");
            std::string said;
            EXPECT_NE(0, runBrokerScript(run, port, said)) << said;
            EXPECT_EQ(before, readFile(run + "/kelmon.conf"));
        }

        ASSERT_TRUE(script.start("000"));
        if (!planted.empty()) {
            ASSERT_TRUE(script.ended()) << script.log();
            EXPECT_TRUE(script.agents().empty()) << script.log();
            EXPECT_NE(std::string::npos, script.log().find(planted)) << script.log();
            EXPECT_EQ("root's own\n", readFile(rootsFile));
            EXPECT_EQ(0600u, modeOf(rootsFile));
            continue;
        }
        ASSERT_TRUE(script.agentStarted()) << script.log();
        for (const std::string& folder : folders)
            EXPECT_EQ(0755u, modeOf(folder)) << folder;
        for (const std::string& name : listFolder(run)) {
            const std::string path = run + "/" + name;
            struct stat st{};
            ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << path;
            if (!S_ISLNK(st.st_mode)) {
                EXPECT_EQ(0u, st.st_mode & 022) << path;
            }
        }
        for (const char* file : {"kelmon.conf", "profile.json"})
            EXPECT_EQ(0600u, modeOf(run + "/" + file)) << file;
        for (const char* file : {"mosquitto.conf", "mosquitto.passwd", "mosquitto.acl"})
            expectBrokersFile(run + "/" + file);
    }
}

// Each listener takes its own logins: the login port refuses an anonymous
// client (a management link without credentials is refused rather than let
// in with nothing to read), and on the device port a name is checked against
// its password as on the login port, so nobody becomes the management user
// there by naming it. The agent's last will still reaches management.
TEST(AgentBroker, TheLoginPortTakesNoAnonymousClient)
{
    RunFolder run;
    ASSERT_TRUE(run.broker.prepare());
    const json manager = run.conf()["mqtt"];
    ASSERT_TRUE(run.broker.start());
    const int port = run.broker.port();
    const int devicePort = run.broker.devicePort();
    Sub trusted(port, "trusted", "#", {}, login(manager));
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(0, pub(devicePort, "app/sensor", "1", AsNobody, {}, "app"));
        return waitFor([&] { return trusted.has("app/sensor"); }, 1s);
    })) << trusted.text();

    const std::vector<std::string> wrong = {"-u", manager.value("username", ""), "-P", "not-the-password"};
    struct Case
    {
        const char* name;
        int port;
        std::vector<std::string> credentials;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"anonymous on the login port", port, {}, false},
        {"the manager's name without its password on the login port", port, wrong, false},
        {"the manager's name without its password on the device port", devicePort, wrong, false},
        {"the manager on the login port", port, login(manager), true},
        {"anonymous on the device port", devicePort, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "case-" + std::to_string(&c - cases.data());
        EXPECT_EQ(c.admitted, pub(c.port, Base + "status/" + id, "x", AsNobody, c.credentials, id) == 0);
    }
    // A management client with a last will, as the agent has, standing once
    // a message reached it, then gone without a word: its will comes.
    std::vector<std::string> will = login(manager);
    will.insert(will.end(), {"--will-topic", Base + "status", "--will-payload", R"({"service":false})"});
    Sub willing(port, "willing", "willing/ready", {}, will);
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(0, pub(port, "willing/ready", "1", {}, login(manager), "ready"));
        return waitFor([&] { return willing.has("willing/ready"); }, 1s);
    })) << willing.text();
    ASSERT_EQ(0, ::kill(willing.pid(), SIGKILL));
    ASSERT_TRUE(trusted.waitFor(Base + "status")) << trusted.text();
    const std::string text = trusted.text();
    EXPECT_NE(std::string::npos, text.find(Base + R"(status {"service":false})")) << text;
    for (const Case& c : cases) {
        const std::string id = "case-" + std::to_string(&c - cases.data());
        EXPECT_EQ(c.admitted && c.port == port && !c.credentials.empty(), trusted.has(Base + "status/" + id))
            << c.name << "\n"
            << text;
    }
}

// A profile row whose topic is all variables gives anonymous users every
// topic of two levels and below, the management tree's among them: the rule
// that closes the tree still keeps an anonymous command from the device port
// from the agent's user, and the documents there from them.
TEST(AgentBroker, AWideDeviceRowLeavesTheManagementTreeClosed)
{
    RunFolder run;
    writeFile(run.agent.path("profile.json"),
              json{{"name", "p"}, {"data", {{"telemetry", "t", "$site/$dev", "t"}}}}.dump(4));
    ASSERT_TRUE(run.broker.prepare());
    const json manager = run.conf()["mqtt"];
    ASSERT_TRUE(run.broker.start());
    const int port = run.broker.port();
    const int devicePort = run.broker.devicePort();
    Sub agentsUser(port, "agents-user", "#", {}, login(manager));
    Sub nobody(devicePort, "nobody", "#", AsNobody);
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(0, pub(devicePort, "site/dev", "1", AsNobody, {}, "app"));
        return waitFor([&] { return agentsUser.has("site/dev") && nobody.has("site/dev"); }, 1s);
    })) << agentsUser.text() << nobody.text();

    EXPECT_EQ(0, pub(port, Base + "status", R"({"service":true})", {}, login(manager), "document"));
    pub(devicePort, Base + "config/set/request/evil", R"({"update":{"ftpUrl":"ftp://127.0.0.1:9/x"}})", AsNobody,
        {}, "evil");
    EXPECT_EQ(0, pub(devicePort, "site/mark", "done", AsNobody, {}, "mark"));
    ASSERT_TRUE(agentsUser.waitFor("site/mark")) << agentsUser.text();
    ASSERT_TRUE(nobody.waitFor("site/mark")) << nobody.text();
    EXPECT_TRUE(agentsUser.has(Base + "status")) << agentsUser.text();
    EXPECT_FALSE(agentsUser.has(Base + "config/set/request/evil")) << agentsUser.text();
    EXPECT_EQ(std::string::npos, nobody.text().find(Base)) << nobody.text();
}

// Rows of the profile (from profile/set or the server) that the access list
// could not hold as they are written are skipped with a warning, and the
// broker starts with the rest: one filter with "#" inside a level would make
// mosquitto refuse the whole file, and the agent would never start again.
TEST(AgentBroker, OddProfileRowsAreSkippedAndTheBrokerStarts)
{
    RunFolder run;
    const std::vector<std::string> odd = {"sensors/x#", " app/lead", "app/trail ", "app/a+b", "app/#/mid",
                                          "app/c1\u0085", "app/del\x7f", "app/tab\t"};
    json rows = json::array({{"telemetry", "good", "good/one", "v"}});
    for (const std::string& topic : odd)
        rows.push_back({"telemetry", "t", topic, "v"});
    rows.push_back({"telemetry", "dev", "good/$dev", "v"});
    writeFile(run.agent.path("profile.json"), json{{"name", "p"}, {"data", rows}}.dump(4));
    std::string said;
    ASSERT_EQ(0, runBrokerScript(run.agent.dir(), run.broker.port(), said, "", run.broker.devicePort())) << said;
    std::size_t warnings = 0;
    for (std::size_t at = said.find("WARNING: skipped"); at != std::string::npos;
         at = said.find("WARNING: skipped", at + 1))
        ++warnings;
    EXPECT_EQ(odd.size(), warnings) << said;
    const std::string acl = readFile(run.agent.path("mosquitto.acl"));
    EXPECT_NE(std::string::npos, acl.find("topic readwrite good/one/#\n")) << acl;
    EXPECT_NE(std::string::npos, acl.find("topic readwrite good/+/#\n")) << acl;

    ASSERT_TRUE(run.broker.start());
    const int devicePort = run.broker.devicePort();
    Sub nobody(devicePort, "nobody", "#", AsNobody);
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(0, pub(devicePort, "good/one", "1", AsNobody, {}, "app"));
        return waitFor([&] { return nobody.has("good/one"); }, 1s);
    })) << nobody.text();
    // What a skipped row would have opened stays closed.
    pub(devicePort, "app/lead/x", "1", AsNobody, {}, "lead");
    EXPECT_EQ(0, pub(devicePort, "good/dev", "mark", AsNobody, {}, "mark"));
    ASSERT_TRUE(nobody.waitFor("good/dev")) << nobody.text();
    EXPECT_FALSE(nobody.has("app/lead/x")) << nobody.text();
}

// Any local user may publish on the device port and subscribe there without
// reading: a message above 1 MiB goes nowhere, and the broker holds a bounded
// number of messages for a client that does not read, not a thousand.
TEST(AgentBroker, TheDevicePortBoundsMessagesAndWhatItQueues)
{
    RunFolder run;
    ASSERT_TRUE(run.broker.prepare());
    ASSERT_TRUE(run.broker.start());
    const int devicePort = run.broker.devicePort();
    const std::string size = tempPath("sizes.txt");
    ChildProcess sizes({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(devicePort), "-i", "sizes", "-t",
                        "app/#", "-F", "%t %l"},
                       size);
    // One line a message: 1 MiB fits, one byte more does not.
    const auto send = [&](const std::string& lengths) {
        int status = 0;
        runCommand("/usr/bin/python3 -c 'import sys\nfor n in sys.argv[1:]: sys.stdout.write(\"a\" * int(n) + \"\\n\")' " +
                       lengths + " | mosquitto_pub -h 127.0.0.1 -p " + std::to_string(devicePort) +
                       " -i lines -t app/sensor -l",
                   status);
        return status;
    };
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(0, send("1"));
        return waitFor([&] { return readFile(size).find("app/sensor 1\n") != std::string::npos; }, 1s);
    })) << readFile(size);
    ASSERT_EQ(0, send("1048577 1048576 2"));
    ASSERT_TRUE(waitFor([&] { return readFile(size).find("app/sensor 2\n") != std::string::npos; }))
        << readFile(size);
    EXPECT_NE(std::string::npos, readFile(size).find("app/sensor 1048576\n")) << readFile(size);
    EXPECT_EQ(std::string::npos, readFile(size).find("app/sensor 1048577\n")) << readFile(size);

    // A subscriber that never reads, and 200 MiB for it.
    const std::string stuckLog = tempPath("stuck.txt");
    ChildProcess stuck({"/usr/bin/python3", "-c",
                        "import socket, sys, time\n"
                        "s = socket.socket()\n"
                        "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
                        "s.connect(('127.0.0.1', int(sys.argv[1])))\n"
                        "body = b'\\x00\\x04MQTT\\x04\\x02\\x00\\x3c\\x00\\x05stuck'\n"
                        "s.sendall(bytes([0x10, len(body)]) + body)\n"
                        "s.recv(4)\n"
                        "body = b'\\x00\\x01\\x00\\x05app/#\\x00'\n"
                        "s.sendall(bytes([0x82, len(body)]) + body)\n"
                        "s.recv(5)\n"
                        "print('subscribed', flush=True)\n"
                        "time.sleep(600)\n",
                        std::to_string(devicePort)},
                       stuckLog);
    ASSERT_TRUE(waitFor([&] { return readFile(stuckLog).find("subscribed") != std::string::npos; }));
    std::string many;
    for (int i = 0; i < 200; ++i)
        many += "1048576 ";
    ASSERT_EQ(0, send(many));
    // A reader that keeps up may lose some of a flood too: once one mark
    // came after it, the broker has taken it all.
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(0, send("3"));
        return waitFor([&] { return readFile(size).find("app/sensor 3\n") != std::string::npos; }, 1s);
    }, 120s));
    const std::string status = readFile("/proc/" + std::to_string(run.broker.pid()) + "/status");
    const auto at = status.find("VmHWM:");
    ASSERT_NE(std::string::npos, at) << status;
    EXPECT_LT(std::atol(status.c_str() + at + 6), 150L * 1024) << "kB at the peak";
}

namespace {

// A plain listener on a port of the network, as a user, on an address of
// its loopback; started once it listens.
class Squatter
{
public:
    // As a service manager, it goes by the name systemd, as a user's
    // systemd does that listens for a socket unit of theirs.
    Squatter(const OwnNetwork& network, int port, bool asRoot, const std::string& name, bool asManager = false,
             const std::string& address = "127.0.0.1")
        : m_log(tempPath(name))
    {
        std::vector<std::string> argv = network.enter();
        if (!asRoot)
            argv.insert(argv.end(), AsNobody.begin(), AsNobody.end());
        argv.insert(argv.end(), {"/usr/bin/python3", "-c",
                                 "import ctypes, socket, sys, time\n"
                                 "s = socket.socket(socket.AF_INET6 if ':' in sys.argv[2] else socket.AF_INET)\n"
                                 "s.bind((sys.argv[2], int(sys.argv[1])))\n"
                                 "s.listen()\n"
                                 "if len(sys.argv) > 3:\n"
                                 "    ctypes.CDLL(None).prctl(15, sys.argv[3].encode(), 0, 0, 0)\n"
                                 "print('listening', flush=True)\n"
                                 "time.sleep(600)\n",
                                 std::to_string(port), address});
        if (asManager)
            argv.push_back("systemd");
        m_process.start(argv, m_log);
    }
    bool listening() const
    {
        return waitFor([&] { return readFile(m_log).find("listening") != std::string::npos; });
    }
    pid_t pid() const { return m_process.pid(); }

private:
    std::string m_log;
    ChildProcess m_process;
};

} // namespace

// The system's service manager as pid 1 of a namespace of its own, holding
// the port given first, with the command after it as its child.
const std::string AsSystemManager = "import ctypes, socket, subprocess, sys\n"
                                    "s = socket.socket()\n"
                                    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                    "s.listen()\n"
                                    "ctypes.CDLL(None).prctl(15, b'systemd', 0, 0, 0)\n"
                                    "sys.exit(subprocess.call(sys.argv[2:]))\n";

// A program that holds a port the broker needs, before run.sh starts: the
// error names the port, the program, its pid and user, and what to do. With
// both held (the login port by root, the device port by another user), no
// agent starts: it would log in to whichever listener is not its broker.
// Where a service manager listens for a socket unit, the unit is what to
// switch off: ending the manager is no answer, and pid 1 is the system.
TEST(AgentRunScript, APortHeldByAnotherProgramIsNamedWithWhatToDo)
{
    enum Holder { Program, UserManager, SystemManager };
    struct Case
    {
        const char* name;
        bool loginPort;
        bool devicePort;
        Holder deviceHolder = Program;
    };
    const std::vector<Case> cases = {
        {"device port held by another user", false, true},
        {"login port by root, device port by another user", true, true},
        {"device port held by a user's systemd for a socket unit", false, true, UserManager},
        {"device port held by the system's systemd for a socket unit", false, true, SystemManager},
    };
    // pid 1 of its own pid namespace needs a /proc of its own, which a root
    // that is no mount point (a chroot) cannot give.
    int probe = 0;
    runCommand("unshare --mount true 2>&1", probe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.deviceHolder == SystemManager && probe != 0) {
            std::printf("skipped \"%s\": no mount namespace here\n", c.name);
            continue;
        }
        const std::string tag = std::to_string(&c - cases.data());
        OwnNetwork network;
        ASSERT_TRUE(network.ready());
        std::vector<std::unique_ptr<Squatter>> squatters;
        // Each squatter's port and what the error says of it.
        std::vector<std::pair<int, std::vector<std::string>>> held;
        if (c.loginPort) {
            squatters.push_back(std::make_unique<Squatter>(network, 883, true, "login-" + tag));
            const std::string pid = std::to_string(squatters.back()->pid());
            held.push_back({883, {"python3 (pid " + pid + ", user root)", "end it (kill " + pid + ")"}});
        }
        if (c.devicePort && c.deviceHolder != SystemManager) {
            const bool manager = c.deviceHolder == UserManager;
            squatters.push_back(std::make_unique<Squatter>(network, 1883, false, "device-" + tag, manager));
            const std::string pid = std::to_string(squatters.back()->pid());
            held.push_back({1883, manager ? std::vector<std::string>{"systemd (pid " + pid +
                                                                         "), the service manager of user nobody",
                                                                     "\"systemctl --user disable --now <unit>\""}
                                          : std::vector<std::string>{"python3 (pid " + pid + ", user nobody)",
                                                                     "end it (kill " + pid + ")"}});
        }
        for (const auto& squatter : squatters)
            ASSERT_TRUE(squatter->listening());

        RunScript script(network, "held-" + tag);
        if (c.deviceHolder == SystemManager) {
            setFakeSubcommand("systemctl", "list-sockets",
                              "/run/dbus/system_bus_socket dbus.socket    dbus.service\n"
                              "127.0.0.1:11883             spare.socket   spare.service\n"
                              "127.0.0.1:1883              relay.socket   relay@.service\n");
            script.setLauncher({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "/usr/bin/python3", "-c",
                                AsSystemManager, "1883"});
            held.push_back({1883, {"systemd (pid 1), for its socket unit relay.socket",
                                   "\"systemctl disable --now relay.socket\""}});
        }
        ASSERT_TRUE(script.start());
        ASSERT_TRUE(script.ended()) << script.log();
        const std::string log = script.log();
        EXPECT_TRUE(script.agents().empty()) << log;
        EXPECT_EQ(std::string::npos, log.find("Started mosquitto")) << log;
        for (const auto& port : held) {
            EXPECT_NE(std::string::npos, log.find("ERROR: port " + std::to_string(port.first) + " ")) << log;
            for (const std::string& said : port.second)
                EXPECT_NE(std::string::npos, log.find(said)) << said << "\n" << log;
        }
        if (c.deviceHolder != Program) {
            EXPECT_EQ(std::string::npos, log.find("(kill ")) << log;
        }
        EXPECT_NE(std::string::npos, log.find("Then start run.sh again.")) << log;
    }
}

// "localhost" names ::1 first where the loopback has it, and any user may
// listen on ::1 at a port above 1023: the broker holds the device port there
// too, so that an application connecting by that name reaches it and nobody
// else. One who listened there first is named, and no agent starts.
TEST(AgentRunScript, TheDevicePortIsTheBrokersOnEveryLoopbackAddress)
{
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "held on ::1 before the start" : "tried on ::1 after the start");
        OwnNetwork network;
        ASSERT_TRUE(network.ready());
        int status = 0;
        const std::string addresses = runCommand(network.enterCommand() + "cat /proc/net/if_inet6", status);
        if (addresses.find("00000000000000000000000000000001 ") == std::string::npos)
            GTEST_SKIP() << "the loopback of a new network has no ::1 here";
        RunScript script(network, before ? "v6-before" : "v6-after");
        std::unique_ptr<Squatter> squatter;
        if (before) {
            squatter = std::make_unique<Squatter>(network, 1883, false, "v6-squatter", false, "::1");
            ASSERT_TRUE(squatter->listening());
        }
        ASSERT_TRUE(script.start());
        if (before) {
            ASSERT_TRUE(script.ended()) << script.log();
            EXPECT_TRUE(script.agents().empty()) << script.log();
            const std::string pid = std::to_string(squatter->pid());
            EXPECT_NE(std::string::npos, script.log().find("ERROR: port 1883 ")) << script.log();
            EXPECT_NE(std::string::npos, script.log().find("python3 (pid " + pid + ", user nobody)")) << script.log();
            continue;
        }
        ASSERT_TRUE(script.agentStarted()) << script.log();
        const std::string said = runCommand(network.enterCommand() + Utils::shellQuote(AsNobody[0]) +
                                                " --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c " +
                                                Utils::shellQuote("import socket\n"
                                                                  "s = socket.socket(socket.AF_INET6)\n"
                                                                  "s.bind(('::1', 1883))\n") +
                                                " 2>&1",
                                            status);
        EXPECT_NE(0, status) << said;
        EXPECT_NE(std::string::npos, said.find("Address already in use")) << said;
        const std::string listener = runCommand(network.enterCommand() + "ss -Hltnp 'sport = :1883'", status);
        EXPECT_NE(std::string::npos, listener.find("[::1]:1883")) << listener;
        EXPECT_EQ(std::string::npos, listener.find("python3")) << listener;
    }
}

// flock takes a lock through any descriptor, one opened for reading too: no
// other user may open run.lock, or holding it would keep every agent from
// starting. A lock an older run.sh left open to all is replaced when nobody
// holds it, and refused, with what to do, when somebody does.
TEST(AgentRunScript, OnlyTheOwnerOpensTheRunLock)
{
    enum Left { Nothing, OpenLock, OpenLockHeld };
    const std::vector<std::pair<const char*, Left>> cases = {
        {"no lock yet", Nothing},
        {"a lock open to all", OpenLock},
        {"a lock open to all, held by another user", OpenLockHeld},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string tag = std::to_string(&c - cases.data());
        OwnNetwork network;
        ASSERT_TRUE(network.ready());
        RunScript script(network, "lock-" + tag);
        const std::string lock = script.run() + "/run.lock";
        ChildProcess holder;
        if (c.second != Nothing) {
            ASSERT_TRUE(Utils::makePath(script.run()));
            writeFile(lock, "");
            ASSERT_EQ(0, ::chmod(lock.c_str(), 0644));
        }
        if (c.second == OpenLockHeld) {
            std::vector<std::string> argv = AsNobody;
            // One process, which the test ends by its pid.
            argv.insert(argv.end(), {"/usr/bin/python3", "-c",
                                     "import fcntl, sys, time\n"
                                     "f = open(sys.argv[1])\n"
                                     "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                     "time.sleep(600)\n",
                                     lock});
            ASSERT_TRUE(holder.start(argv));
            int status = 0;
            ASSERT_TRUE(waitFor([&] {
                runCommand("flock -n " + Utils::shellQuote(lock) + " true", status);
                return status != 0;
            }));
        }
        ASSERT_TRUE(script.start());
        if (c.second == OpenLockHeld) {
            ASSERT_TRUE(script.ended()) << script.log();
            EXPECT_TRUE(script.agents().empty()) << script.log();
            EXPECT_NE(std::string::npos, script.log().find("another user holds it: delete it")) << script.log();
            continue;
        }
        ASSERT_TRUE(script.agentStarted()) << script.log();
        EXPECT_EQ(0600u, modeOf(lock));
        int status = 0;
        const std::string said =
            runCommand(Utils::shellQuote(AsNobody[0]) + " --reuid=65534 --regid=65534 --clear-groups flock -n " +
                           Utils::shellQuote(lock) + " true 2>&1",
                       status);
        EXPECT_NE(0, status) << said;
    }
}

// root runs the kelmon it finds in the run folder: a folder above it that
// another user owns, or may write without the sticky bit, lets that user
// swap the run folder for one of theirs after run.sh looked at it.
TEST(AgentRunScript, ARunFolderAnotherUserCouldSwapIsRefused)
{
    struct Case
    {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"under a folder of another user", 65534, 0755, true},
        {"under a folder open to all", 0, 0777, true},
        {"under a sticky folder open to all, as /tmp", 0, 01777, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(&c - cases.data());
        OwnNetwork network;
        ASSERT_TRUE(network.ready());
        RunScript script(network, "swap-" + tag);
        const std::string parent = script.dir() + "/parent";
        ASSERT_TRUE(Utils::makePath(parent));
        ASSERT_EQ(0, ::chown(parent.c_str(), c.owner, c.owner));
        ASSERT_EQ(0, ::chmod(parent.c_str(), c.mode));
        script.setRun(parent + "/run");
        ASSERT_TRUE(script.start());
        if (!c.refused) {
            EXPECT_TRUE(script.agentStarted()) << script.log();
            continue;
        }
        ASSERT_TRUE(script.ended()) << script.log();
        EXPECT_TRUE(script.agents().empty()) << script.log();
        EXPECT_NE(std::string::npos, script.log().find("ERROR: " + parent + ", above the run folder")) << script.log();
    }
}

// root builds in the build folder and runs the kelmon there through the run
// folder's link: a build folder another user owns, or one under a folder
// others may write without the sticky bit, lets that user replace it.
TEST(AgentRunScript, ABuildFolderAnotherUserCouldChangeIsRefused)
{
    struct Case
    {
        const char* name;
        uid_t owner;     // of the build folder
        mode_t parentMode;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a build folder of another user", 65534, 0755, true},
        {"under a folder open to all", 0, 0777, true},
        {"root's, under a sticky folder open to all, as /tmp", 0, 01777, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(&c - cases.data());
        OwnNetwork network;
        ASSERT_TRUE(network.ready());
        RunScript script(network, "build-" + tag);
        const std::string parent = script.dir() + "/shared";
        const std::string build = parent + "/build";
        writeTool(build, "kelmon", readFile(script.dir() + "/build/kelmon"));
        ASSERT_EQ(0, ::chmod(parent.c_str(), c.parentMode));
        ASSERT_EQ(0, ::chown(build.c_str(), c.owner, c.owner));
        script.setEnv("KELMON_BUILD=" + build);
        ASSERT_TRUE(script.start());
        if (!c.refused) {
            EXPECT_TRUE(script.agentStarted()) << script.log();
            continue;
        }
        ASSERT_TRUE(script.ended()) << script.log();
        EXPECT_TRUE(script.agents().empty()) << script.log();
        EXPECT_NE(std::string::npos, script.log().find("ERROR: the build folder " + build)) << script.log();
    }
}

// A stop is quiet and leaves nothing running: Ctrl-C at a terminal (INT to
// the whole foreground process group, which the broker must not get before
// the agent has ended), a TERM that comes while the agent is being started,
// and a kill of run.sh itself, which cannot end anything in turn.
TEST(AgentRunScript, EveryStopEndsTheAgentAndItsBrokerQuietly)
{
    enum Stop { CtrlC, TermAtAgentStart, KillOfRunSh };
    const std::vector<std::pair<const char*, Stop>> cases = {
        {"Ctrl-C", CtrlC},
        {"TERM while the agent starts", TermAtAgentStart},
        {"kill -9 of run.sh", KillOfRunSh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string tag = std::to_string(&c - cases.data());
        OwnNetwork network;
        ASSERT_TRUE(network.ready());
        RunScript script(network, "stop-" + tag);
        if (c.second == TermAtAgentStart)
            script.setEnv("AGENT_STOPS_RUN=1");
        ASSERT_TRUE(script.start("022", c.second != KillOfRunSh));
        ASSERT_TRUE(script.agentStarted()) << script.log();
        const pid_t agent = script.agents().front();
        ASSERT_TRUE(waitFor([&] { return script.broker() > 0; })) << script.log();
        const pid_t broker = script.broker();
        if (c.second == CtrlC) {
            ASSERT_EQ(0, ::kill(-script.pid(), SIGINT));
        }
        if (c.second == KillOfRunSh) {
            ASSERT_EQ(0, ::kill(script.pid(), SIGKILL));
        }
        ASSERT_TRUE(script.ended()) << script.log();
        EXPECT_TRUE(waitFor([&] { return !alive(agent) && !alive(broker); })) << script.log();
        if (c.second != KillOfRunSh) {
            EXPECT_EQ(0, script.status()) << script.log();
            EXPECT_EQ(std::string::npos, script.log().find("ERROR")) << script.log();
        }
    }
}

// The broker never runs as root, even where its own account cannot reach
// the run folder (a checkout under /root): its files then go to a folder of
// their own, which is gone once run.sh ends.
TEST(AgentRunScript, TheBrokerNeverRunsAsRoot)
{
    const struct passwd* account = ::getpwnam("mosquitto");
    ASSERT_NE(nullptr, account);
    OwnNetwork network;
    ASSERT_TRUE(network.ready());
    RunScript script(network, "private");
    const std::string closed = script.dir() + "/root-home";
    ASSERT_TRUE(Utils::makePath(closed));
    ASSERT_EQ(0, ::chmod(closed.c_str(), 0700));
    script.setRun(closed + "/run");
    const std::string scratch = script.dir() + "/tmp";
    ASSERT_TRUE(Utils::makePath(scratch));
    ASSERT_EQ(0, ::chmod(scratch.c_str(), 0755));
    script.setEnv("TMPDIR=" + scratch);
    ASSERT_TRUE(script.start());
    ASSERT_TRUE(script.agentStarted()) << script.log();
    ASSERT_TRUE(waitFor([&] { return script.broker() > 0; })) << script.log();
    struct stat st{};
    ASSERT_EQ(0, ::stat(("/proc/" + std::to_string(script.broker())).c_str(), &st));
    EXPECT_EQ(account->pw_uid, st.st_uid) << script.log();
    const std::vector<std::string> made = listFolder(scratch);
    ASSERT_EQ(1u, made.size()) << script.log();
    for (const char* file : {"mosquitto.conf", "mosquitto.passwd", "mosquitto.acl"})
        expectBrokersFile(scratch + "/" + made.front() + "/" + file);

    ASSERT_EQ(0, ::kill(script.pid(), SIGTERM));
    ASSERT_TRUE(script.ended()) << script.log();
    EXPECT_TRUE(listFolder(scratch).empty()) << script.log();
}

// Installing mosquitto enables and starts the system's own broker on
// localhost:1883, the port run.sh's broker needs for device applications.
// setup.sh switches it off, and says so, when it installed the package or
// the service runs as the package left it; one somebody configured (its
// file changed, or a file of theirs in conf.d) stays theirs. apt-get,
// dpkg-query and systemctl are fakes.
TEST(SetupScript, TheSystemBrokerIsSwitchedOffWhenItIsTheOneThePackageBrought)
{
    FakeTools tools({"apt-get"});
    tools.script("dpkg-query",
                 "case \"$1\" in\n"
                 "--show) shift 2\n"
                 "    for p in \"$@\"; do\n"
                 "        case \" $SETUP_MISSING \" in *\" $p \"*) ;; *) printf '%s\\tinstall ok installed\\n' \"$p\" ;; "
                 "esac\n"
                 "    done ;;\n"
                 "--status) printf 'Package: mosquitto\\nConffiles:\\n /etc/mosquitto/mosquitto.conf %s\\n' "
                 "\"$SETUP_STOCK_SUM\" ;;\n"
                 "esac\n");
    const std::string stock = "pid_file /run/mosquitto/mosquitto.pid\ninclude_dir /etc/mosquitto/conf.d\n";
    const std::string stockFile = tempPath("stock.conf");
    writeFile(stockFile, stock);
    int status = 0;
    const std::string sum =
        runCommand("md5sum < " + Utils::shellQuote(stockFile) + " | cut -d' ' -f1 | tr -d '\\n'", status);
    ASSERT_EQ(0, status);

    struct Case
    {
        const char* name;
        bool installedNow;
        const char* enabled;
        bool ownConfig;
        bool confD;
        bool switchedOff;
        const char* mode = "build";
    };
    const std::vector<Case> cases = {
        {"installed now", true, "enabled", false, false, true},
        {"installed now, over a configuration of an earlier install", true, "enabled", true, false, true},
        {"installed before, as the package left it", false, "enabled", false, false, true},
        {"installed before, its file changed", false, "enabled", true, false, false},
        {"installed before, a file in conf.d", false, "enabled", false, true, false},
        {"installed before, disabled", false, "disabled", false, false, false},
        {"installed now, left disabled", true, "disabled", false, false, false},
        // The tests need no port of the system's: test.sh changes no service.
        {"installed now for the tests", true, "enabled", false, false, false, "test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string etc = tempPath("etc-" + std::to_string(&c - cases.data()));
        ASSERT_TRUE(Utils::makePath(etc + "/mosquitto/conf.d"));
        writeFile(etc + "/mosquitto/mosquitto.conf", c.ownConfig ? stock + "listener 1883\n" : stock);
        writeFile(etc + "/mosquitto/conf.d/README", "Any files placed in this directory ...\n");
        if (c.confD)
            writeFile(etc + "/mosquitto/conf.d/local.conf", "listener 1883\n");
        setFakeSubcommand("systemctl", "is-enabled", std::string(c.enabled) + "\n",
                          std::string(c.enabled) == "enabled" ? 0 : 1);
        ::unlink(::getenv("KELMON_FAKE_LOG"));
        const std::string said = runCommand(
            "KELMON_SYSTEM_ETC=" + Utils::shellQuote(etc) + " SETUP_STOCK_SUM=" + sum +
                " SETUP_MISSING=" + (c.installedNow ? "mosquitto" : "none") + " bash " +
                Utils::shellQuote(std::string(KELMON_SCRIPTS_DIR) + "/setup.sh") + " " + c.mode + " 2>&1",
            status);
        EXPECT_EQ(0, status) << said;
        std::string commands;
        for (const std::string& line : fakeCommandLog())
            commands += line + "\n";
        EXPECT_EQ(c.installedNow, commands.find("apt-get install -y -qq --no-install-recommends mosquitto")
                                      != std::string::npos)
            << commands;
        EXPECT_EQ(c.switchedOff, commands.find("systemctl disable --now mosquitto.service\n") != std::string::npos)
            << commands;
        EXPECT_EQ(c.switchedOff, said.find("Disabled and stopped the system's mosquitto.service") != std::string::npos)
            << said;
    }
}

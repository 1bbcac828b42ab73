#pragma once

// The kelmon program run as a process by the agent tests: a run folder of
// its own, its log, a configuration with every path in the test's folder,
// and mosquitto_sub / mosquitto_pub on the management broker.
#include "Config.h"
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// The seams below reach only the test build of the program.
#ifndef KELMON_AGENT_SEAMS
#error "declare agent tests with kelmon_agent_test() in tests/CMakeLists.txt"
#endif

namespace agenttest {

using json = nlohmann::json;
using namespace testsupport;
using namespace std::chrono_literals;

// The binary in a run folder of the test's own, reached through a symlink, so
// that its configuration, storage folders and token land there.
class Agent
{
public:
    Agent() : m_dir(tempPath("run"))
    {
        ::mkdir(m_dir.c_str(), 0755);
        if (::symlink(KELMON_BIN, (m_dir + "/kelmon").c_str()) != 0)
            throw std::runtime_error("symlink failed");
    }

    const std::string& dir() const { return m_dir; }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    std::string logFile() const { return tempPath("agent.log"); }

    void writeConfig(const json& config) { writeFile(path("kelmon.conf"), config.dump(4)); }

    // The NTP settings file, read and written instead of the machine's:
    // Debian 12's until the test writes its own before the start.
    std::string timesyncdConf() const { return path("timesyncd.conf"); }

    // isolated: in a network namespace of its own, where no broker answers;
    // the defaults name port 1883 of the host, which a test must never reach.
    void start(const std::vector<std::string>& options = {"-e", "-vv"}, bool isolated = false)
    {
        if (!Utils::fileExists(timesyncdConf()))
            writeFile(timesyncdConf(), readFixture("timesyncd/debian12.conf"));
        std::vector<std::string> argv;
        if (isolated)
            argv = {"unshare", "--net"};
        argv.insert(argv.end(), {"env", "KELMON_TEST_TIMESYNCD_CONF=" + timesyncdConf()});
        argv.push_back(path("kelmon"));
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(m_process.start(argv, logFile()));
    }
    pid_t pid() const { return m_process.pid(); }
    void kill9()
    {
        ::kill(m_process.pid(), SIGKILL);
        waitFor([this] { return !m_process.running(); });
    }

    std::string log() const { return readFile(logFile()); }
    bool waitLog(const std::string& text, std::chrono::milliseconds timeout = 30s) const
    {
        return waitFor([&] { return log().find(text) != std::string::npos; }, timeout);
    }
    int count(const std::string& text) const
    {
        const std::string all = log();
        int n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    // Seconds since the log opened, of the first line holding text; -1 when none.
    double timeOf(const std::string& text) const
    {
        const std::vector<double> times = timesOf(text);
        return times.empty() ? -1 : times.front();
    }
    // The same for every line holding text, in order.
    std::vector<double> timesOf(const std::string& text) const
    {
        const std::string all = log();
        std::vector<double> times;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            const auto stamp = all.rfind("] [", at);
            const auto open = all.rfind('[', stamp == std::string::npos ? at : stamp);
            double seconds = -1;
            if (open != std::string::npos)
                std::sscanf(all.c_str() + open, "[%lf]", &seconds);
            times.push_back(seconds);
        }
        return times;
    }

private:
    std::string m_dir;
    ChildProcess m_process;
};

// A configuration with every path in the test's folder, the management and
// device brokers given, the server where asked, and no clock sources.
inline json configFor(const std::string& mgmtUrl, const std::string& deviceUrl, const std::string& tbUrl)
{
    json c = vorn::Config(tempPath("defaults.conf")).toJson();
    c["mqtt"]["url"] = mgmtUrl;
    c["device"]["url"] = deviceUrl;
    c["device"]["deviceUuid"] = "dev-1";
    c["thingsboard"]["url"] = tbUrl;
    c["update"]["staging"] = tempPath("stage");
    c["inspector"]["staging"] = tempPath("stage");
    return c;
}

// mosquitto_sub on everything under the base (or on filter), one "topic
// payload" line each.
class Subscriber
{
public:
    Subscriber(int port, const std::string& file, const std::string& filter = "vorn/device/#")
        : m_file(tempPath(file))
    {
        m_process.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", filter, "-v", "-i",
                         "sub-" + file},
                        m_file);
    }
    // How many messages came on topic.
    int count(const std::string& topic) const
    {
        int n = 0;
        for (const auto& m : messages())
            n += m.first == topic ? 1 : 0;
        return n;
    }
    std::vector<std::pair<std::string, std::string>> messages() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream in(readFile(m_file));
        std::string line;
        while (std::getline(in, line)) {
            const auto space = line.find(' ');
            if (space != std::string::npos)
                out.emplace_back(line.substr(0, space), line.substr(space + 1));
        }
        return out;
    }
    // The last payload on topic, as JSON; null when none came.
    json last(const std::string& topic) const
    {
        json found;
        for (const auto& m : messages())
            if (m.first == topic)
                found = json::parse(m.second, nullptr, false);
        return found;
    }
    bool waitFor(const std::vector<std::string>& topics, std::chrono::milliseconds timeout = 30s) const
    {
        return testsupport::waitFor(
            [&] {
                for (const auto& t : topics)
                    if (last(t).is_null())
                        return false;
                return true;
            },
            timeout);
    }

private:
    std::string m_file;
    ChildProcess m_process;
};

inline std::string runCommand(const std::string& command, int& status)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    status = pipe ? ::pclose(pipe) : -1;
    return out;
}

// One message published with mosquitto_pub; true when it went out.
inline bool publishTo(int port, const std::string& topic, const std::string& payload)
{
    int status = 0;
    runCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -t " + Utils::shellQuote(topic) +
                   " -m " + Utils::shellQuote(payload) + " 2>&1",
               status);
    return status == 0;
}

// The test process's umask, which the agents it starts take on, until the
// scope ends.
struct ScopedUmask
{
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    mode_t old;
};

// The management broker's topic prefix.
const std::string Base = "vorn/device/";

// Every management message sent before this one has been handled: the main
// thread handles them in order.
inline void drain(Subscriber& sub, int port, const std::string& id)
{
    ASSERT_TRUE(publishTo(port, Base + "info/get/request/" + id, "{}"));
    ASSERT_TRUE(sub.waitFor({Base + "info/get/response/" + id}));
}

} // namespace agenttest

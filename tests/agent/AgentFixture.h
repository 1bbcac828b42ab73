#pragma once

// The kelmon program run as a process from a run folder of the test's own,
// and a subscriber that records what it publishes.
#include "Config.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testsupport {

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

    void writeConfig(const nlohmann::json& config) { writeFile(path("kelmon.conf"), config.dump(4)); }

    // isolated: in a network namespace of its own, where no broker answers;
    // the defaults name port 1883 of the host, which a test must never reach.
    void start(const std::vector<std::string>& options = {"-e", "-vv"}, bool isolated = false)
    {
        std::vector<std::string> argv;
        if (isolated)
            argv = {"unshare", "--net"};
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
    bool waitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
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
        const std::string all = log();
        const auto at = all.find(text);
        if (at == std::string::npos)
            return -1;
        const auto open = all.rfind('[', all.rfind("] [", at) == std::string::npos ? at : all.rfind("] [", at));
        double seconds = -1;
        std::sscanf(all.c_str() + open, "[%lf]", &seconds);
        return seconds;
    }

private:
    std::string m_dir;
    ChildProcess m_process;
};

// A configuration with every path in the test's folder, the management and
// device brokers given, the server where asked, and no clock sources.
inline nlohmann::json configFor(const std::string& mgmtUrl, const std::string& deviceUrl,
                                const std::string& tbUrl)
{
    nlohmann::json c = vorn::Config(tempPath("defaults.conf")).toJson();
    c["mqtt"]["url"] = mgmtUrl;
    c["device"]["url"] = deviceUrl;
    c["device"]["deviceUuid"] = "dev-1";
    c["thingsboard"]["url"] = tbUrl;
    c["update"]["staging"] = tempPath("stage");
    c["inspector"]["staging"] = tempPath("stage");
    return c;
}

// mosquitto_sub on everything under the base (or on topic), one "topic
// payload" line each.
class Subscriber
{
public:
    Subscriber(int port, const std::string& file, const std::string& topic = "vorn/device/#")
        : m_file(tempPath(file))
    {
        m_process.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic,
                         "-v", "-i", "sub-" + file},
                        m_file);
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
    nlohmann::json last(const std::string& topic) const
    {
        nlohmann::json found;
        for (const auto& m : messages())
            if (m.first == topic)
                found = nlohmann::json::parse(m.second, nullptr, false);
        return found;
    }
    bool waitFor(const std::vector<std::string>& topics,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15)) const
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

} // namespace testsupport

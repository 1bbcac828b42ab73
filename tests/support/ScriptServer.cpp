#include "ScriptServer.h"

#include <atomic>
#include <stdexcept>
#include <sys/stat.h>

namespace testsupport {

namespace {

// Tells several servers of one test apart.
std::atomic<int> g_serverCount{0};

} // namespace

ScriptServer::ScriptServer(const std::string& script, const std::string& name,
                           const std::vector<std::string>& extraArgs)
{
    std::string base = tempPath(name + "-" + std::to_string(++g_serverCount));
    m_root = base + "-root";
    m_logFile = base + ".log";
    std::string portFile = base + ".port";
    if (::mkdir(m_root.c_str(), 0755) != 0)
        throw std::runtime_error("cannot create " + m_root);

    // -B: no byte-code files written into the source tree.
    std::vector<std::string> argv = {"/usr/bin/python3", "-B", fixturesDir() + "/" + script,
                                     "--root", m_root, "--port", "0", "--port-file", portFile};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    if (!m_process.start(argv, m_logFile))
        throw std::runtime_error("cannot start " + script);

    bool listening = waitFor(
        [&] {
            std::string text = readFile(portFile);
            if (!text.empty())
                m_port = std::stoi(text);
            return m_port > 0 || !m_process.running();
        },
        std::chrono::seconds(30));
    if (!listening || m_port <= 0 || !waitForTcpPort(m_port)) {
        m_process.stop();
        throw std::runtime_error(script + " did not start: " + logText());
    }
}

ScriptServer::~ScriptServer()
{
    stop();
}

std::string ScriptServer::logText() const
{
    return readFile(m_logFile);
}

void ScriptServer::stop()
{
    m_process.stop();
}

} // namespace testsupport

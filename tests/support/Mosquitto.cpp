#include "Mosquitto.h"

#include "Utils.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

const char* const kBroker = "/usr/sbin/mosquitto";
const char* const kPasswd = "/usr/bin/mosquitto_passwd";
const char* const kSetpriv = "/usr/bin/setpriv";

std::atomic<int> g_instances{0};

void makePasswordFile(const std::string& file, const Mosquitto::Users& users)
{
    bool first = true;
    for (const auto& user : users) {
        std::string command = std::string(kPasswd) + (first ? " -c" : "") + " -b "
            + Utils::shellQuote(file) + " " + Utils::shellQuote(user.first) + " "
            + Utils::shellQuote(user.second) + " >/dev/null 2>&1; echo $?";
        if (Utils::execute(command.c_str()) != "0\n")
            throw std::runtime_error("mosquitto_passwd failed for " + user.first);
        first = false;
    }
}

} // namespace

Mosquitto::Mosquitto()
{
    setUp({});
}

Mosquitto::Mosquitto(const Users& users)
{
    if (users.empty())
        throw std::runtime_error("Mosquitto: a password file needs at least one user");
    setUp(users);
}

Mosquitto::Mosquitto(const Users& users, const Acl& acl)
{
    setUp(users, acl.text);
}

Mosquitto::~Mosquitto()
{
    stop();
}

void Mosquitto::setUp(const Users& users, const std::string& acl)
{
    m_folder = tempPath("mosquitto-" + std::to_string(++g_instances));
    if (!Utils::makePath(m_folder))
        throw std::runtime_error("cannot create " + m_folder);
    std::string passwordFile = m_folder + "/passwd";
    if (!users.empty())
        makePasswordFile(passwordFile, users);
    const std::string aclFile = m_folder + "/acl";
    if (!acl.empty())
        writeFile(aclFile, acl);

    // A port taken by someone else between freeTcpPort() and the broker's
    // bind makes the broker exit at once: then try another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freeTcpPort();
        std::string config = "listener " + std::to_string(m_port) + " 127.0.0.1\n"
            + "persistence false\n"
            + "log_dest file " + logFile() + "\n"
            + "log_type all\n";
        config += users.empty() || !acl.empty() ? "allow_anonymous true\n" : "allow_anonymous false\n";
        if (!users.empty())
            config += "password_file " + passwordFile + "\n";
        if (!acl.empty())
            config += "acl_file " + aclFile + "\n";
        // As root mosquitto would drop to the user "mosquitto", which cannot
        // enter the test's private temp folder to read the password file or
        // write the log; "user root" keeps it as it is (a no-op as non-root).
        if (::geteuid() == 0)
            config += "user root\n";
        writeFile(m_folder + "/mosquitto.conf", config);
        if (launch())
            return;
    }
    throw std::runtime_error("cannot start mosquitto; see " + logFile());
}

bool Mosquitto::launch()
{
    std::vector<std::string> argv{kBroker, "-c", m_folder + "/mosquitto.conf"};
    // A test that crashes never runs the destructor: the parent-death signal
    // keeps its broker from living on as an orphan. setpriv execs the broker,
    // so the pid stays the broker's.
    if (Utils::fileExists(kSetpriv))
        argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "TERM", "--"});
    // The log is appended to across restarts: only what this start writes counts.
    size_t logStart = log().size();
    if (!m_process.start(argv, m_folder + "/mosquitto.out"))
        return false;
    std::string listening = "Opening ipv4 listen socket on port " + std::to_string(m_port);
    bool up = waitFor(
        [&] {
            if (!m_process.running())
                return true;
            return log().find(listening, logStart) != std::string::npos;
        },
        std::chrono::seconds(30));
    if (!up || !m_process.running() || !waitForTcpPort(m_port)) {
        m_process.stop();
        return false;
    }
    return true;
}

std::string Mosquitto::url() const
{
    return "tcp://127.0.0.1:" + std::to_string(m_port);
}

std::string Mosquitto::logFile() const
{
    return m_folder + "/mosquitto.log";
}

std::string Mosquitto::log() const
{
    return readFile(logFile());
}

bool Mosquitto::running()
{
    return m_process.running();
}

void Mosquitto::stop()
{
    m_process.stop();
}

void Mosquitto::start()
{
    if (m_process.running())
        return;
    // The port may linger for a moment after the old broker's exit.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (launch())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("cannot restart mosquitto on port " + std::to_string(m_port));
}

void Mosquitto::restart()
{
    stop();
    start();
}

} // namespace testsupport

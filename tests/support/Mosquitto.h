#pragma once

#include "TestSupport.h"

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

// Debian's mosquitto on a free loopback port, from a config generated in the
// test's temp folder, stopped by pid when the object goes. Throws
// std::runtime_error when the broker cannot be started. The broker also ends
// when the thread that started it ends, so make it on the test's own thread.
class Mosquitto
{
public:
    using Users = std::vector<std::pair<std::string, std::string>>;   // name, password

    // Anonymous clients allowed.
    Mosquitto();
    // Only these users, with a password file made by mosquitto_passwd.
    explicit Mosquitto(const Users& users);
    // The text of mosquitto's acl_file.
    struct Acl
    {
        std::string text;
    };
    // These users and anonymous clients, each given only what the access
    // list grants.
    Mosquitto(const Users& users, const Acl& acl);
    ~Mosquitto();
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    int port() const { return m_port; }
    std::string url() const;                 // tcp://127.0.0.1:PORT
    std::string folder() const { return m_folder; }
    std::string logFile() const;
    std::string log() const;
    pid_t pid() const { return m_process.pid(); }
    bool running();

    // Stops the broker (its clients see the connection drop) and starts a
    // new one on the same port, for reconnection tests.
    void restart();
    void stop();
    void start();

private:
    void setUp(const Users& users, const std::string& acl = std::string());
    bool launch();

    int m_port = 0;
    std::string m_folder;
    ChildProcess m_process;
};

} // namespace testsupport

#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// A broker that takes TCP connections and never says a word: an MQTT
// client's connection to it stays pending until its own time limit.
class SilentBroker
{
public:
    SilentBroker()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Never accepted: the kernel completes the handshakes into the backlog.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 256) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("silent broker: no listening socket");
        m_port = ntohs(address.sin_port);
    }
    ~SilentBroker() { ::close(m_fd); }
    SilentBroker(const SilentBroker&) = delete;
    SilentBroker& operator=(const SilentBroker&) = delete;

    // Connections made to it that are still open at the client's end: the
    // kernel's table lists each accepted-to-be connection at the broker's
    // port, established until the client closes it.
    int connections() const
    {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        char port[8];
        std::snprintf(port, sizeof port, "%04X", m_port);
        const std::string local = std::string(":") + port + " ";
        int n = 0;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remote, state;
            fields >> slot >> localAddress >> remote >> state;
            n += (localAddress + " ").find(local) != std::string::npos && state == "01" ? 1 : 0;
        }
        return n;
    }

    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    std::string gps(const std::string& topic) const
    {
        return "gps://127.0.0.1:" + std::to_string(m_port) + "/" + topic;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace testsupport

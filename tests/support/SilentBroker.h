#pragma once

#include <arpa/inet.h>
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

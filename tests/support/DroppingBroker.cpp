#include "DroppingBroker.h"

#include "SilentBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Waits up to timeoutMs for fd to be readable; false on time-out or stop.
bool readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

bool readExactly(int fd, unsigned char* buffer, size_t size, const std::atomic<bool>& stop)
{
    size_t got = 0;
    while (got < size) {
        if (stop)
            return false;
        if (!readable(fd, 100))
            continue;
        const ssize_t n = ::recv(fd, buffer + got, size - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

std::string remainingLength(size_t length)
{
    std::string out;
    do {
        unsigned char byte = length % 128;
        length /= 128;
        if (length > 0)
            byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (length > 0);
    return out;
}

const char* kindOf(unsigned char header)
{
    switch (header >> 4) {
    case 1: return "CONNECT";
    case 3: return "PUBLISH";
    case 8: return "SUBSCRIBE";
    case 10: return "UNSUBSCRIBE";
    case 12: return "PINGREQ";
    case 14: return "DISCONNECT";
    default: return "OTHER";
    }
}

} // namespace

DroppingBroker::DroppingBroker(const std::string& payload, std::chrono::milliseconds answerAfter)
    : m_payload(payload), m_answerAfter(answerAfter)
{
    m_listen = listenOnLoopback(16, m_port, "dropping broker");
    m_thread = std::thread([this] { serve(); });
}

DroppingBroker::~DroppingBroker()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

std::string DroppingBroker::gps(const std::string& topic) const
{
    return "gps://127.0.0.1:" + std::to_string(m_port) + "/" + topic;
}

std::vector<std::string> DroppingBroker::connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

void DroppingBroker::serve()
{
    while (!m_stop) {
        if (!readable(m_listen, 100))
            continue;
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.emplace_back();
        }
        serveConnection(fd);
        ::close(fd);
    }
}

void DroppingBroker::serveConnection(int fd)
{
    for (;;) {
        unsigned char header = 0;
        if (!readExactly(fd, &header, 1, m_stop))
            return;
        size_t length = 0;
        for (int shift = 0;; shift += 7) {
            unsigned char byte = 0;
            if (shift > 21 || !readExactly(fd, &byte, 1, m_stop))
                return;
            length |= static_cast<size_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                break;
        }
        std::string body(length, '\0');
        if (length > 0 && !readExactly(fd, reinterpret_cast<unsigned char*>(&body[0]), length, m_stop))
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::string& seen = m_connections.back();
            seen += (seen.empty() ? "" : " ") + std::string(kindOf(header));
        }
        switch (header >> 4) {
        case 1:   // CONNECT: accepted
            std::this_thread::sleep_for(m_answerAfter);
            sendAll(fd, std::string("\x20\x02\x00\x00", 4));
            break;
        case 8: { // SUBSCRIBE: granted, then the message, then the link drops
            if (body.size() < 5)
                return;
            const size_t topicLength = (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]);
            const std::string topic = body.substr(4, topicLength);
            sendAll(fd, std::string("\x90\x03", 2) + body.substr(0, 2) + std::string(1, '\0'));
            const std::string variable =
                std::string(1, static_cast<char>(topic.size() >> 8)) + std::string(1, static_cast<char>(topic.size() & 0xff)) + topic;
            sendAll(fd, "\x30" + remainingLength(variable.size() + m_payload.size()) + variable + m_payload);
            ++m_drops;
            return;
        }
        case 10:  // UNSUBSCRIBE
            sendAll(fd, std::string("\xb0\x02", 2) + body.substr(0, 2));
            break;
        case 12:  // PINGREQ
            sendAll(fd, std::string("\xd0\x00", 2));
            break;
        case 14:  // DISCONNECT
            return;
        default:
            break;
        }
    }
}

} // namespace testsupport

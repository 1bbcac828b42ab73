#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// An MQTT broker on a free loopback port that answers each subscription with
// one message on the subscribed topic and then drops the link at once, as a
// GPS service's broker that closes every connection right after it sent the
// time. Whatever a client left queued when its link dropped is still queued
// at its next connection. Connections are served one at a time on a thread
// of its own; only what a client needs to connect and subscribe is spoken.
class DroppingBroker
{
public:
    // answerAfter: how long a connection waits for its acceptance.
    explicit DroppingBroker(const std::string& payload,
                            std::chrono::milliseconds answerAfter = std::chrono::milliseconds(0));
    ~DroppingBroker();
    DroppingBroker(const DroppingBroker&) = delete;
    DroppingBroker& operator=(const DroppingBroker&) = delete;

    int port() const { return m_port; }
    // gps://127.0.0.1:PORT/topic
    std::string gps(const std::string& topic) const;
    // Links dropped right after their message went out.
    int drops() const { return m_drops; }
    // Per connection, the kinds of packet received in order ("CONNECT
    // SUBSCRIBE"): anything between CONNECT and SUBSCRIBE came from what an
    // earlier link left behind.
    std::vector<std::string> connections() const;

private:
    void serve();
    void serveConnection(int fd);

    int m_listen = -1;
    int m_port = 0;
    const std::string m_payload;
    const std::chrono::milliseconds m_answerAfter;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_drops{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_connections;
    std::thread m_thread;
};

} // namespace testsupport

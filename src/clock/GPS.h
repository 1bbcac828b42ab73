#pragma once

#include "clock/Source.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class Url;

namespace MQTT {
class Client;
class Message;
} // namespace MQTT

namespace vorn {
namespace Clock {

// The time that a GPS service publishes on an MQTT broker, over a connection
// of the source's own. Each sync subscribes the topic; the first message
// that arrives ends the subscription, so about one time per pass is taken.
class GPS : public Source
{
public:
    // How long the destructor waits for its client's disconnection.
    static constexpr int DisconnectWaitMs = 3000;

    GPS(int priority, const Url& url);
    ~GPS() override;

    void sync() override;
    // Closes the link and keeps it closed; the destructor waits for the close.
    void stop() override;
    void onReceived(const MQTT::Message& message);
    void onDisconnected();
    void onConnectFailed(const std::string& error);

    // The broker address ("gps" and "mqtt" become "tcp") and the topic of a
    // source URL such as gps://localhost:1883/gnss/time.
    static std::string getUrl(const Url& url);
    static std::string getTopic(const Url& url);
    // The local time that one value of a time message denotes: a text
    // "%Y-%m-%dT%H:%M:%SZ" or a number of seconds since 1970, both UTC, in
    // the window of Source::fromUnixSeconds; the invalid time for anything
    // else, a text that matches the pattern only in part included.
    static DateTime parse(const nlohmann::json& value);
    // The time of a whole message: the value of the first of "timestamp",
    // "time" and "unixtime" that it has.
    static DateTime read(const nlohmann::json& message);

private:
    std::shared_ptr<MQTT::Client> client;
    std::string topic;
    // Written on the connection, receive and timer threads.
    std::atomic<bool> subscribed{false};
    std::atomic<bool> stopped{false};

    std::mutex m_disconnectMutex;
    std::condition_variable m_disconnectDone;
    unsigned long m_disconnects = 0;
};

} // namespace Clock
} // namespace vorn

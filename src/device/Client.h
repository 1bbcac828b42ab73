#pragma once

#include "Logger.h"
#include "Signal.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace MQTT {
class Client;
class Message;
} // namespace MQTT

namespace Device {

class Data;
class Profile;

// The agent's link to the device broker: subscribes the profile's topics at
// every connection, maps application messages through the profile into the
// data store, relays the applications' RPC answers, follows the ignition
// state, and publishes shared-attribute writes and RPC requests.
//
// Its code runs on the MQTT client's threads and on its callers' threads. The
// profile and MQTT client references are guarded by locks that are never held
// while a signal is emitted or another component is called; the state flags
// are atomic. No exception leaves a slot of the MQTT client.
class Client : private Oskel::Core::Logger
{
public:
    // Any local user may publish on the device topics, as large as the
    // broker takes: a message above this is dropped before it is parsed.
    static constexpr size_t MaxPayloadBytes = 1024 * 1024;

    Client();
    // Waits until no thread of the MQTT client runs any more; must not be
    // called from a slot of this client's own signals.
    ~Client() override;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Signal<> connected;
    Signal<const std::string&> connectFailed;
    Signal<> disconnected;
    // The update that has just changed the data store.
    Signal<const nlohmann::json&> dataChanged;
    // The request topic's command, the request id and the answer (null when
    // it is not JSON).
    Signal<const std::string&, const std::string&, const nlohmann::json&> rpcResponseReceived;
    Signal<> ignitionChanged;

    void setBroker(const std::string& url);
    void setUsername(const std::string& name);
    void setPassword(const std::string& password);
    // Used from the next message, write or request on; the subscriptions
    // follow at the next connection.
    void setProfile(std::shared_ptr<Profile> profile);

    // Returns at once; the outcome arrives through the signals.
    void connect();
    // Stops reconnecting and closes the link; returns at once. The link's
    // last events may still come, on its own threads.
    void disconnect();
    bool isConnected() const;
    bool ignition() const;
    std::shared_ptr<Data> data() const;

    void sendRpcRequest(const std::string& method, const std::string& rpcId, const nlohmann::json& params);
    void sendAttributes(const nlohmann::json& attributes);

    // Slots of the MQTT client's signals.
    void onMqttConnected();
    void onMqttDisconnected();
    void onMqttConnectFailed(const std::string& text);
    void onMqttSubscribed(const std::string& topic);
    void onMqttMessageReceived(const MQTT::Message& message);
    void subscribeToTopics();

private:
    // Holds the current MQTT client for one use; the destructor waits until
    // no use is left, so the MQTT client is never destroyed on a thread that
    // outlives this object.
    class MqttUse;

    std::shared_ptr<Profile> currentProfile() const;
    std::string brokerUrl() const;
    // Runs the body; whatever it throws is logged as "ERROR: " + what and
    // goes no further, as it would otherwise reach an MQTT or ThingsBoard thread.
    void guarded(const std::string& what, const std::function<void()>& body);
    bool isCurrent(const MQTT::Client* client) const;
    // Sets the link state from an event of the client; false (and nothing
    // set) when the client is no longer the current one.
    bool followLink(const MQTT::Client* client, bool up);
    void handleMessage(const MQTT::Message& message);
    void updateIgnition(const nlohmann::json& payload);
    void publish(const nlohmann::json& doc, bool rpc);

    std::shared_ptr<MQTT::Client> mqtt;
    const std::shared_ptr<Data> deviceData;
    std::shared_ptr<Profile> profile;
    std::string broker = "localhost:1883";
    std::string username;
    std::string password;
    std::atomic<bool> connectedState{false};
    std::atomic<bool> ignitionState{true};

    int m_dataSlot = 0;
    // Guards `mqtt` and the use count.
    mutable std::mutex m_mqttMutex;
    std::condition_variable m_unused;
    int m_uses = 0;
    // Guards `profile` and the connection settings.
    mutable std::mutex m_mutex;
};

} // namespace Device

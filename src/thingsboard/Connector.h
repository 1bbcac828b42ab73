#pragma once

#include "DetachSlot.h"
#include "Logger.h"
#include "Signal.h"
#include "mqtt/Client.h"
#include "thingsboard/Statistics.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Thingsboard {

// The wire layer of the server link: one MQTT connection authenticated by
// the device's access token, the server's device topics, and the daily
// usage counts. It knows nothing of tokens or of what payloads mean.
//
// Sending never waits for the server. Only what the MQTT library accepted is
// counted as sent: on a metered link a refused publish costs nothing.
class Connector : Oskel::Core::Logger
{
public:
    using json = nlohmann::json;

    Connector();
    // Stops listening to the connection before closing it, so no slot runs
    // on a connector being taken apart.
    ~Connector() override;

    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // The connection is up and the subscriptions are made.
    Signal<> connected;
    Signal<> disconnected;
    // The MQTT layer's reason text, "Not authorized" for a refused token.
    Signal<const std::string&> connectFailed;
    Signal<const json&> attributesReceived;
    // method, id, params
    Signal<const std::string&, const std::string&, const json&> rpcRequestReceived;
    Signal<const std::string&, const std::string&, const json&> rpcResponseReceived;
    // Raw payload bytes.
    Signal<const std::string&> fwChunkReceived;
    Signal<const std::string&> fwErrorReceived;
    Signal<const std::string&> swChunkReceived;
    Signal<const std::string&> swErrorReceived;

    // Take effect at the next connect().
    void setUrl(const std::string& url);
    void setToken(const std::string& token);
    void setMqttReconnectDelayMaxSec(int seconds);

    // Starts the connection; from then on the MQTT layer reconnects by itself
    // until disconnect().
    void connect();
    void disconnect();
    bool isConnected() const;

    Statistics& stats();
    const Statistics& stats() const;

    // An empty value (null, {} or []) is not sent. False when the MQTT
    // library did not take the value (the link went down meanwhile).
    bool sendTelemetry(const json& value);
    void sendAttributes(const json& value);
    // {} asks for everything; otherwise {"sharedKeys":"k1,k2"}.
    void requestAttributes(const std::vector<std::string>& sharedKeys);
    void sendRpcRequest(const std::string& method, const json& params);
    void sendRpcResponse(const std::string& id, const json& answer);
    void sendFirmwareChunkRequest(int requestId, int chunkId, int chunkSize);
    void sendSoftwareChunkRequest(int requestId, int chunkId, int chunkSize);

    // The request id after `last`: never 0 or negative, 1 after INT_MAX.
    static int nextRequestId(int last);

private:
    void onConnected();
    void onDisconnected();
    void onConnectFailed(const std::string& reason);
    void onMessageReceived(const MQTT::Message& message);
    void processRpcRequest(const MQTT::Message& message);
    void processRpcResponse(const MQTT::Message& message);
    void processRpc(const MQTT::Message& message, const char* kind,
                    Signal<const std::string&, const std::string&, const json&>& signal);

    int takeRequestId();
    // Publishes the compact text of the value and counts it when the MQTT
    // library took it; false when it did not.
    bool publish(const std::string& topic, const json& value, int qos);
    void sendChunkRequest(const char* kind, const char* what, int requestId, int chunkId, int chunkSize);

    MQTT::Client mqtt;
    // Guards the connection settings, which the owner may set from any thread.
    mutable std::mutex m_settingsMutex;
    std::string url;
    std::string token;
    int mqttReconnectDelayMaxSec = 0;
    std::atomic<int> requestId{0};
    Statistics statistics;
    std::atomic<bool> connectedState{false};
    // Ids of this connector's slots on the MQTT client's signals.
    int m_slotConnected = 0;
    int m_slotDisconnected = 0;
    int m_slotMessage = 0;
    int m_slotFailed = 0;
};

} // namespace Thingsboard

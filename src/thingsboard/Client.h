#pragma once

#include "Connector.h"
#include "Logger.h"
#include "Shell.h"
#include "Signal.h"
#include "Timer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string>

namespace Thingsboard {

// The server link as the rest of the agent sees it: picks the access token
// (memory, token file, or provisioning), retries a connection that cannot
// start, asks for all attributes 5 s after each connection, tells a refused
// token apart from other failures, asks the server for the time, and answers
// the remote terminal's RPC methods itself. Every other server RPC is passed
// on through `rpcReceived`.
//
// The token file ".token-<name>-<host>" lies in the process's working
// folder, which the remote terminal never moves (its shell keeps a folder of
// its own).
class Client : Oskel::Core::Logger
{
public:
    using json = nlohmann::json;

    Client();
    // Ends a provisioning wait, stops listening to the connector and the
    // timers, then takes the members down.
    ~Client() override;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Signal<> connected;
    Signal<const std::string&> connectFailed;
    Signal<> disconnected;
    // The server refused the token ("Not authorized").
    Signal<> deleted;
    Signal<const json&> attributesReceived;
    // method, id, params of a server RPC the client does not answer itself.
    Signal<const std::string&, const std::string&, const json&> rpcReceived;
    // The "time" (Unix seconds) of the server's answer to getTime().
    Signal<long> timeReceived;

    void setUrl(const std::string& url);
    void setName(const std::string& name);
    void setProfile(const std::string& key, const std::string& secret);
    void setStorage(const std::string& storage);
    void setMqttReconnectDelayMaxSec(int seconds);
    // How long connect() waits for a provisioning answer.
    void setProvisionTimeoutMs(int milliseconds);
    std::string name() const;

    void connect();
    void disconnect();
    bool isConnected() const;

    void sendTelemetry(const json& value);
    void sendAttributes(const json& value);
    void sendRpcResponse(const std::string& id, const json& answer);
    Connector& connector();
    // The answer arrives later through timeReceived.
    void getTime();

    std::string getToken();
    std::string loadDeviceToken();
    void saveDeviceToken(const std::string& token);
    std::string provisionDevice();

    // ".token-<name>-<host>", or empty when the name or the URL's host could
    // lead the file out of the working folder.
    static std::string tokenFileName(const std::string& name, const std::string& url);

    static constexpr int ReconnectMs = 5000;
    static constexpr int AttributesDelayMs = 5000;
    static constexpr int DefaultProvisionTimeoutMs = 30000;

private:
    void init();
    void onConnected();
    void onDisconnected();
    void onConnectFailed(const std::string& reason);
    void onAttributesReceived(const json& attributes);
    void onRpcRequestReceived(const std::string& method, const std::string& id, const json& params);
    void onRpcResponseReceived(const std::string& method, const std::string& id, const json& params);
    void onRequestAttrbTimerTimeout();

    // Starts the reconnect timer unless a disconnect came after `generation`.
    void retryLater(unsigned generation);
    bool cancelled(unsigned generation) const;

    // A copy of the settings, taken under the lock in one go.
    struct Settings
    {
        std::string url;
        std::string name;
        std::string provisionSecret;
        std::string provisionKey;
        int mqttReconnectDelayMaxSec = 0;
        int provisionTimeoutMs = 0;
    };
    Settings settings() const;
    // The token file for the current name and URL; empty, after an error
    // log, when they do not make a plain file name.
    std::string tokenFile() const;

    Connector m_connector;
    // Guards the strings below, set by the owner and read on timer threads.
    mutable std::mutex m_mutex;
    std::string url;
    std::string token;
    std::string m_name;
    std::string provisionSecret;
    std::string provisionKey;
    std::string storage;
    int mqttReconnectDelayMaxSec = 0;
    int provisionTimeoutMs = DefaultProvisionTimeoutMs;
    // Counts disconnects; a connect() that started before one gives up.
    std::atomic<unsigned> m_generation{0};
    // Serialises the link's settings and its retry with disconnect(); never
    // held across a call into the link.
    std::mutex m_linkMutex;
    Timer reconnectTimer;
    Timer attributesTimer;
    std::atomic<bool> connectedState{false};
    Shell shell;
    int m_slots[6] = {};
};

} // namespace Thingsboard

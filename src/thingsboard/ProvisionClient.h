#pragma once

#include "Logger.h"
#include "Signal.h"
#include "mqtt/Client.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace Thingsboard {

// Obtains a device's access token from the server: presents the device name
// with the provisioning key and secret of its profile over a connection of
// its own and reports the answer through `finished`. A server that cannot be
// reached is retried by the MQTT layer: the first failure (and each new
// reason) is logged, and connectFailure() tells the owner, who bounds its own
// wait, why nothing came.
class ProvisionClient : Oskel::Core::Logger
{
public:
    using json = nlohmann::json;

    explicit ProvisionClient(const std::string& url);
    // Stops listening to the connection first, waiting for a handler still
    // running, then closes it.
    ~ProvisionClient() override;

    ProvisionClient(const ProvisionClient&) = delete;
    ProvisionClient& operator=(const ProvisionClient&) = delete;

    // (token, error text); the error text is empty on success. Emitted on the
    // MQTT library's thread once for every answer received.
    Signal<const std::string&, const std::string&> finished;

    // Note the order: the secret first, then the key, then the device name.
    void provision(const std::string& secret, const std::string& key, const std::string& name);
    // The token of the last successful answer, empty until then.
    std::string token() const;
    // Why the link to the server has not come up since provision(); empty
    // once it has, or while the first attempt is under way.
    std::string connectFailure() const;

private:
    void onConnected();
    void onConnectFailed(const std::string& reason);
    void onMessageReceived(const MQTT::Message& message);

    MQTT::Client mqtt;
    // Guards the request and the token, written and read on different threads.
    mutable std::mutex m_mutex;
    json request;
    std::string m_token;
    std::string m_connectFailure;
    bool m_linked = false;
    // Ids of this object's slots on the MQTT client's signals.
    int m_slotConnected = 0;
    int m_slotFailed = 0;
    int m_slotMessage = 0;
};

} // namespace Thingsboard

#include "ProvisionClient.h"

#include "DetachSlot.h"
#include "Json.h"

#include <exception>

namespace Thingsboard {

namespace {

const char RequestTopic[] = "/provision/request";

} // namespace

ProvisionClient::ProvisionClient(const std::string& url)
    : Oskel::Core::Logger("Thingsboard::ProvisionClient")
{
    mqtt.setUrl(url);
    mqtt.setUsername("provision");
    mqtt.setPassword(std::string());
    m_slotConnected = mqtt.connected.connect_member(this, &ProvisionClient::onConnected);
    m_slotFailed = mqtt.connectFailed.connect_member(this, &ProvisionClient::onConnectFailed);
    m_slotMessage = mqtt.messageReceived.connect_member(this, &ProvisionClient::onMessageReceived);
}

// The members after the MQTT client go before it: a handler still running
// (a second answer, or a reconnect, as the owner gives up waiting) would
// write into them. Detaching waits for such a handler; the MQTT client then
// waits for the library's threads, so `finished` outlives every emission.
ProvisionClient::~ProvisionClient()
{
    detachSlot(mqtt.connected, m_slotConnected);
    detachSlot(mqtt.connectFailed, m_slotFailed);
    detachSlot(mqtt.messageReceived, m_slotMessage);
}

void ProvisionClient::provision(const std::string& secret, const std::string& key, const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_token.clear();
        m_connectFailure.clear();
        m_linked = false;
        request = {{"deviceName", name}, {"provisionDeviceKey", key}, {"provisionDeviceSecret", secret}};
    }
    mqtt.connect();
}

std::string ProvisionClient::token() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_token;
}

std::string ProvisionClient::connectFailure() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_linked ? std::string() : m_connectFailure;
}

void ProvisionClient::onConnectFailed(const std::string& reason)
{
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Retried every few seconds: the same reason again says nothing new.
        fresh = reason != m_connectFailure;
        m_connectFailure = reason;
    }
    if (fresh)
        log(Log::Error, "ERROR: Provisioning : %s", reason.c_str());
}

void ProvisionClient::onConnected()
{
    json current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        current = request;
        m_linked = true;
    }
    log(Log::Info, "Connected to Thingsboard");
    if (Log::enabled(Log::Info))
        log(Log::Info, "Sending provisioning request : %s", Json::forLog(current).c_str());
    mqtt.publish(RequestTopic, current, 0, false);
}

void ProvisionClient::onMessageReceived(const MQTT::Message& message)
{
    const json& answer = message.json();
    // The server's answer, parsed once by the message within the depth limit.
    if (Log::enabled(Log::Info))
        log(Log::Info, "Received provisiong response : %s", Json::forLog(answer).c_str());
    std::string failure;
    try {
        const std::string status = answer.at("status").get<std::string>();
        if (status == "SUCCESS") {
            const std::string type = answer.at("credentialsType").get<std::string>();
            log(Log::Info, "Provisioning completed : type=%s", Log::cut(type).c_str());
            const std::string value = answer.at("credentialsValue").get<std::string>();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_token = value;
            }
            finished.emit(value, std::string());
        } else {
            const std::string error = answer.at("errorMsg").get<std::string>();
            log(Log::Error, "ERROR: Provisioning failed : (%s) %s", Log::cut(status).c_str(), Log::cut(error).c_str());
            finished.emit(token(), error);
        }
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    log(Log::Error, "ERROR: Provisioning failed : %s", failure.c_str());
    // The owner waits for this emission, so it must happen even when a slot
    // failed before; nothing may escape into the MQTT layer, which would
    // answer on the wire.
    try {
        finished.emit(token(), failure);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Provisioning failed : %s", e.what());
    } catch (...) {
        log(Log::Error, "ERROR: Provisioning failed : %s", "unknown exception");
    }
}

} // namespace Thingsboard

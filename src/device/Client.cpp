#include "Client.h"

#include "Data.h"
#include "Json.h"
#include "Log.h"
#include "Profile.h"
#include "String.h"
#include "Utils.h"
#include "mqtt/Client.h"
#include "mqtt/Message.h"

namespace Device {

using nlohmann::json;

namespace {

// The MQTT message holds null both for the payload "null" and for one that
// is no JSON at all.
bool isJson(const MQTT::Message& message)
{
    return !message.json().is_null() || String::trim(message.payload()) == "null";
}

// A filter the broker refuses ends the whole connection, and the same
// subscription at every reconnection would keep the link down for good. Rows
// can make one: a "$" inside a level ("app/x$id" becomes "app/x+"), a "#"
// before the end, an empty topic.
bool validFilter(const std::string& topic)
{
    if (topic.empty() || topic.size() > 65535 || topic.find('\0') != std::string::npos)
        return false;
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type end = topic.find('/', start);
        const std::string level = topic.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (level.find_first_of("+#") != std::string::npos && level != "+" && level != "#")
            return false;
        if (level == "#" && end != std::string::npos)
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

} // namespace

class Client::MqttUse
{
public:
    explicit MqttUse(Client& owner) : m_owner(owner)
    {
        std::lock_guard<std::mutex> lock(owner.m_mqttMutex);
        m_client = owner.mqtt;
        if (m_client)
            ++owner.m_uses;
    }

    ~MqttUse()
    {
        if (!m_client)
            return;
        // A client replaced meanwhile goes here, before the owner may go.
        m_client.reset();
        std::lock_guard<std::mutex> lock(m_owner.m_mqttMutex);
        if (--m_owner.m_uses == 0)
            m_owner.m_unused.notify_all();
    }

    MqttUse(const MqttUse&) = delete;
    MqttUse& operator=(const MqttUse&) = delete;

    explicit operator bool() const { return static_cast<bool>(m_client); }
    MQTT::Client* operator->() const { return m_client.get(); }

private:
    Client& m_owner;
    std::shared_ptr<MQTT::Client> m_client;
};

Client::Client()
    : Oskel::Core::Logger("Device::Client")
    , deviceData(std::make_shared<Data>())
{
    m_dataSlot = deviceData->changed.connect([this](const json& update) { dataChanged.emit(update); });
}

Client::~Client()
{
    std::shared_ptr<MQTT::Client> client;
    {
        std::unique_lock<std::mutex> lock(m_mqttMutex);
        client = std::move(mqtt);
        m_unused.wait(lock, [this]() { return m_uses == 0; });
    }
    // Closes the connection and waits for the client's threads; what they
    // still report is ignored, as the client is no longer the current one.
    client.reset();
    // Someone may still hold the store and update it after we are gone.
    try {
        deviceData->changed.disconnect(m_dataSlot);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s", e.what());
    }
}

void Client::setBroker(const std::string& url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    broker = url;
}

void Client::setUsername(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    username = name;
}

void Client::setPassword(const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    password = value;
}

void Client::setProfile(std::shared_ptr<Profile> value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    profile = std::move(value);
}

std::shared_ptr<Profile> Client::currentProfile() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return profile;
}

std::string Client::brokerUrl() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return broker;
}

void Client::guarded(const std::string& what, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s : %s", what.c_str(), e.what());
    } catch (...) {
        log(Log::Error, "ERROR: %s", what.c_str());
    }
}

bool Client::isCurrent(const MQTT::Client* client) const
{
    std::lock_guard<std::mutex> lock(m_mqttMutex);
    return client != nullptr && mqtt.get() == client;
}

bool Client::followLink(const MQTT::Client* client, bool up)
{
    // Checked and set under the lock that replaces the client: an event of
    // a client replaced just now must not overwrite the new link's state.
    // The MQTT client delivers its link events in order, one at a time, so
    // the flag follows them in order.
    std::lock_guard<std::mutex> lock(m_mqttMutex);
    if (client == nullptr || mqtt.get() != client)
        return false;
    connectedState = up;
    return true;
}

void Client::connect()
{
    // Its own random tag, unrelated to the other links' ids.
    const std::string clientId = "DeviceClient_" + Utils::randomTag();
    std::string url, user, secret;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        url = broker;
        user = username;
        secret = password;
    }
    log(Log::Info, "Connecting to MQTT broker %s (Client ID: %s)", Log::maskSecrets(url).c_str(),
        Utils::withoutTag(clientId).c_str());

    auto client = std::make_shared<MQTT::Client>();
    // Events of a client that has been replaced (or is being torn down with
    // this object) are dropped: they describe a connection nobody uses.
    MQTT::Client* raw = client.get();
    client->connected.connect([this, raw]() {
        if (!isCurrent(raw))
            return;
        // Subscribed before the link counts as up, so that nobody who sees
        // it up misses the first messages.
        guarded("Connection handling failed", [this]() { subscribeToTopics(); });
        if (followLink(raw, true))
            onMqttConnected();
    });
    client->disconnected.connect([this, raw]() {
        if (followLink(raw, false))
            onMqttDisconnected();
    });
    client->connectFailed.connect([this, raw](const std::string& text) {
        if (followLink(raw, false))
            onMqttConnectFailed(text);
    });
    client->subscribed.connect([this, raw](const std::string& topic) {
        if (isCurrent(raw))
            onMqttSubscribed(topic);
    });
    client->messageReceived.connect([this, raw](const MQTT::Message& message) {
        if (isCurrent(raw))
            onMqttMessageReceived(message);
    });

    client->setClientId(clientId);
    client->setMaxPayload(MaxPayloadBytes);
    client->setUrl(url);
    client->setUsername(user);
    client->setPassword(secret);

    std::shared_ptr<MQTT::Client> previous;
    {
        std::lock_guard<std::mutex> lock(m_mqttMutex);
        previous = std::move(mqtt);
        mqtt = client;
        // The new link is not up before it says so; what the old one still
        // reports no longer counts.
        connectedState = false;
    }
    previous.reset();
    client->connect();
}

void Client::disconnect()
{
    MqttUse use(*this);
    if (use)
        use->disconnect();
}

bool Client::isConnected() const
{
    return connectedState;
}

bool Client::ignition() const
{
    return ignitionState;
}

std::shared_ptr<Data> Client::data() const
{
    return deviceData;
}

void Client::onMqttConnected()
{
    guarded("Connection handling failed", [this]() {
        log(Log::Info, "Connected to MQTT broker : %s", Log::maskSecrets(brokerUrl()).c_str());
        connected.emit();
    });
}

void Client::subscribeToTopics()
{
    const std::shared_ptr<Profile> current = currentProfile();
    if (!current)
        return;
    const std::vector<std::string> topics = current->topics();
    MqttUse use(*this);
    if (!use)
        return;
    for (const std::string& topic : topics) {
        if (validFilter(topic))
            use->subscribe(topic, 0);
        else
            log(Log::Error, "ERROR: Invalid topic filter, not subscribed : '%s'", topic.c_str());
    }
}

void Client::onMqttSubscribed(const std::string& topic)
{
    log(Log::Info, "Subsribed to topic : %s", topic.c_str());
}

void Client::onMqttDisconnected()
{
    guarded("Disconnection handling failed", [this]() {
        log(Log::Info, "Disconnected from MQTT broker : %s", Log::maskSecrets(brokerUrl()).c_str());
        disconnected.emit();
    });
}

void Client::onMqttConnectFailed(const std::string& text)
{
    guarded("Connection failure handling failed", [this, &text]() {
        log(Log::Error, "ERROR: MQTT connection failed : %s", text.c_str());
        connectFailed.emit(text);
    });
}

void Client::onMqttMessageReceived(const MQTT::Message& message)
{
    // Nothing may reach the MQTT client, which would answer it on the device
    // broker.
    guarded("Message on " + Log::cut(message.topic()) + " not handled",
            [this, &message]() { handleMessage(message); });
}

void Client::handleMessage(const MQTT::Message& message)
{
    if (Log::enabled(Log::Info))
        log(Log::Info, "MQTT message received from Device (rpcId=%s, isRpc=%s) : %s",
            Log::cut(message.rpcId()).c_str(), message.isRpc() ? "yes" : "no", Log::cut(message.topic()).c_str());

    const std::shared_ptr<Profile> current = currentProfile();
    if (!current) {
        log(Log::Warning, "WARN: No active profile. Discarding message.");
        return;
    }

    // Any answer is relayed, whatever its payload: the server's call waits
    // for it. The payload goes on as the message parsed it, within the depth
    // limit; one that is no JSON (or nested too deep) goes on as null.
    if (message.isRpcResponse()) {
        if (!isJson(message))
            log(Log::Warning, "WARN: RPC response payload is not JSON, relayed as null : %s",
                Log::cut(message.topic()).c_str());
        rpcResponseReceived.emit(message.command(), message.rpcId(), message.json());
        return;
    }

    if (!isJson(message)) {
        log(Log::Warning, "WARN: Payload is not JSON, message skipped : %s", Log::cut(message.topic()).c_str());
        return;
    }

    try {
        const json update = current->transform(message.topic(), message.json());
        if (update.is_null()) {
            if (Log::enabled(Log::Debug))
                log(Log::Debug, "No profile row maps topic : %s", Log::cut(message.topic()).c_str());
        } else {
            deviceData->set(update);
        }
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Message on %s not mapped : %s", Log::cut(message.topic()).c_str(), e.what());
    }

    updateIgnition(message.json());
}

void Client::updateIgnition(const json& payload)
{
    if (!payload.is_object())
        return;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        if (it.key().find("ignition") == std::string::npos)
            continue;
        const bool on = String::toBool(Json::compact(it.value()));
        if (ignitionState.exchange(on) != on)
            ignitionChanged.emit();
        return;
    }
}

void Client::sendRpcRequest(const std::string& method, const std::string& rpcId, const json& params)
{
    guarded("RPC request '" + method + "' not sent", [&]() {
        const std::shared_ptr<Profile> current = currentProfile();
        if (!current) {
            log(Log::Warning, "WARN: No active profile. RPC request '%s' not sent.", method.c_str());
            return;
        }
        publish(current->transformRpc(method, rpcId, params), true);
    });
}

void Client::sendAttributes(const json& attributes)
{
    guarded("Attributes not sent", [&]() {
        const std::shared_ptr<Profile> current = currentProfile();
        if (!current) {
            log(Log::Warning, "WARN: No active profile. Attributes not sent.");
            return;
        }
        publish(current->transform(attributes), false);
    });
}

void Client::publish(const json& doc, bool rpc)
{
    if (!doc.is_object() || doc.empty())
        return;
    MqttUse use(*this);
    if (!use) {
        log(Log::Warning, "WARN: Not connected to the device broker, nothing sent");
        return;
    }
    const bool logged = Log::enabled(Log::Info);
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // The server's parameters as the device receives them, cut for the line.
        if (logged && rpc)
            log(Log::Info, "Sending MQTT RPC request to : %s %s", Log::cut(it.key()).c_str(),
                Json::forLog(it.value()).c_str());
        else if (logged)
            log(Log::Info, "Sending MQTT message to : %s", Log::cut(it.key()).c_str());
        use->publish(it.key(), it.value(), 0, false);
    }
}

} // namespace Device

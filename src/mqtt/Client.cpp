#include "Client.h"

#include "Log.h"
#include "MQTTClient.h"
#include "Utils.h"

#include <random>
#include <thread>

namespace MQTT {

namespace {

// The client whose `connected` or `disconnected` emission runs on this
// thread, and whether a slot there destroyed it.
thread_local const Client* t_emittingFor = nullptr;
thread_local bool t_destroyedByEmitter = false;

template <class Json>
std::string compact(const Json& value)
{
    // Text from outside may hold invalid UTF-8; the message must still go.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

Client::Client()
    : mqttClient(new MQTTClient(this))
    , reconnectTimer(Timer::SingleShot)
{
    reconnectTimer.timeout.connect([this]() { reconnect(); });
}

Client::~Client()
{
    {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        autoReconnect = false;
        reconnectTimer.stop();
    }
    mqttClient->disconnect(0);
    // After this no library thread calls this object any more.
    mqttClient->close();

    const bool fromEmitter = t_emittingFor == this;
    std::unique_lock<std::mutex> lock(m_emitMutex);
    m_emitDone.wait(lock, [this, fromEmitter]() { return m_emitters == (fromEmitter ? 1 : 0); });
    if (fromEmitter)
        t_destroyedByEmitter = true;
}

void Client::setClientId(const std::string& clientId)
{
    mqttClient->setClientId(clientId);
}

void Client::setUrl(const std::string& url)
{
    if (url.compare(0, 6, "ssl://") == 0)
        mqttClient->setEnableServerCertAuth(true);
    mqttClient->setUrl(url);
}

void Client::setUsername(const std::string& username)
{
    mqttClient->setUsername(username);
}

void Client::setPassword(const std::string& password)
{
    mqttClient->setPassword(password);
}

void Client::setKeepAlive(unsigned long seconds)
{
    mqttClient->setKeepAlive(static_cast<int>(seconds));
}

void Client::setBase(const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    base = value;
}

void Client::setWill(const std::string& topic, const std::string& payload)
{
    mqttClient->setWill(fullTopic(topic), payload, 0, true);
}

void Client::setMqttReconnectDelayMaxSec(int seconds)
{
    mqttReconnectDelayMaxSec = seconds;
}

std::string Client::currentBase() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return base;
}

std::string Client::fullTopic(const std::string& topic) const
{
    const std::string prefix = currentBase();
    return prefix.empty() ? topic : Utils::combinePath(prefix, topic);
}

void Client::connect()
{
    std::lock_guard<std::mutex> lock(m_connectMutex);
    startConnect();
}

void Client::startConnect()
{
    Log::debug("[MQTT] Connecting to broker");
    mqttClient->connect();
    autoReconnect = true;
}

void Client::reconnect()
{
    try {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        // A disconnect() may have come between the expiry and this point.
        if (autoReconnect)
            startConnect();
    } catch (const std::exception& e) {
        Log::error("[MQTT] ERROR: Reconnect failed : %s", e.what());
    }
}

bool Client::disconnect()
{
    {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        autoReconnect = false;
        reconnectTimer.stop();
    }
    return mqttClient->disconnect(0);
}

bool Client::isConnected() const
{
    return mqttClient->isConnected();
}

void Client::armReconnect()
{
    const long delay = 5000L + 1000L * random(0, mqttReconnectDelayMaxSec);
    reconnectTimer.start(static_cast<int>(delay));
}

void Client::subscribe(const std::string& topic, int qos)
{
    const std::string full = fullTopic(topic);
    Log::debug("[MQTT] Subscribing to (QoS=%d) : %s", qos, full.c_str());
    mqttClient->subscribe(full, qos);
}

void Client::subscribe(const std::string& topic, const Callback& callback, int qos)
{
    subscribe(topic, qos);
    const std::string full = fullTopic(topic);
    std::lock_guard<std::mutex> lock(m_mutex);
    callbacks[full] = callback;
}

void Client::unsubscribe(const std::string& topic)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = callbacks.find(topic);
        if (it == callbacks.end())
            return;
        callbacks.erase(it);
    }
    Log::debug("[MQTT] Unsubscribing from : %s,", topic.c_str());
    mqttClient->unsubscribe(topic);
}

bool Client::publish(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    const std::string full = fullTopic(topic);
    Log::debug("[MQTT] Publishing message (topic=%s, qos=%d, retained=%s) : %s", full.c_str(), qos,
               retained ? "true" : "false", payload.c_str());
    return mqttClient->publish(full, payload, qos, retained);
}

bool Client::publish(const std::string& topic, const char* payload, int qos, bool retained)
{
    return publish(topic, std::string(payload ? payload : ""), qos, retained);
}

bool Client::publish(const std::string& topic, const nlohmann::json& payload, int qos, bool retained)
{
    return publish(topic, compact(payload), qos, retained);
}

bool Client::publish(const std::string& topic, const nlohmann::ordered_json& payload, int qos,
                     bool retained)
{
    return publish(topic, compact(payload), qos, retained);
}

bool Client::publishRPCOk(const std::string& topic, const std::string& rpcId, const nlohmann::json& data)
{
    nlohmann::json reply = nlohmann::json::object();
    reply["completed"] = true;
    reply["data"] = data;
    return publish(Utils::combinePath(topic, "/response/" + rpcId), compact(reply), 0, false);
}

bool Client::publishRPCError(const std::string& topic, const std::string& rpcId, int code,
                             const std::string& desc)
{
    nlohmann::json reply = nlohmann::json::object();
    reply["completed"] = false;
    reply["error"] = {{"cmd", topic}, {"code", code}, {"desc", desc}};
    return publish(Utils::combinePath(topic, "/response/" + rpcId), compact(reply), 0, false);
}

int Client::random(int low, int high)
{
    if (high <= 0)
        return 0;
    if (low > high)
        return low;
    std::random_device device("default");
    std::mt19937 engine(device());
    std::uniform_int_distribution<int> distribution(low, high);
    return distribution(engine);
}

void Client::emitDetached(Signal<>& signal, const char* name)
{
    {
        std::lock_guard<std::mutex> lock(m_emitMutex);
        ++m_emitters;
    }
    // The destructor waits for this thread, so `this` stays valid in it,
    // unless a slot destroys the client, which the thread then notices.
    std::thread([this, &signal, name]() {
        t_emittingFor = this;
        try {
            signal.emit();
        } catch (const std::exception& e) {
            Log::error("[MQTT] ERROR: A '%s' handler failed : %s", name, e.what());
        } catch (...) {
            Log::error("[MQTT] ERROR: A '%s' handler failed", name);
        }
        t_emittingFor = nullptr;
        if (t_destroyedByEmitter)
            return;
        std::lock_guard<std::mutex> lock(m_emitMutex);
        --m_emitters;
        m_emitDone.notify_all();
    }).detach();
}

void Client::onConnected()
{
    reconnectTimer.stop();
    emitDetached(connected, "connected");
}

void Client::onDisconnected()
{
    if (autoReconnect)
        armReconnect();
    emitDetached(disconnected, "disconnected");
}

void Client::onConnectFailed(const std::string& reason)
{
    if (autoReconnect)
        armReconnect();
    connectFailed.emit(reason);
}

void Client::onSubscribed(const std::string& topic)
{
    Log::debug("[MQTT] Subscribed to topic: %s", topic.c_str());
    subscribed.emit(topic);
}

void Client::onUnsubscribed(const std::string& topic)
{
    Log::debug("[MQTT] Unsubscribed from topic: %s", topic.c_str());
    unsubscribed.emit(topic);
}

void Client::onMessageSent(int id)
{
    Log::debug("[MQTT] Message sent : id=%d", id);
    messageSent.emit(id);
}

void Client::onMessageDelivered(int id)
{
    Log::debug("[MQTT] Message delivered : id=%d", id);
    messageDelivered.emit(id);
}

void Client::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    Log::debug("[MQTT] New message received (topic=%s, qos=%d, retained=%s) : %s", topic.c_str(), qos,
               retained ? "true" : "false", payload.c_str());
    const std::string prefix = currentBase();
    if (!prefix.empty() && topic.compare(0, prefix.size(), prefix) != 0)
        return;
    const Message message(topic, payload, qos, retained, prefix);

    try {
        Log::debug("[MQTT] Message Parsed");
        Log::debug("[MQTT] Topic    : %s", topic.c_str());
        Log::debug("[MQTT] Command  : %s", message.command().c_str());
        Log::debug("[MQTT] RPC Id   : %s", message.rpcId().c_str());
        Log::debug("[MQTT] Is RPC   : %d", message.isRpc() ? 1 : 0);
        Log::debug("[MQTT] Payload  : %s", payload.c_str());

        Callback callback;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = callbacks.find(topic);
            if (it != callbacks.end())
                callback = it->second;
        }
        // Called from a copy, outside the lock: a callback may unsubscribe
        // its own topic.
        if (callback) {
            Log::debug("[MQTT] Subscribed response  : %s", topic.c_str());
            callback(message);
        } else {
            messageReceived.emit(message);
        }
    } catch (const std::exception& e) {
        Log::error("[MQTT] ERROR: Invalid JSON received : %s", e.what());
        const Message reply = Message::makeError(message, e.what());
        publish(reply.topic(), reply.payload(), reply.qos, reply.retained);
    }
}

void Client::onSubscribeFailed(const std::string& topic)
{
    Log::error("[MQTT] ERROR: Failed to subscribe to topic: %s", topic.c_str());
}

void Client::onUnsubscribeFailed(const std::string& topic)
{
    Log::error("[MQTT] ERROR: Failed to unsubscribe from topic: %s", topic.c_str());
}

void Client::onMessageSendFailed(int id)
{
    Log::error("[MQTT] ERROR: Message send failed : id=%d", id);
}

} // namespace MQTT

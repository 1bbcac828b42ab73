#include "Client.h"

#include "Json.h"
#include "Log.h"
#include "MQTTClient.h"
#include "Thread.h"
#include "Utils.h"

#include <random>
#include <system_error>

namespace MQTT {

namespace {

// The client whose signal this thread is emitting, and whether a slot of
// that emission destroyed it; the emitter then leaves the client alone.
thread_local const Client* t_slotsOf = nullptr;
thread_local bool t_destroyedBySlot = false;
// The client whose counted emitter thread this is (see emitDetached).
thread_local const Client* t_emitterOf = nullptr;

// Marks an emission on the current thread for the time of the slots.
class SlotScope
{
public:
    explicit SlotScope(const Client* client)
        : m_previous(t_slotsOf)
        , m_previousDestroyed(t_destroyedBySlot)
    {
        t_slotsOf = client;
        t_destroyedBySlot = false;
    }
    ~SlotScope()
    {
        t_slotsOf = m_previous;
        t_destroyedBySlot = m_previousDestroyed;
    }
    SlotScope(const SlotScope&) = delete;
    SlotScope& operator=(const SlotScope&) = delete;

    // True once a slot of this emission destroyed the client.
    bool clientGone() const { return t_destroyedBySlot; }

private:
    const Client* m_previous;
    bool m_previousDestroyed;
};

// A payload as a debug line shows it: configuration documents, config/get
// replies and config/set requests carry passwords, under their names and in
// URLs, and none of them may reach the log. A JSON payload is shown with its
// secret-named members masked; any other text with its URLs masked.
std::string shownPayload(const std::string& payload)
{
    nlohmann::json value;
    if (Json::parse(payload, value) && value.is_structured())
        return Json::forLog(value);
    return Log::cut(Log::maskSecrets(payload));
}

} // namespace

struct Client::Signals
{
    Signal<> connected;
    Signal<const std::string&> connectFailed;
    Signal<> disconnected;
    Signal<const std::string&> subscribed;
    Signal<const std::string&> unsubscribed;
    Signal<int> messageSent;
    Signal<int> messageDelivered;
    Signal<const Message&> messageReceived;
};

Client::Client()
    : m_signals(std::make_shared<Signals>())
    , connected(m_signals->connected)
    , connectFailed(m_signals->connectFailed)
    , disconnected(m_signals->disconnected)
    , subscribed(m_signals->subscribed)
    , unsubscribed(m_signals->unsubscribed)
    , messageSent(m_signals->messageSent)
    , messageDelivered(m_signals->messageDelivered)
    , messageReceived(m_signals->messageReceived)
    , mqttClient(new MQTTClient(this))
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
    // After this no library thread calls this object any more, so no new
    // emitter thread starts; those under way may still use the client (its
    // actions are refused from now on) and are waited for.
    mqttClient->close();
    const bool fromEmitter = t_emitterOf == this;
    {
        // Events still waiting for their turn are dropped: the client is going.
        std::unique_lock<std::mutex> lock(m_emitMutex);
        m_closing = true;
        m_emitters -= static_cast<int>(m_backlog.size());
        m_backlog.clear();
        m_emitDone.notify_all();
        m_emitDone.wait(lock, [this, fromEmitter]() { return m_emitters == (fromEmitter ? 1 : 0); });
    }
    MQTTClient::dispose(std::move(mqttClient));
    if (t_slotsOf == this)
        t_destroyedBySlot = true;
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

void Client::setMaxPayload(size_t bytes)
{
    mqttClient->setMaxPayload(bytes);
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
    autoReconnect = true;
    // No thread for the attempt (the wrapper has logged why): nothing will
    // report on it, so the next attempt is scheduled here.
    if (!mqttClient->connect())
        armReconnect();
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
    // Without the subscription the messages of the topic never come: that
    // must show in a log kept at its usual level.
    std::string refusal;
    if (!mqttClient->subscribe(full, qos, &refusal))
        Log::warning("[MQTT] WARN: Subscription to %s refused : %s", Log::cut(full).c_str(), refusal.c_str());
}

void Client::subscribe(const std::string& topic, const Callback& callback, int qos)
{
    // Stored first: a retained message follows the broker's answer at once,
    // and would otherwise find no callback.
    {
        const std::string full = fullTopic(topic);
        std::lock_guard<std::mutex> lock(m_mutex);
        callbacks[full] = callback;
    }
    subscribe(topic, qos);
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
    if (Log::enabled(Log::Debug))
        Log::debug("[MQTT] Publishing message (topic=%s, qos=%d, retained=%s) : %s", Log::cut(full).c_str(), qos,
                   retained ? "true" : "false", shownPayload(payload).c_str());
    return mqttClient->publish(full, payload, qos, retained);
}

bool Client::publish(const std::string& topic, const char* payload, int qos, bool retained)
{
    return publish(topic, std::string(payload ? payload : ""), qos, retained);
}

bool Client::publish(const std::string& topic, const nlohmann::json& payload, int qos, bool retained)
{
    return publish(topic, Json::compact(payload), qos, retained);
}

bool Client::publish(const std::string& topic, const nlohmann::ordered_json& payload, int qos,
                     bool retained)
{
    return publish(topic, Json::compact(payload), qos, retained);
}

bool Client::publishRPCOk(const std::string& topic, const std::string& rpcId, const nlohmann::json& data)
{
    nlohmann::json reply = nlohmann::json::object();
    reply["completed"] = true;
    reply["data"] = data;
    return publish(Utils::combinePath(topic, "/response/" + rpcId), Json::compact(reply), 0, false);
}

bool Client::publishRPCError(const std::string& topic, const std::string& rpcId, int code,
                             const std::string& desc)
{
    nlohmann::json reply = nlohmann::json::object();
    reply["completed"] = false;
    reply["error"] = {{"cmd", topic}, {"code", code}, {"desc", desc}};
    return publish(Utils::combinePath(topic, "/response/" + rpcId), Json::compact(reply), 0, false);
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

bool Client::emitNow(Signal<> Signals::*signal, const char* name, bool counted)
{
    std::shared_ptr<Signals> signals = m_signals;
    if (counted)
        t_emitterOf = this;
    SlotScope scope(this);
    try {
        ((*signals).*signal).emit();
    } catch (const std::exception& e) {
        Log::error("[MQTT] ERROR: A '%s' handler failed : %s", name, e.what());
    } catch (...) {
        Log::error("[MQTT] ERROR: A '%s' handler failed", name);
    }
    if (counted)
        t_emitterOf = nullptr;
    return !scope.clientGone();
}

void Client::serveBacklog(std::unique_lock<std::mutex>& lock)
{
    // Events whose thread could not start are delivered here, by the
    // thread whose event came just before them, each in its turn.
    while (!m_closing && !m_backlog.empty() && m_backlog.front().ticket == m_servingTicket) {
        const Backlogged event = m_backlog.front();
        m_backlog.pop_front();
        lock.unlock();
        const bool stays = emitNow(event.signal, event.name, true);
        if (!stays)
            return;
        lock.lock();
        ++m_servingTicket;
        --m_emitters;
        m_emitDone.notify_all();
    }
}

void Client::emitDetached(Signal<> Signals::*signal, const char* name)
{
    std::unique_lock<std::mutex> lock(m_emitMutex);
    const unsigned long ticket = m_nextTicket++;
    ++m_emitters;
    try {
        // The destructor waits for this thread, so `this` stays valid in it
        // unless a slot destroys the client, which the thread then notices.
        Thread::startDetached([this, signal, name, ticket]() {
            std::unique_lock<std::mutex> lock(m_emitMutex);
            // A drop right after a connect must not reach the slots before
            // the connect does, or the owner would believe in a dead link.
            m_emitDone.wait(lock, [this, ticket]() { return m_closing || m_servingTicket == ticket; });
            if (m_closing && m_servingTicket != ticket) {
                --m_emitters;
                m_emitDone.notify_all();
                return;
            }
            lock.unlock();
            if (!emitNow(signal, name, true))
                return;
            lock.lock();
            ++m_servingTicket;
            --m_emitters;
            m_emitDone.notify_all();
            serveBacklog(lock);
        });
        return;
    } catch (const std::system_error& e) {
        // Dropped, the event would leave the owner believing in a link that
        // is gone, or never learning of one that is up.
        if (m_servingTicket != ticket) {
            Log::warning("[MQTT] WARN: No thread for the '%s' event (%s): it follows the events before it",
                         name, e.what());
            m_backlog.push_back(Backlogged{ticket, signal, name});
            return;
        }
        Log::warning("[MQTT] WARN: No thread for the '%s' event (%s): delivered on the library's thread", name,
                     e.what());
    }
    // Its turn already, and the library's thread may run slots, as it does
    // for `connectFailed`: nothing to wait for. Not counted, as a slot that
    // destroys the client from here must not wait for itself.
    --m_emitters;
    lock.unlock();
    if (!emitNow(signal, name, false))
        return;
    lock.lock();
    ++m_servingTicket;
    m_emitDone.notify_all();
    serveBacklog(lock);
}

void Client::onConnected()
{
    reconnectTimer.stop();
    emitDetached(&Signals::connected, "connected");
}

void Client::onDisconnected()
{
    if (autoReconnect)
        armReconnect();
    emitDetached(&Signals::disconnected, "disconnected");
}

void Client::onConnectFailed(const std::string& reason)
{
    if (autoReconnect)
        armReconnect();
    std::shared_ptr<Signals> signals = m_signals;
    SlotScope scope(this);
    signals->connectFailed.emit(reason);
}

void Client::onSubscribed(const std::string& topic)
{
    Log::debug("[MQTT] Subscribed to topic: %s", topic.c_str());
    std::shared_ptr<Signals> signals = m_signals;
    SlotScope scope(this);
    signals->subscribed.emit(topic);
}

void Client::onUnsubscribed(const std::string& topic)
{
    Log::debug("[MQTT] Unsubscribed from topic: %s", topic.c_str());
    std::shared_ptr<Signals> signals = m_signals;
    SlotScope scope(this);
    signals->unsubscribed.emit(topic);
}

void Client::onMessageSent(int id)
{
    Log::debug("[MQTT] Message sent : id=%d", id);
    std::shared_ptr<Signals> signals = m_signals;
    SlotScope scope(this);
    signals->messageSent.emit(id);
}

void Client::onMessageDelivered(int id)
{
    Log::debug("[MQTT] Message delivered : id=%d", id);
    std::shared_ptr<Signals> signals = m_signals;
    SlotScope scope(this);
    signals->messageDelivered.emit(id);
}

void Client::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    const bool debug = Log::enabled(Log::Debug);
    if (debug)
        Log::debug("[MQTT] New message received (topic=%s, qos=%d, retained=%s) : %s", Log::cut(topic).c_str(),
                   qos, retained ? "true" : "false", shownPayload(payload).c_str());
    const std::string prefix = currentBase();
    if (!prefix.empty() && topic.compare(0, prefix.size(), prefix) != 0)
        return;
    const Message message(topic, payload, qos, retained, prefix);

    std::shared_ptr<Signals> signals = m_signals;
    SlotScope scope(this);
    try {
        if (debug) {
            Log::debug("[MQTT] Message Parsed");
            Log::debug("[MQTT] Topic    : %s", Log::cut(topic).c_str());
            Log::debug("[MQTT] Command  : %s", Log::cut(message.command()).c_str());
            Log::debug("[MQTT] RPC Id   : %s", Log::cut(message.rpcId()).c_str());
            Log::debug("[MQTT] Is RPC   : %d", message.isRpc() ? 1 : 0);
            Log::debug("[MQTT] Payload  : %s", shownPayload(payload).c_str());
        }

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
            if (debug)
                Log::debug("[MQTT] Subscribed response  : %s", Log::cut(topic).c_str());
            callback(message);
        } else {
            signals->messageReceived.emit(message);
        }
    } catch (const std::exception& e) {
        Log::error("[MQTT] ERROR: Invalid JSON received : %s", Log::cut(e.what()).c_str());
        // A client that a handler destroyed has no connection to answer on.
        if (scope.clientGone())
            return;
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

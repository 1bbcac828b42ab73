#pragma once

#include "MQTTClientListener.h"
#include "Message.h"
#include "Signal.h"
#include "Timer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class MQTTClient;

namespace MQTT {

// The one MQTT client type of the agent: every broker connection is one of
// these. On top of the library wrapper it joins a base topic in front of
// every topic it subscribes, publishes or sets as last will; reconnects after
// a lost connection or a failed attempt, 5 s plus a random number of whole
// seconds later, until disconnect(); hands messages to per-topic callbacks or
// to `messageReceived`; and answers a handler's failure on the broker.
//
// Nothing is sent while there is no connection: publish then returns false.
class Client : public MQTTClientListener
{
public:
    using Callback = std::function<void(const Message&)>;

    Client();
    // Stops reconnecting, closes the connection and waits until no thread of
    // the client runs any more. A slot of any of its signals may destroy it:
    // the thread of that emission is then not waited for, and the library's
    // client is finished in the background.
    ~Client() override;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

private:
    struct Signals;
    // Shared with every emission under way, so that a slot may destroy the
    // client (an owner dropping its link from a slot) without pulling the
    // emitting signal from under the emission. Declared before the
    // references below, which point into it.
    std::shared_ptr<Signals> m_signals;

public:
    // Emitted on a thread started for that one emission; when no thread can
    // be started, the event is still delivered in its order: by the thread
    // of the event before it, or else on the library's thread. The same holds
    // for `disconnected`.
    Signal<>& connected;
    // Emitted on the library's thread, as are the signals below.
    Signal<const std::string&>& connectFailed;
    // Emitted on a thread started for that one emission.
    Signal<>& disconnected;
    Signal<const std::string&>& subscribed;
    Signal<const std::string&>& unsubscribed;
    Signal<int>& messageSent;
    Signal<int>& messageDelivered;
    // Messages inside the base that have no per-topic callback.
    Signal<const Message&>& messageReceived;

    // The connection settings take effect at the next connect.
    void setClientId(const std::string& clientId);
    // A URL beginning with "ssl://" also turns on the check of the server
    // certificate, for good.
    void setUrl(const std::string& url);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    void setKeepAlive(unsigned long seconds);
    // A message with a longer payload is dropped unread, with a warning that
    // a flood of them repeats only every few seconds; 0 takes every size.
    void setMaxPayload(size_t bytes);
    void setBase(const std::string& base);
    // Retained, QoS 0, on the full topic.
    void setWill(const std::string& topic, const std::string& payload);
    void setMqttReconnectDelayMaxSec(int seconds);

    // Returns at once; the outcome arrives as `connected` or `connectFailed`.
    // When no thread can be started for the attempt, the error is logged and
    // the next attempt follows after the reconnect delay.
    void connect();
    // Stops reconnecting and closes the connection; a close that completes
    // is reported through `disconnected`.
    bool disconnect();
    bool isConnected() const;

    void subscribe(const std::string& topic, int qos = 0);
    // Messages whose topic is exactly the full topic go to the callback, on
    // the library's receive thread, instead of to `messageReceived`.
    void subscribe(const std::string& topic, const Callback& callback, int qos = 0);
    template <class T, class C>
    void subscribe(const std::string& topic, T* object, void (C::*method)(const Message&), int qos = 0)
    {
        C* target = object;
        subscribe(topic, Callback([target, method](const Message& m) { (target->*method)(m); }), qos);
    }
    // Only a topic that has a callback (stored under its full topic) is
    // unsubscribed; anything else is left alone.
    void unsubscribe(const std::string& topic);

    // True when the library took the message.
    bool publish(const std::string& topic, const std::string& payload, int qos = 0, bool retained = false);
    bool publish(const std::string& topic, const char* payload, int qos = 0, bool retained = false);
    bool publish(const std::string& topic, const nlohmann::json& payload, int qos = 0, bool retained = false);
    bool publish(const std::string& topic, const nlohmann::ordered_json& payload, int qos = 0,
                 bool retained = false);
    // {"completed":true,"data":data} on topic "/response/" rpcId.
    bool publishRPCOk(const std::string& topic, const std::string& rpcId, const nlohmann::json& data);
    // {"completed":false,"error":{"cmd":topic,"code":code,"desc":desc}} on
    // the same reply topic.
    bool publishRPCError(const std::string& topic, const std::string& rpcId, int code,
                         const std::string& desc);

    // Uniform in [low, high]; 0 when high is 0 or less.
    static int random(int low, int high);

private:
    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string& topic) override;
    void onMessageSent(int id) override;
    void onMessageDelivered(int id) override;
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string& topic) override;
    void onMessageSendFailed(int id) override;

    std::string fullTopic(const std::string& topic) const;
    std::string currentBase() const;
    void startConnect();
    void armReconnect();
    void reconnect();
    void emitDetached(Signal<> Signals::*signal, const char* name);
    // False when a slot destroyed the client.
    bool emitNow(Signal<> Signals::*signal, const char* name, bool counted);
    void serveBacklog(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<MQTTClient> mqttClient;
    Timer reconnectTimer;
    std::atomic<bool> autoReconnect{false};
    std::atomic<int> mqttReconnectDelayMaxSec{0};

    // Serialises connect() and disconnect() with the reconnect timer, so a
    // disconnect can never be overtaken by a reconnection already decided.
    std::mutex m_connectMutex;
    // Guards the base and the callbacks; never held while a callback runs.
    mutable std::mutex m_mutex;
    std::string base;
    std::map<std::string, Callback> callbacks;

    std::mutex m_emitMutex;
    std::condition_variable m_emitDone;
    int m_emitters = 0;
    // Connection events run on threads of their own but reach the slots in
    // the order they happened: each takes a ticket and waits for its turn.
    unsigned long m_nextTicket = 0;
    unsigned long m_servingTicket = 0;
    // Events whose thread could not start, with their tickets, in order.
    struct Backlogged
    {
        unsigned long ticket;
        Signal<> Signals::*signal;
        const char* name;
    };
    std::deque<Backlogged> m_backlog;
    bool m_closing = false;
};

} // namespace MQTT

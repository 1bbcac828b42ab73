#pragma once

#include "Log.h"
#include "MQTTClientListener.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The library's client state, kept in memory only: an in-flight QoS 1 or 2
// message need not survive a restart of the agent. Each library client has
// one of its own that goes with it: the library restores into a new client
// every command a store still holds, so a shared store would carry a
// command left queued on a dropped link into the next connection (resent
// publishes, and a one-topic unsubscribe that the library restores wrongly
// and then dereferences on its send thread). The library calls it from its
// own threads, hence the lock.
class MQTTMemoryPersistence : virtual public mqtt::iclient_persistence
{
public:
    ~MQTTMemoryPersistence() override;

    void open(const std::string& clientId, const std::string& serverURI) override;
    void close() override;
    void clear() override;
    bool contains_key(const std::string& key) override;
    mqtt::string_collection keys() const override;
    void put(const std::string& key, const std::vector<mqtt::string_view>& buffers) override;
    std::string get(const std::string& key) const override;
    void remove(const std::string& key) override;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_store;
};

class MQTTClient;

// Turns the outcome of one kind of library action into a call on the wrapper,
// which outlives every action it started (see MQTTClient::dispose). The five
// kinds differ only in the wrapper's member that takes the outcome.
class MQTTActionListener : virtual public mqtt::iaction_listener
{
public:
    using Done = void (MQTTClient::*)(const mqtt::token& token, bool success);

    MQTTActionListener(MQTTClient* owner, Done done) : m_owner(owner), m_done(done) {}
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

private:
    MQTTClient* const m_owner;
    const Done m_done;
};

// The connection itself is announced by MQTTClient::connected only.
struct MQTTConnectListener : MQTTActionListener { explicit MQTTConnectListener(MQTTClient* owner); };
struct MQTTDisconnectListener : MQTTActionListener { explicit MQTTDisconnectListener(MQTTClient* owner); };
struct MQTTSubscribeListener : MQTTActionListener { explicit MQTTSubscribeListener(MQTTClient* owner); };
struct MQTTUnSubscribeListener : MQTTActionListener { explicit MQTTUnSubscribeListener(MQTTClient* owner); };
struct MQTTPublishListener : MQTTActionListener { explicit MQTTPublishListener(MQTTClient* owner); };

// One asynchronous client of the Paho library behind operations that return
// at once; every outcome reaches the listener. Each connect builds a new
// library client on a thread of its own. The library's offline buffering and
// automatic reconnection stay off: nothing is sent while there is no
// connection, and the owner decides when to connect again.
class MQTTClient : public mqtt::callback
{
public:
    // The listener is never null and outlives the wrapper.
    explicit MQTTClient(MQTTClientListener* listener);
    // Does what close() does.
    ~MQTTClient() override;

    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    // The settings take effect at the next connect.
    void setClientId(const std::string& clientId);
    void setUrl(const std::string& url);
    void setKeepAlive(int seconds);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    void setEnableServerCertAuth(bool enable);
    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);
    // A message whose payload is longer than bytes is dropped as it arrives,
    // before anything copies or parses it, and reported in few lines; 0 (the
    // default) takes every size. The library has read it whole by then: only
    // the broker can keep it off the wire.
    void setMaxPayload(size_t bytes);

    // The outcome arrives as onConnected or onConnectFailed. False, with
    // nothing to come, only when no thread could be started for the attempt.
    bool connect();
    // Asked while a connect is under way, the close is carried out when that
    // attempt ends (the link is then never announced) and reported as
    // onDisconnected either way.
    bool disconnect(int timeout);
    // The refusal, when there is one, says why.
    bool subscribe(const std::string& topic, int qos, std::string* refusal = nullptr);
    bool unsubscribe(const std::string& topic);
    // A refused publish is logged as a warning with the library's reason, a
    // burst of them in few lines.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained);
    // Waits for the last action: -1 without limit, 0 not at all, else up to
    // that many milliseconds. An action that has completed gives true,
    // whatever its result.
    bool wait(int timeout);
    bool isConnected() const;

    // Ends the wrapper's work: waits for a connect under way and for the
    // library callbacks in progress, closes a live connection (500 ms) and
    // drops the library client. No listener call comes after it returns, and
    // every later action is refused. From inside one of the wrapper's own
    // callbacks it only stops the listener calls; dispose does the rest.
    void close();

    // Destroys the wrapper from any thread. Inside one of its own callbacks
    // (the owner destroyed by a slot of a library event) no listener call
    // comes after it returns, and a thread of its own finishes the library
    // client and destroys the wrapper once that callback has unwound: the
    // library can be neither waited on nor destroyed from its own thread.
    static void dispose(std::unique_ptr<MQTTClient> wrapper);

    // The reason of a connect failure. A broker's refusal (code 1 to 5) is
    // its answer as such; a failure of the library's own (a negative code:
    // nothing answered) says which address could not be reached, how, and
    // what to check, from the library's text for it.
    static std::string errorReason(int code, const std::string& libraryText = std::string(),
                                   const std::string& url = std::string());

    void log(Log::Level level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

private:
    friend class MQTTActionListener;
    friend struct MQTTConnectListener;
    friend struct MQTTDisconnectListener;
    friend struct MQTTSubscribeListener;
    friend struct MQTTUnSubscribeListener;
    friend struct MQTTPublishListener;
    class CallbackScope;

    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr message) override;
    void delivery_complete(mqtt::delivery_token_ptr token) override;

    void runConnect();
    void connectFailed(int returnCode, const std::string& libraryText);
    void connectDone(const mqtt::token& token, bool success);
    void disconnectDone(const mqtt::token& token, bool success);
    void subscribeDone(const mqtt::token& token, bool success);
    void unsubscribeDone(const mqtt::token& token, bool success);
    void publishDone(const mqtt::token& token, bool success);
    // Reports a subscription's or unsubscription's outcome with its topic.
    void topicDone(const mqtt::token& token, void (MQTTClientListener::*report)(const std::string&));

    // Takes an action's outcome on the library's thread: lets go of the
    // wrapper's hold on its token, then hands the outcome to done.
    void actionDone(const mqtt::token& token, bool success, MQTTActionListener::Done done);

    // Starts a library action on the current client and keeps its token; a
    // refused one leaves its reason in refusal, when given. The action is
    // called with the client and the user context to start it with.
    template <class Action>
    bool startAction(Action action, std::string* refusal = nullptr);
    // Starts it on the given library client (none: false) and keeps its token.
    template <class Action>
    bool runAction(const std::shared_ptr<mqtt::async_client>& current, Action action,
                   std::string* refusal = nullptr);

    // Starts it on the given library client and keeps its token; the
    // library's refusal is thrown on.
    template <class Action>
    void launch(const std::shared_ptr<mqtt::async_client>& library, Action action, bool connect);

    // The bookkeeping of the tokens held, see m_actions.
    std::uintptr_t beginAction(const mqtt::async_client* library, bool connect);
    void keepToken(std::uintptr_t id, mqtt::token_ptr& started);
    void abandonAction(std::uintptr_t id);
    void releaseToken(const mqtt::token& token);
    void forgetActions(const mqtt::async_client* library);
    // Waits for the last action started: timeoutMs < 0 without limit. True
    // once its outcome came, whatever it was.
    bool waitForLastAction(long timeoutMs);
    // Lets a library client finish its last action and closes its link.
    void finishLibraryClient(const std::shared_ptr<mqtt::async_client>& last);
    void reportRefusedPublish(const std::string& topic, const std::string& reason);
    void reportDroppedMessage(const std::string& topic, size_t size, size_t bound);

    // Lets a report through at most once per interval and counts the ones
    // held back meanwhile, so that a burst of one kind costs few log lines.
    class ReportLimiter
    {
    public:
        // True when a report is due; held is then how many were held back
        // since the last one.
        bool due(unsigned long& held);

    private:
        std::mutex m_mutex;
        bool m_reported = false;
        std::chrono::steady_clock::time_point m_last;
        unsigned long m_held = 0;
    };

    bool debug = false;
    std::string clientId;
    MQTTClientListener* listener;
    std::string url;
    std::atomic<size_t> m_maxPayload{0};

    std::unique_ptr<MQTTConnectListener> connectListener;
    std::unique_ptr<MQTTDisconnectListener> disconnectListener;
    std::unique_ptr<MQTTSubscribeListener> subscribeListener;
    std::unique_ptr<MQTTUnSubscribeListener> unsubscribeListener;
    std::unique_ptr<MQTTPublishListener> publishListener;
    mqtt::connect_options connectOptions;
    mqtt::ssl_options sslOptions;

    // Guards everything below and the settings above; never held while the
    // listener is called.
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::shared_ptr<mqtt::async_client> client;

    // Every action started and not yet finished, by the number it was started
    // with as its user context, and the last one started.
    //
    // A token is shared by whoever started the action and the library, which
    // lets go of it on its own thread right after the action's listener, and
    // frees it there when its count drops to zero. That count is changed
    // inside the library where ThreadSanitizer cannot see it, so a release of
    // ours on another thread, before or after, is taken for a race with the
    // free or with the library's last use of the token. Hence the wrapper's
    // one hold on a token is kept here, and it is let go by the listener
    // itself, on the library's thread before the library's own release; no
    // other thread keeps a copy, and a wait for an action waits for the
    // listener here, not on the token. The library's hold on a token it
    // never finishes goes with its client, whose destruction lets go of ours
    // on the same thread.
    enum class ActionState { Begun, Running, Finished, Abandoned };
    struct ActionRecord
    {
        const mqtt::async_client* library = nullptr;
        bool connect = false;
        ActionState state = ActionState::Begun;
        mqtt::token_ptr token;  // held while Running
        int waiters = 0;
    };
    // Drops a settled record that nobody looks at any more.
    void settleAction(std::map<std::uintptr_t, ActionRecord>::iterator it);
    std::map<std::uintptr_t, ActionRecord> m_actions;
    std::uintptr_t m_lastAction = 0;  // 0: none started yet
    std::condition_variable m_actionsChanged;

    bool m_connectPending = false;  // connect() called, its outcome not reported yet
    bool m_closeRequested = false;  // disconnect() asked while the connect was pending
    int m_closeTimeout = 0;
    bool m_closed = false;    // no listener call any more
    bool m_finished = false;  // close() has run
    int m_connectThreads = 0;
    int m_activeCallbacks = 0;
    ReportLimiter m_refusalReports;
    ReportLimiter m_dropReports;
};

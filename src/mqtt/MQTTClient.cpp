#include "MQTTClient.h"
#include "Message.h"

#include "Log.h"
#include "Thread.h"
#include "Utils.h"

#include <cstdarg>
#include <system_error>

namespace {

// The wrapper whose library callback runs on this thread, if any: close()
// called from inside a callback must not wait for that callback to end.
thread_local const MQTTClient* t_inCallbackOf = nullptr;

// The action this thread is starting inside the library, if any: the library
// may report its outcome before the call returns, on this very thread.
thread_local std::uintptr_t t_startingAction = 0;

// Numbers actions across every wrapper, so that the one a thread is starting
// names no other wrapper's.
std::atomic<std::uintptr_t> s_actionCount{0};

// How long an action's listener waits for the thread that started it to
// keep the token: that thread needs only the wrapper's lock once the library
// has taken the action, so this bound is never met in practice.
constexpr std::chrono::seconds kStartedWithin(10);

// The library gives up a connection attempt after this long.
constexpr int ConnectTimeoutSec = 5;

std::string firstTopic(const mqtt::token& token)
{
    mqtt::const_string_collection_ptr topics = token.get_topics();
    if (!topics || topics->empty())
        return std::string();
    return (*topics)[0];
}

// The library's text for a failed action: its token hands it out only in the
// exception that a wait on it throws. Called from the action's listener, when
// the token is complete and its lock free, so the wait returns at once.
std::string failureText(const mqtt::token& token)
{
    try {
        const_cast<mqtt::token&>(token).try_wait();
    } catch (const mqtt::exception& e) {
        return e.get_message();
    } catch (const std::exception&) {
    }
    return std::string();
}

// The library's words for a refused action: its exception carries only a
// return code, whose text the library gives separately.
std::string refusalReason(const std::exception& e)
{
    const auto* library = dynamic_cast<const mqtt::exception*>(&e);
    if (!library || !library->get_message().empty())
        return e.what();
    const std::string text = library->get_error_str();
    return text.empty() ? std::string(e.what()) : std::string(e.what()) + ": " + text;
}

// The library refuses a publish once this many wait to be sent (its default
// is 100): a burst of telemetry or a relay of many device messages must not
// be cut short. Publishing without a connection stays refused, so nothing
// piles up while offline.
constexpr int kMaxQueuedPublishes = 4096;

// Refused publishes, and dropped messages, are reported at most once per
// this interval.
constexpr std::chrono::seconds kReportInterval(5);

} // namespace

// ---------------------------------------------------------------------------
// MQTTMemoryPersistence

MQTTMemoryPersistence::~MQTTMemoryPersistence() = default;

void MQTTMemoryPersistence::open(const std::string&, const std::string&)
{
}

void MQTTMemoryPersistence::close()
{
}

void MQTTMemoryPersistence::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store.clear();
}

bool MQTTMemoryPersistence::contains_key(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_store.find(key) != m_store.end();
}

mqtt::string_collection MQTTMemoryPersistence::keys() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    mqtt::string_collection result;
    for (const auto& entry : m_store)
        result.push_back(entry.first);
    return result;
}

void MQTTMemoryPersistence::put(const std::string& key, const std::vector<mqtt::string_view>& buffers)
{
    std::string value;
    for (const mqtt::string_view& buffer : buffers)
        value.append(buffer.data(), buffer.size());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store[key] = std::move(value);
}

std::string MQTTMemoryPersistence::get(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_store.find(key);
    if (it == m_store.end())
        throw mqtt::persistence_exception(-2, "MQTTMemoryPersistance::get(): Key not found.");
    return it->second;
}

void MQTTMemoryPersistence::remove(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_store.find(key);
    if (it == m_store.end())
        throw mqtt::persistence_exception(-2);
    m_store.erase(it);
}

// ---------------------------------------------------------------------------
// Action listeners

void MQTTActionListener::on_failure(const mqtt::token& token)
{
    m_owner->actionDone(token, false, m_done);
}

void MQTTActionListener::on_success(const mqtt::token& token)
{
    m_owner->actionDone(token, true, m_done);
}

MQTTConnectListener::MQTTConnectListener(MQTTClient* owner)
    : MQTTActionListener(owner, &MQTTClient::connectDone)
{
}

MQTTDisconnectListener::MQTTDisconnectListener(MQTTClient* owner)
    : MQTTActionListener(owner, &MQTTClient::disconnectDone)
{
}

MQTTSubscribeListener::MQTTSubscribeListener(MQTTClient* owner)
    : MQTTActionListener(owner, &MQTTClient::subscribeDone)
{
}

MQTTUnSubscribeListener::MQTTUnSubscribeListener(MQTTClient* owner)
    : MQTTActionListener(owner, &MQTTClient::unsubscribeDone)
{
}

MQTTPublishListener::MQTTPublishListener(MQTTClient* owner)
    : MQTTActionListener(owner, &MQTTClient::publishDone)
{
}

// ---------------------------------------------------------------------------
// MQTTClient

// Marks one library callback in progress. Once the wrapper is closed it lets
// nothing through, and close() waits for the callbacks already inside. No
// exception leaves a library thread through it.
class MQTTClient::CallbackScope
{
public:
    explicit CallbackScope(MQTTClient* owner) : m_owner(owner)
    {
        std::lock_guard<std::mutex> lock(owner->m_mutex);
        if (owner->m_closed)
            return;
        ++owner->m_activeCallbacks;
        m_active = true;
        m_previous = t_inCallbackOf;
        t_inCallbackOf = owner;
    }

    ~CallbackScope()
    {
        if (!m_active)
            return;
        t_inCallbackOf = m_previous;
        std::lock_guard<std::mutex> lock(m_owner->m_mutex);
        --m_owner->m_activeCallbacks;
        m_owner->m_idle.notify_all();
    }

    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    explicit operator bool() const { return m_active; }

    template <class F>
    void notify(F call)
    {
        try {
            call(m_owner->listener);
        } catch (const std::exception& e) {
            Log::error("[MQTTClient] ERROR: Event handler failed : %s", e.what());
        } catch (...) {
            Log::error("[MQTTClient] ERROR: Event handler failed with an unknown exception");
        }
    }

private:
    MQTTClient* m_owner;
    bool m_active = false;
    const MQTTClient* m_previous = nullptr;
};

MQTTClient::MQTTClient(MQTTClientListener* listener)
    : listener(listener)
    , connectListener(new MQTTConnectListener(this))
    , disconnectListener(new MQTTDisconnectListener(this))
    , subscribeListener(new MQTTSubscribeListener(this))
    , unsubscribeListener(new MQTTUnSubscribeListener(this))
    , publishListener(new MQTTPublishListener(this))
{
    // Links that set no id of their own (the server's, provisioning's) still
    // get one that nobody else can name, and none shares it with another.
    clientId = "vorn_mqtt_client_" + Utils::randomTag();
    connectOptions.set_keep_alive_interval(20);
    connectOptions.set_clean_session(true);
    connectOptions.set_connect_timeout(ConnectTimeoutSec);
    // The library's default (3.1.1, falling back to 3.1) also "falls back"
    // when a live link is lost: it reconnects by itself within a second at
    // MQTT 3.1, bypassing the owner's reconnect delay that spreads a fleet's
    // reconnections after a server outage. The brokers served speak 3.1.1.
    connectOptions.set_mqtt_version(MQTTVERSION_3_1_1);
}

MQTTClient::~MQTTClient()
{
    close();
}

void MQTTClient::setClientId(const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    clientId = value;
}

void MQTTClient::setMaxPayload(size_t bytes)
{
    m_maxPayload = bytes;
}

void MQTTClient::setUrl(const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    url = value;
}

void MQTTClient::setKeepAlive(int seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    connectOptions.set_keep_alive_interval(seconds);
}

void MQTTClient::setUsername(const std::string& username)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    connectOptions.set_user_name(username);
}

void MQTTClient::setPassword(const std::string& password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    connectOptions.set_password(password);
}

void MQTTClient::setEnableServerCertAuth(bool enable)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    sslOptions.set_enable_server_cert_auth(enable);
    connectOptions.set_ssl(sslOptions);
}

void MQTTClient::setWill(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    connectOptions.set_will(mqtt::will_options(topic, payload, qos, retained));
}

bool MQTTClient::connect()
{
    // The thread starts under the lock, so the bookkeeping below changes only
    // once it exists: close() must never wait for a thread that never began.
    // The thread itself waits for the lock before it looks at anything.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return true;
    try {
        // close() waits for this thread, so `this` outlives it.
        Thread::startDetached([this]() {
            try {
                runConnect();
            } catch (...) {
                Log::error("[MQTTClient] ERROR: Connect thread failed");
            }
            std::lock_guard<std::mutex> done(m_mutex);
            --m_connectThreads;
            m_idle.notify_all();
        });
    } catch (const std::system_error& e) {
        Log::error("[MQTTClient] ERROR: Could not start a thread to connect : %s", e.what());
        return false;
    }
    m_connectPending = true;
    m_closeRequested = false;
    ++m_connectThreads;
    return true;
}

void MQTTClient::runConnect()
{
    std::string serverUri;
    std::string id;
    mqtt::connect_options options;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_closed) {
            m_connectPending = false;
            return;
        }
        if (m_closeRequested) {
            // Closed before the attempt even began: report the close asked for.
            m_connectPending = false;
            m_closeRequested = false;
            lock.unlock();
            CallbackScope scope(this);
            if (scope)
                scope.notify([](MQTTClientListener* l) { l->onDisconnected(); });
            return;
        }
        serverUri = url;
        id = clientId;
        options = connectOptions;
    }

    log(Log::Debug, "Connecting to %s as %s", Log::maskSecrets(serverUri).c_str(), id.c_str());
    int failureCode = 0;
    std::string failure;
    try {
        mqtt::create_options createOptions;
        createOptions.set_max_buffered_messages(kMaxQueuedPublishes);
        // The store dies with the library client, after it: nothing one
        // connection leaves behind reaches the next.
        auto store = std::make_shared<MQTTMemoryPersistence>();
        // The library lets go of the tokens it never finished as the client
        // goes; ours go right after, on the same thread.
        std::shared_ptr<mqtt::async_client> fresh(
            new mqtt::async_client(serverUri, id, createOptions, store.get()),
            [this, store](mqtt::async_client* library) {
                delete library;
                forgetActions(library);
            });
        // Set here and only here, before the client's first action: the
        // library holds its client's lock while it registers the callbacks
        // with its C layer, the reverse of the order in which it completes
        // an action, so no action of this client may be under way meanwhile.
        fresh->set_callback(*this);
        std::shared_ptr<mqtt::async_client> previous;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            previous = client;
            client = fresh;
        }
        // The previous library client goes here, outside the lock; an action
        // that another thread started on it holds its own reference.
        previous.reset();
        launch(fresh, [&](mqtt::async_client& c, void* context) {
            return c.connect(options, context, *connectListener);
        }, true);
        return;
    } catch (const mqtt::exception& e) {
        // An unknown URL scheme, for one: the attempt fails like any other,
        // so the owner's retries carry on.
        Log::error("[MQTTClient] ERROR: Could not connect to %s : %s", Log::maskSecrets(serverUri).c_str(), e.what());
        failureCode = e.get_return_code();
        failure = refusalReason(e);
    } catch (const std::exception& e) {
        Log::error("[MQTTClient] ERROR: Could not connect to %s : %s", Log::maskSecrets(serverUri).c_str(), e.what());
        failureCode = -1;
        failure = e.what();
    }
    connectFailed(failureCode == 0 ? -1 : failureCode, failure);
}

void MQTTClient::connectFailed(int returnCode, const std::string& libraryText)
{
    CallbackScope scope(this);
    if (!scope)
        return;
    bool closeRequested = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connectPending = false;
        closeRequested = m_closeRequested;
        m_closeRequested = false;
    }
    if (closeRequested) {
        scope.notify([](MQTTClientListener* l) { l->onDisconnected(); });
        return;
    }
    std::string serverUri;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        serverUri = url;
    }
    const std::string reason = errorReason(returnCode, libraryText, serverUri);
    log(Log::Error, "Connect failed (%d) : %s", returnCode, reason.c_str());
    scope.notify([&reason](MQTTClientListener* l) { l->onConnectFailed(reason); });
}

bool MQTTClient::disconnect(int timeout)
{
    std::shared_ptr<mqtt::async_client> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return false;
        if (m_connectPending) {
            // The library refuses a disconnect while connecting, and the
            // connection would come up anyway: close it as soon as it does.
            m_closeRequested = true;
            m_closeTimeout = timeout;
            return true;
        }
        current = client;
    }
    return runAction(current, [&](mqtt::async_client& c, void* context) {
        return c.disconnect(timeout, context, *disconnectListener);
    });
}

template <class Action>
bool MQTTClient::startAction(Action action, std::string* refusal)
{
    std::shared_ptr<mqtt::async_client> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            if (refusal)
                *refusal = "the client is closed";
            return false;
        }
        current = client;
    }
    return runAction(current, action, refusal);
}

template <class Action>
bool MQTTClient::runAction(const std::shared_ptr<mqtt::async_client>& current, Action action,
                           std::string* refusal)
{
    if (!current) {
        if (refusal)
            *refusal = "not connected";
        return false;
    }
    try {
        launch(current, action, false);
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "Action refused : %s", e.what());
        if (refusal)
            *refusal = refusalReason(e);
        return false;
    }
}

template <class Action>
void MQTTClient::launch(const std::shared_ptr<mqtt::async_client>& library, Action action, bool connect)
{
    const std::uintptr_t id = beginAction(library.get(), connect);
    const std::uintptr_t outer = t_startingAction;
    t_startingAction = id;
    // Left holding the token only when the action finished inside the call,
    // on this thread, where the library also let go of it.
    mqtt::token_ptr started;
    try {
        started = action(*library, reinterpret_cast<void*>(id));
    } catch (...) {
        t_startingAction = outer;
        abandonAction(id);
        throw;
    }
    t_startingAction = outer;
    keepToken(id, started);
}

std::uintptr_t MQTTClient::beginAction(const mqtt::async_client* library, bool connect)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uintptr_t id = ++s_actionCount;
    ActionRecord& action = m_actions[id];
    action.library = library;
    action.connect = connect;
    return id;
}

void MQTTClient::keepToken(std::uintptr_t id, mqtt::token_ptr& started)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uintptr_t previous = m_lastAction;
    m_lastAction = id;
    auto it = m_actions.find(id);
    if (it != m_actions.end() && it->second.state == ActionState::Begun) {
        it->second.token.swap(started);
        it->second.state = ActionState::Running;
    }
    auto before = m_actions.find(previous);
    if (before != m_actions.end())
        settleAction(before);
    m_actionsChanged.notify_all();
}

void MQTTClient::abandonAction(std::uintptr_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_actions.erase(id);
    m_actionsChanged.notify_all();
}

void MQTTClient::releaseToken(const mqtt::token& token)
{
    const auto id = reinterpret_cast<std::uintptr_t>(token.get_user_context());
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_actions.find(id);
    if (it == m_actions.end())
        return;
    // Finished inside the call that started it, on this thread: the record
    // stays for that call to find, and the token is still the caller's.
    const bool insideTheCall = it->second.state == ActionState::Begun && t_startingAction == id;
    // Reported before the call that started it returned on another thread:
    // the token is not ours to let go yet.
    if (it->second.state == ActionState::Begun && !insideTheCall) {
        m_actionsChanged.wait_for(lock, kStartedWithin, [this, id]() {
            auto found = m_actions.find(id);
            return found == m_actions.end() || found->second.state != ActionState::Begun;
        });
        it = m_actions.find(id);
        if (it == m_actions.end())
            return;
    }
    // Let go under the lock: the library still holds the token, so this
    // only counts down, and whoever frees the token later after taking the
    // lock (the client's destruction frees a connect's) is ordered after it.
    it->second.token.reset();
    it->second.state = ActionState::Finished;
    if (!insideTheCall)
        settleAction(it);
    m_actionsChanged.notify_all();
}

void MQTTClient::forgetActions(const mqtt::async_client* library)
{
    std::vector<mqtt::token_ptr> unfinished;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_actions.begin(); it != m_actions.end();) {
            auto next = std::next(it);
            if (it->second.library == library && it->second.state == ActionState::Running) {
                unfinished.push_back(std::move(it->second.token));
                it->second.state = ActionState::Abandoned;
                settleAction(it);
            }
            it = next;
        }
        m_actionsChanged.notify_all();
    } catch (const std::exception& e) {
        Log::error("[MQTTClient] ERROR: Could not let go of the unfinished actions : %s", e.what());
    }
}

void MQTTClient::settleAction(std::map<std::uintptr_t, ActionRecord>::iterator it)
{
    const ActionRecord& action = it->second;
    const bool settled = action.state == ActionState::Finished || action.state == ActionState::Abandoned;
    if (settled && action.waiters == 0 && it->first != m_lastAction)
        m_actions.erase(it);
}

bool MQTTClient::waitForLastAction(long timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uintptr_t id = m_lastAction;
    auto it = m_actions.find(id);
    if (it == m_actions.end())
        return false;
    // The record stays while anyone waits on it, even once a later action
    // has become the last.
    ++it->second.waiters;
    auto settled = [this, id]() {
        const ActionState state = m_actions.at(id).state;
        return state == ActionState::Finished || state == ActionState::Abandoned;
    };
    if (timeoutMs < 0)
        m_actionsChanged.wait(lock, settled);
    else if (timeoutMs > 0)
        m_actionsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), settled);
    it = m_actions.find(id);
    const bool finished = it->second.state == ActionState::Finished;
    --it->second.waiters;
    settleAction(it);
    return finished;
}

void MQTTClient::actionDone(const mqtt::token& token, bool success, MQTTActionListener::Done done)
{
    try {
        releaseToken(token);
    } catch (const std::exception& e) {
        Log::error("[MQTTClient] ERROR: Could not let go of an action's token : %s", e.what());
    }
    (this->*done)(token, success);
}

// Lets a library client finish: a connect under way is given its own
// time-out and a little more; any other action a short while, since a QoS 1
// publish cut off by a lost connection never completes. No wait here is
// unbounded: a broker that drops the link while it is being closed (another
// link took over the client id) never completes the disconnect, and the
// thread that closes may be the manager's.
void MQTTClient::finishLibraryClient(const std::shared_ptr<mqtt::async_client>& last)
{
    bool connecting = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_actions.find(m_lastAction);
        connecting = it != m_actions.end() && it->second.connect;
    }
    waitForLastAction(connecting ? (ConnectTimeoutSec + 2) * 1000L : 2000L);
    std::string refusal;
    try {
        if (!last->is_connected())
            return;
    } catch (const std::exception& e) {
        Log::error("[MQTTClient] Disconnect failed : %s", e.what());
        return;
    }
    if (!runAction(last, [this](mqtt::async_client& c, void* context) {
            return c.disconnect(500, context, *disconnectListener);
        }, &refusal)) {
        Log::error("[MQTTClient] Disconnect failed : %s", refusal.c_str());
        return;
    }
    waitForLastAction(2000);
}

bool MQTTClient::subscribe(const std::string& topic, int qos, std::string* refusal)
{
    return startAction([&](mqtt::async_client& c, void* context) {
        return c.subscribe(topic, qos, context, *subscribeListener);
    }, refusal);
}

bool MQTTClient::unsubscribe(const std::string& topic)
{
    return startAction([&](mqtt::async_client& c, void* context) {
        return c.unsubscribe(topic, context, *unsubscribeListener);
    });
}

bool MQTTClient::publish(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    // The library would send a longer topic with its length cut to 16 bits,
    // and the broker would drop the whole link for the malformed packet.
    if (topic.size() > MQTT::Message::MaxTopicBytes) {
        reportRefusedPublish(topic, "the topic is longer than MQTT allows (65535 bytes)");
        return false;
    }
    std::string refusal;
    const bool accepted = startAction([&](mqtt::async_client& c, void* context) -> mqtt::token_ptr {
        mqtt::message_ptr message = mqtt::make_message(topic, payload, qos, retained);
        return c.publish(message, context, *publishListener);
    }, &refusal);
    if (!accepted)
        reportRefusedPublish(topic, refusal);
    return accepted;
}

bool MQTTClient::ReportLimiter::due(unsigned long& held)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (m_reported && now - m_last < kReportInterval) {
        ++m_held;
        return false;
    }
    m_reported = true;
    m_last = now;
    held = m_held;
    m_held = 0;
    return true;
}

void MQTTClient::reportRefusedPublish(const std::string& topic, const std::string& reason)
{
    // A burst refused for one cause would flood the log.
    unsigned long suppressed = 0;
    if (!m_refusalReports.due(suppressed))
        return;
    const std::string shownTopic = Log::cut(topic, 256);
    if (suppressed == 0)
        Log::warning("[MQTTClient] WARN: Publish on %s refused : %s", shownTopic.c_str(), reason.c_str());
    else
        Log::warning("[MQTTClient] WARN: Publish on %s refused : %s (%lu more refused since the last report)",
                     shownTopic.c_str(), reason.c_str(), suppressed);
}

void MQTTClient::reportDroppedMessage(const std::string& topic, size_t size, size_t bound)
{
    // Whoever may publish there may do so as fast as the broker takes it.
    unsigned long suppressed = 0;
    if (!m_dropReports.due(suppressed))
        return;
    std::string from;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        from = url;
    }
    const std::string since =
        suppressed == 0 ? std::string() : " (" + std::to_string(suppressed) + " more dropped since the last report)";
    Log::warning("[MQTTClient] WARN: Message from %s on %s dropped unread : %zu bytes, above the bound of %zu bytes%s",
                 Log::maskSecrets(from).c_str(), Log::cut(topic, 256).c_str(), size, bound, since.c_str());
}

bool MQTTClient::wait(int timeout)
{
    return waitForLastAction(timeout);
}

bool MQTTClient::isConnected() const
{
    std::shared_ptr<mqtt::async_client> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        current = client;
    }
    return current && current->is_connected();
}

void MQTTClient::close()
{
    const bool fromCallback = t_inCallbackOf == this;
    std::shared_ptr<mqtt::async_client> last;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_finished)
            return;
        m_closed = true;
        // The library client cannot be waited on from its own thread: the
        // rest is left to dispose(), which finishes it from a thread of its own.
        if (fromCallback)
            return;
        m_finished = true;
        m_idle.wait(lock, [this]() { return m_connectThreads == 0 && m_activeCallbacks == 0; });
        last.swap(client);
    }
    if (!last)
        return;
    try {
        last->disable_callbacks();
    } catch (const std::exception&) {
        // Refused while connected; callbacks that still come are dropped by
        // the closed flag.
    }
    finishLibraryClient(last);
}

void MQTTClient::dispose(std::unique_ptr<MQTTClient> wrapper)
{
    if (!wrapper)
        return;
    if (t_inCallbackOf != wrapper.get()) {
        wrapper.reset();
        return;
    }
    wrapper->close();
    MQTTClient* raw = wrapper.release();
    try {
        Thread::startDetached([raw]() {
            try {
                std::unique_ptr<MQTTClient> owned(raw);
                {
                    std::unique_lock<std::mutex> lock(owned->m_mutex);
                    owned->m_idle.wait(lock, [&owned]() { return owned->m_activeCallbacks == 0; });
                }
                owned.reset();
            } catch (...) {
                Log::error("[MQTTClient] ERROR: Could not release the library client");
            }
        });
    } catch (const std::system_error& e) {
        // Neither waited on nor destroyed from its own thread, the library
        // client is left as it is: a leak, where the alternative is a hang.
        Log::error("[MQTTClient] ERROR: Could not start a thread to release the library client : %s", e.what());
    }
}

std::string MQTTClient::errorReason(int code, const std::string& libraryText, const std::string& url)
{
    static const std::map<int, std::string> brokerAnswers = {
        {0, "Connection accepted"},
        {1, "Unacceptable protocol version"},
        {2, "Identifier rejected"},
        {3, "Service unavailable"},
        {4, "Bad user name or password"},
        {5, "Not authorized"},
    };
    if (code >= 0) {
        auto it = brokerAnswers.find(code);
        return it == brokerAnswers.end() ? std::string("Unknown reason") : it->second;
    }
    // The library's words for the two common cases: nobody accepted the TCP
    // connection, or nothing answered in time once it was open.
    std::string what;
    std::string check;
    if (libraryText == "TCP/TLS connect failure") {
        what = "connection refused or host unreachable";
        check = "check that a broker runs there and that the url's host and port are right";
    } else if (libraryText.find("timeout") != std::string::npos) {
        what = "no answer within " + std::to_string(ConnectTimeoutSec) + " s";
        check = "check that the url's host and port name an MQTT broker that can be reached";
    } else {
        what = libraryText.empty() ? std::string("connection failed") : libraryText;
        check = "check the url's scheme, host name and port";
    }
    return "could not connect to " + Log::maskSecrets(url) + " : " + what + " (" + check + ")";
}

void MQTTClient::log(Log::Level level, const char* fmt, ...)
{
    if (!debug)
        return;
    std::string format = std::string("[MQTTClient] ") + fmt;
    va_list args;
    va_start(args, fmt);
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

void MQTTClient::connected(const std::string&)
{
    CallbackScope scope(this);
    if (!scope)
        return;
    bool closeRequested = false;
    int timeout = 0;
    std::shared_ptr<mqtt::async_client> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connectPending = false;
        closeRequested = m_closeRequested;
        m_closeRequested = false;
        timeout = m_closeTimeout;
        current = client;
    }
    if (!closeRequested) {
        scope.notify([](MQTTClientListener* l) { l->onConnected(); });
        return;
    }
    // A close was asked for while connecting: the link is never announced.
    const bool started = runAction(current, [&](mqtt::async_client& c, void* context) {
        return c.disconnect(timeout, context, *disconnectListener);
    });
    if (!started)
        Log::error("[MQTTClient] Disconnect failed.");
}

void MQTTClient::connection_lost(const std::string&)
{
    CallbackScope scope(this);
    if (scope)
        scope.notify([](MQTTClientListener* l) { l->onDisconnected(); });
}

void MQTTClient::message_arrived(mqtt::const_message_ptr message)
{
    CallbackScope scope(this);
    if (!scope || !message)
        return;
    // Checked before the payload is copied once more or parsed: this is the
    // library's one receive thread, which every link's messages wait for.
    const size_t bound = m_maxPayload.load();
    const size_t size = message->get_payload().size();
    if (bound != 0 && size > bound) {
        reportDroppedMessage(message->get_topic(), size, bound);
        return;
    }
    scope.notify([&message](MQTTClientListener* l) {
        l->onMessageReceived(message->get_topic(), message->to_string(), message->get_qos(),
                             message->is_retained());
    });
}

void MQTTClient::delivery_complete(mqtt::delivery_token_ptr delivered)
{
    CallbackScope scope(this);
    if (!scope || !delivered)
        return;
    const int id = delivered->get_message_id();
    scope.notify([id](MQTTClientListener* l) { l->onMessageDelivered(id); });
}

void MQTTClient::connectDone(const mqtt::token& done, bool success)
{
    if (!success)
        connectFailed(done.get_return_code(), failureText(done));
}

void MQTTClient::disconnectDone(const mqtt::token&, bool success)
{
    if (!success) {
        Log::error("[MQTTClient] Disconnect failed.");
        return;
    }
    CallbackScope scope(this);
    if (scope)
        scope.notify([](MQTTClientListener* l) { l->onDisconnected(); });
}

void MQTTClient::subscribeDone(const mqtt::token& done, bool success)
{
    topicDone(done, success ? &MQTTClientListener::onSubscribed : &MQTTClientListener::onSubscribeFailed);
}

void MQTTClient::unsubscribeDone(const mqtt::token& done, bool success)
{
    topicDone(done, success ? &MQTTClientListener::onUnsubscribed : &MQTTClientListener::onUnsubscribeFailed);
}

void MQTTClient::topicDone(const mqtt::token& done, void (MQTTClientListener::*report)(const std::string&))
{
    CallbackScope scope(this);
    if (!scope)
        return;
    const std::string topic = firstTopic(done);
    scope.notify([&topic, report](MQTTClientListener* l) { (l->*report)(topic); });
}

void MQTTClient::publishDone(const mqtt::token& done, bool success)
{
    CallbackScope scope(this);
    if (!scope)
        return;
    const int id = done.get_message_id();
    if (success)
        scope.notify([id](MQTTClientListener* l) { l->onMessageSent(id); });
    else
        scope.notify([id](MQTTClientListener* l) { l->onMessageSendFailed(id); });
}

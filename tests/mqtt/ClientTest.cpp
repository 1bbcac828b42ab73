#include "mqtt/Client.h"

#include "BoundedChild.h"
#include "Log.h"
#include "Mosquitto.h"
#include "TestHooks.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

using testsupport::Mosquitto;
using testsupport::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

struct Received
{
    std::string topic;
    std::string payload;
    bool retained;
};

// Everything one client hands to its slots, for the test thread to look at.
class Recorder
{
public:
    explicit Recorder(MQTT::Client& client) : m_client(client)
    {
        m_ids[0] = client.messageReceived.connect([this](const MQTT::Message& m) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back({m.topic(), m.payload(), m.retained});
        });
        m_ids[1] = client.connected.connect([this]() { stamp(m_connected); });
        m_ids[2] = client.disconnected.connect([this]() { stamp(m_disconnected); });
        m_ids[3] = client.connectFailed.connect([this](const std::string& reason) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failures.push_back(reason);
            m_failureTimes.push_back(Clock::now());
        });
        m_ids[4] = client.unsubscribed.connect([this](const std::string&) { stamp(m_unsubscribed); });
    }

    // The client may outlive the recorder and still emit while it closes.
    ~Recorder()
    {
        m_client.messageReceived.disconnect(m_ids[0]);
        m_client.connected.disconnect(m_ids[1]);
        m_client.disconnected.disconnect(m_ids[2]);
        m_client.connectFailed.disconnect(m_ids[3]);
        m_client.unsubscribed.disconnect(m_ids[4]);
    }

    std::vector<Received> messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    // Waits for a message on the topic and returns it.
    bool waitMessage(const std::string& topic, Received* out = nullptr,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        return waitFor([&]() {
            for (const Received& r : messages())
                if (r.topic == topic) {
                    if (out)
                        *out = r;
                    return true;
                }
            return false;
        }, timeout);
    }
    bool hasMessage(const std::string& topic) const { return waitMessage(topic, nullptr, std::chrono::milliseconds(0)); }

    std::vector<Clock::time_point> connected() const { return copy(m_connected); }
    std::vector<Clock::time_point> disconnected() const { return copy(m_disconnected); }
    std::vector<Clock::time_point> unsubscribed() const { return copy(m_unsubscribed); }
    std::vector<Clock::time_point> failureTimes() const { return copy(m_failureTimes); }
    std::vector<std::string> failures() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failures;
    }

private:
    void stamp(std::vector<Clock::time_point>& list)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        list.push_back(Clock::now());
    }
    std::vector<Clock::time_point> copy(const std::vector<Clock::time_point>& list) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return list;
    }

    MQTT::Client& m_client;
    int m_ids[5] = {};
    mutable std::mutex m_mutex;
    std::vector<Received> m_messages;
    std::vector<Clock::time_point> m_connected, m_disconnected, m_unsubscribed, m_failureTimes;
    std::vector<std::string> m_failures;
};

std::string clientId(const std::string& suffix)
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("kt-") + info->name() + "-" + suffix + "-" + std::to_string(::getpid());
}

void setUp(MQTT::Client& client, const std::string& url, const std::string& id)
{
    client.setUrl(url);
    client.setClientId(clientId(id));
}

bool connectAndWait(MQTT::Client& client)
{
    client.connect();
    return client.connected.semaphore.Wait(10000);
}

// An observer without a base that records everything under "#".
class Observer
{
public:
    explicit Observer(const Mosquitto& broker, const std::string& filter = "#") : recorder(client)
    {
        setUp(client, broker.url(), "observer");
        if (!connectAndWait(client))
            throw std::runtime_error("observer could not connect");
        client.subscribe(filter, 0);
        if (!client.subscribed.semaphore.Wait(5000))
            throw std::runtime_error("observer could not subscribe");
    }
    MQTT::Client client;
    Recorder recorder;
};

double secondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

class Handler
{
public:
    void onConfig(const MQTT::Message& m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(m.payload());
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

} // namespace

TEST(MqttClient, RandomStaysInItsBounds)
{
    EXPECT_EQ(MQTT::Client::random(0, 0), 0);
    EXPECT_EQ(MQTT::Client::random(0, -3), 0);
    std::set<int> drawn;
    for (int i = 0; i < 200; ++i)
        drawn.insert(MQTT::Client::random(0, 1));
    EXPECT_EQ(drawn, (std::set<int>{0, 1}));
}

TEST(MqttClient, PublishAndReceiveUnderTheBase)
{
    Mosquitto broker;
    Observer observer(broker);

    MQTT::Client client;
    Recorder recorder(client);
    Handler handler;
    setUp(client, broker.url(), "device");
    client.setBase("vorn/device");
    EXPECT_FALSE(client.publish("status", "early")) << "nothing is sent before a connection";
    ASSERT_TRUE(connectAndWait(client));
    EXPECT_TRUE(client.isConnected());

    EXPECT_TRUE(client.publish("status", nlohmann::json{{"b", 1}, {"a", "\xc3\xa4"}}, 0, false));
    nlohmann::ordered_json ordered;
    ordered["progress"] = 5;
    ordered["message"] = "m";
    EXPECT_TRUE(client.publish("/progress", ordered));
    Received r;
    ASSERT_TRUE(observer.recorder.waitMessage("vorn/device/status", &r));
    EXPECT_EQ(r.payload, "{\"a\":\"\xc3\xa4\",\"b\":1}");
    ASSERT_TRUE(observer.recorder.waitMessage("vorn/device/progress", &r));
    EXPECT_EQ(r.payload, "{\"progress\":5,\"message\":\"m\"}");

    client.subscribe("+/request/+", 0);
    ASSERT_TRUE(client.subscribed.semaphore.Wait(5000));
    client.subscribe("config/set", &handler, &Handler::onConfig, 1);
    ASSERT_TRUE(client.subscribed.semaphore.Wait(5000));

    observer.client.publish("vorn/device/info/request/1", "{}");
    observer.client.publish("vorn/device/config/set", "{\"x\":1}");
    ASSERT_TRUE(recorder.waitMessage("vorn/device/info/request/1"));
    ASSERT_TRUE(waitFor([&]() {
        std::lock_guard<std::mutex> lock(handler.mutex);
        return handler.seen.size() == 1;
    }));
    EXPECT_EQ(handler.seen[0], "{\"x\":1}");
    EXPECT_FALSE(recorder.hasMessage("vorn/device/config/set")) << "a callback's topic skips the signal";

    // Only topics stored with a callback are unsubscribed, by their full topic.
    client.unsubscribe("+/request/+");
    client.unsubscribe("vorn/device/config/set");
    ASSERT_TRUE(waitFor([&]() { return recorder.unsubscribed().size() == 1; }));
    observer.client.publish("vorn/device/config/set", "{\"x\":2}");
    observer.client.publish("vorn/device/info/request/2", "{}");
    ASSERT_TRUE(recorder.waitMessage("vorn/device/info/request/2"));
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.seen.size(), 1u);
}

TEST(MqttClient, CallbackMayUnsubscribeItsOwnTopic)
{
    Mosquitto broker;
    Observer observer(broker);
    MQTT::Client client;
    setUp(client, broker.url(), "device");
    ASSERT_TRUE(connectAndWait(client));
    std::atomic<int> calls{0};
    client.subscribe("once", [&](const MQTT::Message&) {
        ++calls;
        client.unsubscribe("once");
    });
    ASSERT_TRUE(client.subscribed.semaphore.Wait(5000));
    observer.client.publish("once", "1");
    ASSERT_TRUE(client.unsubscribed.semaphore.Wait(5000));
    EXPECT_EQ(calls, 1);
}

// A slot that publishes runs on one thread while a library thread, inside a
// callback (a message delivered, a subscription or a publish acknowledged),
// emits the same signal. The library holds its own lock in some of those
// callbacks, and a publish needs that lock: a signal that kept a lock of its
// own across its slots would make the two wait for each other for ever, and
// no test could get its threads back.
TEST(MqttClient, SlotThatPublishesWhileALibraryCallbackEmitsTheSameSignalFinishes)
{
    Mosquitto broker;
    Observer observer(broker);
    using Arm = std::function<void(MQTT::Client&, const std::function<void()>&)>;
    using Fire = std::function<void(MQTT::Client&)>;
    const struct
    {
        const char* callback;
        Arm arm;
        Fire fire;
    } cases[] = {
        {"message",
         [](MQTT::Client& c, const std::function<void()>& emit) {
             c.subscribe("trigger", [emit](const MQTT::Message&) { emit(); });
             c.subscribed.semaphore.Wait(5000);
         },
         [&observer](MQTT::Client&) { observer.client.publish("trigger", "go"); }},
        {"subscribed",
         [](MQTT::Client& c, const std::function<void()>& emit) { c.subscribed.connect([emit](const std::string&) { emit(); }); },
         [](MQTT::Client& c) { c.subscribe("anything", 1); }},
        {"delivered",
         [](MQTT::Client& c, const std::function<void()>& emit) { c.messageDelivered.connect([emit](int) { emit(); }); },
         [](MQTT::Client& c) { c.publish("qos1", "1", 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callback);
        Signal<bool> finished; // as a download's end, reported from either side
        MQTT::Client client;
        setUp(client, broker.url(), c.callback);
        ASSERT_TRUE(connectAndWait(client));

        std::atomic<bool> inside{false};
        std::atomic<bool> delivering{false};
        std::atomic<bool> deliveryEmitted{false};
        std::atomic<bool> published{false};
        std::atomic<bool> done{false};
        finished.connect([&](bool fromLibrary) {
            if (fromLibrary)
                return;
            inside = true;
            // The library thread is inside its callback now, or the callback
            // never came (and the test fails below).
            waitFor([&] { return delivering.load(); });
            published = client.publish(std::string("done/") + c.callback, "1");
        });
        c.arm(client, [&] {
            if (delivering.exchange(true))
                return;
            finished.emit(true);
            deliveryEmitted = true;
        });

        std::thread other([&] {
            finished.emit(false);
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return inside.load(); }));
        c.fire(client);
        if (!waitFor([&] { return done.load() && deliveryEmitted.load(); }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "deadlock: the publishing slot and the %s callback wait for each other\n",
                         c.callback);
            std::_Exit(1);
        }
        other.join();
        EXPECT_TRUE(published);
        EXPECT_TRUE(observer.recorder.waitMessage(std::string("done/") + c.callback));
    }
}

TEST(MqttClient, AnswersRpcRequestsAndHandlerFailures)
{
    Mosquitto broker;
    Observer observer(broker);

    MQTT::Client client;
    setUp(client, broker.url(), "device");
    client.setBase("vorn/device");
    client.messageReceived.connect([&client](const MQTT::Message& m) {
        // The client hears its own answers too.
        if (m.isRpcResponse() || m.command() == "error")
            return;
        if (m.command() == "config/get")
            client.publishRPCOk(m.command(), m.rpcId(), {{"answer", m.json().value("q", 0)}});
        else if (m.command() == "config/bad")
            client.publishRPCError(m.command(), m.rpcId(), -1, "no such key");
        else
            throw std::runtime_error("cannot apply");
    });
    ASSERT_TRUE(connectAndWait(client));
    client.subscribe("#", 0);
    ASSERT_TRUE(client.subscribed.semaphore.Wait(5000));

    struct Row
    {
        const char* topic;
        const char* replyTopic;
        const char* reply;
    };
    const Row rows[] = {
        {"vorn/device/config/get/request/42", "vorn/device/config/get/response/42",
         "{\"completed\":true,\"data\":{\"answer\":7}}"},
        {"vorn/device/config/bad/request/a/b", "vorn/device/config/bad/response/a/b",
         "{\"completed\":false,\"error\":{\"cmd\":\"config/bad\",\"code\":-1,\"desc\":\"no such key\"}}"},
        {"vorn/device/config/set/request/7", "vorn/device/config/set/response/7",
         "{\"completed\":false,\"error\":\"cannot apply\"}"},
        {"vorn/device/config/set", "vorn/device/error", "cannot apply"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.topic);
        observer.client.publish(row.topic, "{\"q\":7}");
        Received r;
        ASSERT_TRUE(observer.recorder.waitMessage(row.replyTopic, &r));
        EXPECT_EQ(r.payload, row.reply);
        EXPECT_FALSE(r.retained);
    }
}

TEST(MqttClient, ThrowingCallbackWithoutBaseIsAnsweredOnTheResponseTopic)
{
    Mosquitto broker;
    Observer observer(broker);
    MQTT::Client client;
    setUp(client, broker.url(), "app");
    ASSERT_TRUE(connectAndWait(client));
    client.subscribe("app/cmd/request/5", [](const MQTT::Message& m) {
        (void)m.json().at("missing");
    });
    ASSERT_TRUE(client.subscribed.semaphore.Wait(5000));
    observer.client.publish("app/cmd/request/5", "not json");
    Received r;
    ASSERT_TRUE(observer.recorder.waitMessage("app/cmd/response/5", &r));
    const nlohmann::json reply = nlohmann::json::parse(r.payload);
    EXPECT_EQ(reply["completed"], false);
    EXPECT_TRUE(reply["error"].is_string());
}

TEST(MqttClient, RetainedWillAfterKillButNotAfterOrderlyClose)
{
    Mosquitto broker;
    const std::string url = broker.url();

    // Forked before this process starts any client thread.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        MQTT::Client client;
        setUp(client, url, "killed");
        client.setBase("vorn/device");
        client.setWill("status", "{\"state\":\"lost\"}");
        if (connectAndWait(client) && ::write(ready[1], "1", 1) == 1)
            for (;;)
                ::pause();
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool childReady = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(childReady);

    // An orderly end disconnects: the will stays unpublished.
    {
        MQTT::Client client;
        setUp(client, url, "orderly");
        client.setBase("vorn/orderly");
        client.setWill("status", "{\"state\":\"lost\"}");
        ASSERT_TRUE(connectAndWait(client));
    }

    Observer observer(broker, "vorn/#");
    Received r;
    ASSERT_TRUE(observer.recorder.waitMessage("vorn/device/status", &r));
    EXPECT_EQ(r.payload, "{\"state\":\"lost\"}");
    EXPECT_TRUE(r.retained);
    EXPECT_FALSE(observer.recorder.hasMessage("vorn/orderly/status"));
}

TEST(MqttClient, ReconnectsAfterBrokerRestartWithoutReplayingWhatWasRefused)
{
    Mosquitto broker;
    MQTT::Client client;
    Recorder recorder(client);
    setUp(client, broker.url(), "device");
    client.setMqttReconnectDelayMaxSec(1);
    ASSERT_TRUE(connectAndWait(client));

    broker.stop();
    ASSERT_TRUE(waitFor([&]() { return recorder.disconnected().size() == 1; }));
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.publish("while/down", "lost", 1, false));
    broker.start();
    Observer observer(broker);

    ASSERT_TRUE(waitFor([&]() { return recorder.connected().size() == 2; }, std::chrono::seconds(10)));
    const double delay = secondsBetween(recorder.disconnected()[0], recorder.connected()[1]);
    // 5 s plus 0 or 1 s, plus the library's own pace: with another client
    // connected in the process, its connect takes about 2 s more.
    EXPECT_GE(delay, 4.9);
    EXPECT_LE(delay, 6.0 + 3.0);
    EXPECT_TRUE(client.isConnected());

    EXPECT_TRUE(client.publish("after/reconnect", "fresh"));
    ASSERT_TRUE(observer.recorder.waitMessage("after/reconnect"));
    EXPECT_FALSE(observer.recorder.hasMessage("while/down"));
}

TEST(MqttClient, ConnectionEventsReachTheSlotsInTheirOrder)
{
    // The link drops while the slots of the connection are still at work:
    // the drop must not overtake them, or the owner would end up believing
    // in a link that is gone.
    Mosquitto broker;
    MQTT::Client client;
    std::mutex mutex;
    std::vector<std::string> order;
    std::atomic<bool> inConnectedSlot{false};
    int connectedId = client.connected.connect([&]() {
        inConnectedSlot = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("connected");
    });
    int disconnectedId = client.disconnected.connect([&]() {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("disconnected");
    });
    setUp(client, broker.url(), "ordered");
    client.connect();
    ASSERT_TRUE(waitFor([&]() { return inConnectedSlot.load(); }));
    broker.stop();
    ASSERT_TRUE(waitFor([&]() {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(order, (std::vector<std::string>{"connected", "disconnected"}));
    }
    client.disconnect();
    client.connected.disconnect(connectedId);
    client.disconnected.disconnect(disconnectedId);
}

TEST(MqttClient, StaysAwayAfterDisconnect)
{
    Mosquitto broker;
    MQTT::Client client;
    Recorder recorder(client);
    setUp(client, broker.url(), "device");
    ASSERT_TRUE(connectAndWait(client));

    EXPECT_TRUE(client.disconnect());
    ASSERT_TRUE(waitFor([&]() { return recorder.disconnected().size() == 1; }));
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.publish("t", "x"));

    // A loss while the reconnection is pending, then disconnect(): no retry.
    MQTT::Client second;
    Recorder secondRecorder(second);
    setUp(second, broker.url(), "second");
    ASSERT_TRUE(connectAndWait(second));
    broker.restart();
    ASSERT_TRUE(waitFor([&]() { return secondRecorder.disconnected().size() == 1; }));
    EXPECT_FALSE(second.disconnect());

    ::usleep(6500 * 1000);
    EXPECT_EQ(recorder.connected().size(), 1u);
    EXPECT_EQ(secondRecorder.connected().size(), 1u);
    EXPECT_TRUE(secondRecorder.failures().empty());
}

// Without its subscription a topic's messages never come: a refusal must show
// in a log kept at warnings, with the topic and the reason, whether the link
// was never up or the library refuses on a link that went down.
TEST(MqttClient, RefusedSubscriptionsAreLoggedAsWarnings)
{
    Mosquitto broker;
    const std::string url = broker.url();
    const testsupport::ChildOutcome outcome = testsupport::runBounded([&]() {
        MQTT::Client client;
        setUp(client, url, "refused");
        client.subscribe("before/connect", 0);
        if (!connectAndWait(client))
            return 2;
        client.subscribe("while/up", 0);
        if (!client.subscribed.semaphore.Wait(5000))
            return 3;
        client.disconnect();
        if (!client.disconnected.semaphore.Wait(5000))
            return 4;
        client.subscribe("after/disconnect", 1);
        return 0;
    }, std::chrono::seconds(30), Log::Warning);
    ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << outcome.output;
    struct Case
    {
        const char* topic;
        const char* line;  // null: accepted, no line
    };
    const Case cases[] = {
        {"before/connect", "[MQTT] WARN: Subscription to before/connect refused : not connected"},
        {"while/up", nullptr},
        {"after/disconnect", "[MQTT] WARN: Subscription to after/disconnect refused : MQTT error [-3]"},
    };
    for (const Case& c : cases) {
        const std::string topic = std::string(" ") + c.topic + " ";
        std::string found;
        std::istringstream lines(outcome.output);
        for (std::string line; std::getline(lines, line);)
            if (line.find(topic) != std::string::npos)
                found = line;
        if (c.line == nullptr)
            EXPECT_EQ(found, "") << outcome.output;
        else
            EXPECT_NE(found.find(c.line), std::string::npos) << c.topic << "\n" << outcome.output;
    }
}

TEST(MqttClient, DisconnectWhileConnectingNeverAnnouncesTheLink)
{
    Mosquitto broker;
    MQTT::Client client;
    Recorder recorder(client);
    setUp(client, broker.url(), "device");
    client.connect();
    EXPECT_TRUE(client.disconnect());
    ASSERT_TRUE(waitFor([&]() { return recorder.disconnected().size() == 1; }));
    ::usleep(300 * 1000);
    EXPECT_TRUE(recorder.connected().empty());
    EXPECT_FALSE(client.isConnected());
}

TEST(MqttClient, UserAndPasswordAreCheckedByTheBroker)
{
    Mosquitto broker(Mosquitto::Users{{"dev", "s3cret"}});

    MQTT::Client good;
    setUp(good, broker.url(), "good");
    good.setUsername("dev");
    good.setPassword("s3cret");
    EXPECT_TRUE(connectAndWait(good));

    MQTT::Client bad;
    Recorder recorder(bad);
    setUp(bad, broker.url(), "bad");
    bad.setUsername("dev");
    bad.setPassword("wrong");
    bad.connect();
    ASSERT_TRUE(waitFor([&]() { return !recorder.failures().empty(); }));
    EXPECT_EQ(recorder.failures()[0], "Not authorized");
    EXPECT_TRUE(recorder.connected().empty());
}

TEST(MqttClient, ClosedPortAndUnknownSchemeFailAndRetry)
{
    const int closedPort = testsupport::freeTcpPort();
    MQTT::Client refused;
    Recorder refusedRecorder(refused);
    setUp(refused, "tcp://127.0.0.1:" + std::to_string(closedPort), "refused");

    MQTT::Client unknown;
    Recorder unknownRecorder(unknown);
    setUp(unknown, "foo://x:1", "unknown");

    refused.connect();
    unknown.connect();
    ASSERT_TRUE(waitFor([&]() { return refusedRecorder.failures().size() >= 2; }, std::chrono::seconds(9)));
    // Said as it is, with the address and what to check.
    EXPECT_EQ(refusedRecorder.failures()[0].rfind("could not connect to tcp://127.0.0.1:" + std::to_string(closedPort)
                                                      + " : connection refused or host unreachable (check",
                                                  0),
              0u)
        << refusedRecorder.failures()[0];
    const double gap = secondsBetween(refusedRecorder.failureTimes()[0], refusedRecorder.failureTimes()[1]);
    EXPECT_GE(gap, 4.9);
    EXPECT_LE(gap, 6.5);
    // A scheme the library rejects fails like any attempt, and retries go on.
    ASSERT_TRUE(waitFor([&]() { return unknownRecorder.failures().size() >= 2; }, std::chrono::seconds(3)));
    EXPECT_FALSE(unknown.isConnected());
}

TEST(MqttClient, SilentServerTimesOut)
{
    // Accepts the TCP connection (the kernel does) but never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    {
        MQTT::Client client;
        Recorder recorder(client);
        setUp(client, "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "silent");
        client.connect();
        ASSERT_TRUE(waitFor([&]() { return !recorder.failures().empty(); }, std::chrono::seconds(20)));
        EXPECT_NE(recorder.failures()[0].find(" : no answer within 5 s (check"), std::string::npos)
            << recorder.failures()[0];
        EXPECT_TRUE(recorder.connected().empty());
    }
    ::close(listener);
}

// The owner of a client may drop it from inside one of the client's own
// slots (a link rebuilt when it comes up, goes down or is told to): every
// signal, on whichever thread it is emitted, must survive that.
TEST(MqttClient, MayBeDestroyedFromItsOwnSlots)
{
    Mosquitto broker;
    Observer observer(broker);

    enum class Where { Connected, Disconnected, Message, Callback };
    for (Where where : {Where::Connected, Where::Disconnected, Where::Message, Where::Callback}) {
        SCOPED_TRACE(static_cast<int>(where));
        // The test's own calls and the destruction exclude each other
        // without a lock held across a call into the client: a slot on the
        // library's thread must never wait for a lock that a thread calling
        // into the library holds.
        std::mutex mutex;
        std::condition_variable idle;
        bool calling = false;
        std::unique_ptr<MQTT::Client> client(new MQTT::Client);
        std::atomic<bool> destroyed{false};
        auto destroy = [&]() {
            std::unique_ptr<MQTT::Client> doomed;
            {
                std::unique_lock<std::mutex> lock(mutex);
                idle.wait(lock, [&]() { return !calling; });
                doomed = std::move(client);
            }
            doomed.reset();
            destroyed = true;
        };
        auto call = [&](const std::function<void(MQTT::Client&)>& action) {
            MQTT::Client* target = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex);
                target = client.get();
                calling = target != nullptr;
            }
            if (target)
                action(*target);
            {
                std::lock_guard<std::mutex> lock(mutex);
                calling = false;
            }
            idle.notify_all();
        };
        setUp(*client, broker.url(), "doomed" + std::to_string(static_cast<int>(where)));
        client->setBase("vorn/doomed");
        if (where == Where::Connected)
            client->connected.connect(destroy);
        if (where == Where::Disconnected)
            client->disconnected.connect(destroy);
        if (where == Where::Message)
            client->messageReceived.connect([&](const MQTT::Message&) { destroy(); });
        call([](MQTT::Client& c) { c.connect(); });
        if (where != Where::Connected) {
            bool up = false;
            call([&](MQTT::Client& c) { up = c.connected.semaphore.Wait(10000); });
            ASSERT_TRUE(up);
            call([&](MQTT::Client& c) {
                if (where == Where::Disconnected)
                    c.disconnect();
                if (where == Where::Message)
                    c.subscribe("in", 0);
                if (where == Where::Callback)
                    c.subscribe("in", [&](const MQTT::Message&) { destroy(); });
            });
        }
        if (where == Where::Message || where == Where::Callback) {
            bool subscribed = false;
            call([&](MQTT::Client& c) { subscribed = c.subscribed.semaphore.Wait(5000); });
            ASSERT_TRUE(subscribed);
            observer.client.publish("vorn/doomed/in", "{}");
        }
        ASSERT_TRUE(waitFor([&]() { return destroyed.load(); }, std::chrono::seconds(10)));
    }
    // The library and the broker carry on for everyone else.
    observer.client.publish("still/here", "1");
    EXPECT_TRUE(observer.recorder.waitMessage("still/here"));
}

// Destroyed on another thread while its `connected` slot still runs: the
// destructor waits for the slot, which may still use the client (its actions
// are refused by then), rather than pulling the client from under it.
TEST(MqttClient, DestructorWaitsForARunningSignalThread)
{
    Mosquitto broker;
    std::atomic<bool> inSlot{false};
    std::atomic<bool> slotDone{false};
    std::atomic<bool> published{true};
    {
        MQTT::Client client;
        setUp(client, broker.url(), "slow");
        client.connected.connect([&]() {
            inSlot = true;
            ::usleep(300 * 1000);
            published = client.publish("late", "x");
            client.subscribe("late", [](const MQTT::Message&) {});
            client.connect();
            slotDone = true;
        });
        client.connect();
        ASSERT_TRUE(waitFor([&]() { return inSlot.load(); }, std::chrono::seconds(10)));
    }
    EXPECT_TRUE(slotDone);
    EXPECT_FALSE(published);
}

// What any publisher on the broker can send reaches the slots as plain data,
// and a handler's failure on it is still answered.
TEST(MqttClient, HostileMessagesReachTheSlotsAsData)
{
    Mosquitto broker;
    Observer observer(broker);
    MQTT::Client client;
    setUp(client, broker.url(), "device");
    std::mutex mutex;
    std::vector<MQTT::Message> kept;  // copied, as a message queue does
    client.messageReceived.connect([&](const MQTT::Message& m) {
        if (m.isRpcResponse())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            kept.push_back(m);
        }
        (void)m.json().at("key");  // throws for every one of them
    });
    ASSERT_TRUE(connectAndWait(client));
    client.subscribe("in/#", 0);
    ASSERT_TRUE(client.subscribed.semaphore.Wait(5000));

    const std::string longCommand = "in/" + std::string(60000, 'c');
    observer.client.publish(longCommand + "/request/1", "{}");
    observer.client.publish("in/deep/request/2", std::string(100000, '[') + std::string(100000, ']'));
    observer.client.publish("in/bytes/request/3", std::string("\xff\xfe\0x", 4));

    for (const char* reply : {"in/deep/response/2", "in/bytes/response/3"})
        EXPECT_TRUE(observer.recorder.waitMessage(reply)) << reply;
    EXPECT_TRUE(observer.recorder.waitMessage(longCommand + "/response/1"));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(kept.size(), 3u);
    for (const MQTT::Message& m : kept)
        EXPECT_TRUE(m.json().is_null() || m.json().is_object()) << m.topic().substr(0, 20);
    EXPECT_EQ(kept[2].payload(), std::string("\xff\xfe\0x", 4));
}

// The library refuses publishes beyond a number waiting to be sent; a burst
// from several threads on a live link must stay below it.
TEST(MqttClient, BurstOfPublishesFromSeveralThreadsAllReachTheBroker)
{
    Mosquitto broker;
    Observer observer(broker, "burst/#");
    MQTT::Client client;
    setUp(client, broker.url(), "burst");
    ASSERT_TRUE(connectAndWait(client));

    const int threads = 4;
    const int perThread = 500;
    std::atomic<int> accepted{0};
    std::vector<std::thread> publishers;
    for (int t = 0; t < threads; ++t)
        publishers.emplace_back([&, t]() {
            const std::string topic = "burst/" + std::to_string(t);
            for (int i = 0; i < perThread; ++i)
                if (client.publish(topic, std::to_string(i)))
                    ++accepted;
        });
    for (std::thread& publisher : publishers)
        publisher.join();
    EXPECT_EQ(accepted, threads * perThread);

    ASSERT_TRUE(waitFor([&]() { return observer.recorder.messages().size() >= size_t(threads * perThread); },
                        std::chrono::seconds(20)))
        << observer.recorder.messages().size() << " arrived";
    // Each thread's messages arrive whole and in their order.
    std::vector<int> next(threads, 0);
    for (const Received& r : observer.recorder.messages()) {
        const int t = r.topic.back() - '0';
        ASSERT_EQ(r.payload, std::to_string(next[t])) << r.topic;
        ++next[t];
    }
}

// A thread that cannot be started (the process at its limit of threads)
// must leave nothing behind that a later event or the destructor waits for.
// Run in a child, so that a destructor waiting for ever ends at the limit.
TEST(MqttClient, ThreadsThatCannotStartLeaveNothingToWaitFor)
{
    Mosquitto broker;
    const std::string url = broker.url();
    const auto promptly = [](const std::function<void()>& step) {
        const auto started = Clock::now();
        step();
        return Clock::now() - started < std::chrono::seconds(2);
    };
    const testsupport::ChildOutcome outcome = testsupport::runBounded([&]() {
        // No thread for the connection attempt.
        testsupport::limitThreadStarts(0);
        std::unique_ptr<MQTT::Client> client(new MQTT::Client);
        setUp(*client, url, "nothread");
        client->connect();
        if (testsupport::refusedThreadStarts() != 1)
            return 2;
        if (!promptly([&]() { client.reset(); }))
            return 3;

        // The attempt runs, but its 'connected' event finds no thread: it
        // reaches the slots all the same.
        const auto connectWithoutEvent = [&](const std::string& id) {
            testsupport::limitThreadStarts(1);
            client.reset(new MQTT::Client);
            setUp(*client, url, id);
            client->connect();
            return waitFor([&]() { return testsupport::refusedThreadStarts() == 1 && client->isConnected(); })
                   && client->connected.semaphore.Wait(5000);
        };
        if (!connectWithoutEvent("noevent"))
            return 4;
        if (!promptly([&]() { client.reset(); }))
            return 5;

        // Once threads start again, the events that follow reach the slots,
        // and the client connects again.
        if (!connectWithoutEvent("recovers"))
            return 6;
        testsupport::limitThreadStarts(-1);
        client->disconnect();
        if (!client->disconnected.semaphore.Wait(5000))
            return 7;
        client->connect();
        if (!client->connected.semaphore.Wait(10000) || !client->publish("after", "x"))
            return 8;
        if (!promptly([&]() { client.reset(); }))
            return 9;
        return 0;
    }, std::chrono::seconds(30));
    EXPECT_FALSE(outcome.timedOut) << outcome.output;
    EXPECT_TRUE(outcome.exited) << outcome.output;
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("[MQTTClient] ERROR: Could not start a thread to connect : "), std::string::npos)
        << outcome.output;
}

#include "clock/GPS.h"

#include "Log.h"
#include "Url.h"
#include "Utils.h"
#include "mqtt/Client.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>

namespace vorn {
namespace Clock {

namespace {

const char* const TimeKeys[] = {"timestamp", "time", "unixtime"};

const char TimeFormat[] = "%Y-%m-%dT%H:%M:%SZ";

DateTime parseText(const std::string& text)
{
    // A text that stops early or names a day that does not exist is no
    // time at all, not the part of it that could be read.
    DateTime utc;
    if (!DateTime::fromStringUTC(text, TimeFormat, utc))
        return DateTime();
    return Source::fromUnixSeconds(static_cast<long long>(utc.toUnixTime()));
}

DateTime parseNumber(double seconds)
{
    // 2^63 is exact as a double; everything from there on, NaN and the
    // infinities have no time_t.
    const double limit = 9223372036854775808.0;
    if (!std::isfinite(seconds) || seconds >= limit || seconds < -limit)
        return DateTime();
    return Source::fromUnixSeconds(static_cast<long long>(std::trunc(seconds)));
}

} // namespace

GPS::GPS(int priority, const Url& url)
    : Source("gps", priority)
    , client(std::make_shared<MQTT::Client>())
    , topic(getTopic(url))
{
    // An id of its own, and nothing in it that names another link: the time
    // broker is anybody's, and what it learns must not let it throw the
    // management or device link off theirs. Two sources on one broker, or
    // the sources of a clock manager and of the one replacing it, would
    // otherwise each throw the other off at every connection.
    client->setClientId("kelmon_gpsclksrc_" + Utils::randomTag());
    client->connected.connect_member(this, &GPS::sync);
    client->disconnected.connect_member(this, &GPS::onDisconnected);
    client->connectFailed.connect_member(this, &GPS::onConnectFailed);
    client->setUrl(getUrl(url));
    client->setUsername(url.username());
    client->setPassword(url.password());
    client->connect();
}

GPS::~GPS()
{
    if (client->isConnected()) {
        std::unique_lock<std::mutex> lock(m_disconnectMutex);
        const unsigned long seen = m_disconnects;
        lock.unlock();
        client->disconnect();
        lock.lock();
        // A failed disconnection emits nothing: the wait has an end so that
        // rebuilding the clock manager never hangs on a broker.
        if (!m_disconnectDone.wait_for(lock, std::chrono::milliseconds(DisconnectWaitMs),
                                       [this, seen] { return m_disconnects != seen; }))
            Log::error("[Clock::Source::GPS] ERROR: No disconnection after %d ms", DisconnectWaitMs);
    }
    // Waits for the client's threads, so no slot of this source runs later.
    client.reset();
}

void GPS::sync()
{
    try {
        if (!stopped && !subscribed && client->isConnected()) {
            subscribed = true;
            client->subscribe(topic, this, &GPS::onReceived, 0);
        }
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::GPS] ERROR: Subscription failed : %s", e.what());
    }
}

void GPS::stop()
{
    stopped = true;
    // Stops the reconnections too; the answer comes as onDisconnected.
    client->disconnect();
}

void GPS::onReceived(const MQTT::Message& message)
{
    if (stopped)
        return;
    // An exception left to the MQTT client would be answered on the GPS
    // broker; the subscription ends whatever happens.
    try {
        setTime(read(message.json()));
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::GPS] ERROR: Time message failed : %s", e.what());
    } catch (...) {
        Log::error("[Clock::Source::GPS] ERROR: Time message failed");
    }
    try {
        client->unsubscribe(topic);
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::GPS] ERROR: Unsubscription failed : %s", e.what());
    }
    subscribed = false;
}

void GPS::onDisconnected()
{
    Log::error("[Clock::Source::GPS] Disconnected");
    subscribed = false;
    std::lock_guard<std::mutex> lock(m_disconnectMutex);
    ++m_disconnects;
    m_disconnectDone.notify_all();
}

void GPS::onConnectFailed(const std::string& error)
{
    Log::error("[Clock::Source::GPS] Connection failed : %s", Log::cut(error).c_str());
    subscribed = false;
}

std::string GPS::getUrl(const Url& url)
{
    const std::string scheme = url.scheme();
    std::string prefix;
    if (scheme == "mqtt" || scheme == "gps")
        prefix = "tcp://";
    else if (!scheme.empty())
        prefix = scheme + "://";
    return prefix + url.host() + ":" + std::to_string(url.port());
}

std::string GPS::getTopic(const Url& url)
{
    const std::string path = url.path();
    return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

DateTime GPS::parse(const nlohmann::json& value)
{
    if (value.is_string())
        return parseText(value.get<std::string>());
    if (value.is_number_integer() && !value.is_number_unsigned())
        return Source::fromUnixSeconds(value.get<long long>());
    if (value.is_number_unsigned()) {
        const unsigned long long seconds = value.get<unsigned long long>();
        return seconds > static_cast<unsigned long long>(LLONG_MAX) ? DateTime()
                                                                   : Source::fromUnixSeconds(static_cast<long long>(seconds));
    }
    if (value.is_number_float())
        return parseNumber(value.get<double>());
    return DateTime();
}

DateTime GPS::read(const nlohmann::json& message)
{
    if (!message.is_object())
        return DateTime();
    for (const char* key : TimeKeys) {
        auto found = message.find(key);
        if (found != message.end())
            return parse(*found);
    }
    return DateTime();
}

} // namespace Clock
} // namespace vorn

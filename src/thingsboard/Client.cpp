#include "Client.h"

#include "Json.h"
#include "Log.h"
#include "ProvisionClient.h"
#include "String.h"
#include "Url.h"
#include "Utils.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>

namespace Thingsboard {

namespace {

const char NotAuthorized[] = "Not authorized";
// The provisioning wait looks this often whether a disconnect ended it.
constexpr int ProvisionWaitSliceMs = 100;
constexpr int CommandWaitMs = 100;
// Well below the file-name limit of 255 bytes, with the prefix and the host.
constexpr size_t MaxNamePartLength = 100;

// The device name and the server host come from configuration and go into a
// file name: only a plain name may, so the file can never land outside the
// working folder.
bool isPlainNamePart(const std::string& text)
{
    if (text.empty() || text.size() > MaxNamePartLength)
        return false;
    if (text[0] == '.' || text[0] == '-' || text.find("..") != std::string::npos)
        return false;
    for (unsigned char c : text) {
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '@' && c != '['
            && c != ']')
            return false;
    }
    return true;
}

} // namespace

Client::Client()
    : Oskel::Core::Logger("Thingsboard::Client")
    , reconnectTimer(Timer::SingleShot)
    , attributesTimer(Timer::SingleShot)
{
    init();
}

Client::~Client()
{
    // A provisioning wait or a retry still under way gives up.
    ++m_generation;
    detachSlot(m_connector.connected, m_slots[0]);
    detachSlot(m_connector.connectFailed, m_slots[1]);
    detachSlot(m_connector.disconnected, m_slots[2]);
    detachSlot(m_connector.attributesReceived, m_slots[3]);
    detachSlot(m_connector.rpcRequestReceived, m_slots[4]);
    detachSlot(m_connector.rpcResponseReceived, m_slots[5]);
    reconnectTimer.stop();
    attributesTimer.stop();
}

void Client::init()
{
    m_slots[0] = m_connector.connected.connect_member(this, &Client::onConnected);
    m_slots[1] = m_connector.connectFailed.connect_member(this, &Client::onConnectFailed);
    m_slots[2] = m_connector.disconnected.connect_member(this, &Client::onDisconnected);
    m_slots[3] = m_connector.attributesReceived.connect_member(this, &Client::onAttributesReceived);
    m_slots[4] = m_connector.rpcRequestReceived.connect_member(this, &Client::onRpcRequestReceived);
    m_slots[5] = m_connector.rpcResponseReceived.connect_member(this, &Client::onRpcResponseReceived);
    reconnectTimer.timeout.connect([this]() { connect(); });
    attributesTimer.timeout.connect_member(this, &Client::onRequestAttrbTimerTimeout);
}

void Client::setUrl(const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    url = value;
}

void Client::setName(const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_name = value;
}

void Client::setProfile(const std::string& key, const std::string& secret)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    provisionKey = key;
    provisionSecret = secret;
}

void Client::setStorage(const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    storage = value;
}

void Client::setMqttReconnectDelayMaxSec(int seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    mqttReconnectDelayMaxSec = seconds;
}

void Client::setProvisionTimeoutMs(int milliseconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    provisionTimeoutMs = milliseconds < 0 ? 0 : milliseconds;
}

std::string Client::name() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_name;
}

bool Client::cancelled(unsigned generation) const
{
    return m_generation.load() != generation;
}

void Client::retryLater(unsigned generation)
{
    std::lock_guard<std::mutex> link(m_linkMutex);
    if (!cancelled(generation))
        reconnectTimer.start(ReconnectMs);
}

Client::Settings Client::settings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Settings{url, m_name, provisionSecret, provisionKey, mqttReconnectDelayMaxSec, provisionTimeoutMs};
}

void Client::connect()
{
    if (connectedState.load())
        return;
    const unsigned generation = m_generation.load();
    const Settings current = settings();
    if (current.url.empty()) {
        connectFailed.emit("URL is empty");
        return;
    }
    if (current.name.empty()) {
        connectFailed.emit("Device name (or uuid) is empty");
        retryLater(generation);
        return;
    }
    const std::string currentToken = getToken();
    if (cancelled(generation))
        return;
    if (currentToken.empty()) {
        connectFailed.emit("Not provisioned");
        retryLater(generation);
        return;
    }

    {
        std::lock_guard<std::mutex> link(m_linkMutex);
        if (cancelled(generation))
            return;
        m_connector.setUrl(current.url);
        m_connector.setToken(currentToken);
        m_connector.setMqttReconnectDelayMaxSec(current.mqttReconnectDelayMaxSec);
    }
    // Outside the lock: the connector calls into the MQTT library. A
    // disconnect that came meanwhile is carried out once more, so that it
    // wins whichever of the two reached the link first.
    m_connector.connect();
    if (cancelled(generation))
        m_connector.disconnect();
}

void Client::disconnect()
{
    {
        std::lock_guard<std::mutex> link(m_linkMutex);
        ++m_generation;
        reconnectTimer.stop();
        attributesTimer.stop();
    }
    m_connector.disconnect();
}

bool Client::isConnected() const
{
    return connectedState.load();
}

void Client::sendTelemetry(const json& value)
{
    m_connector.sendTelemetry(value);
}

void Client::sendAttributes(const json& value)
{
    m_connector.sendAttributes(value);
}

void Client::sendRpcResponse(const std::string& id, const json& answer)
{
    m_connector.sendRpcResponse(id, answer);
}

Connector& Client::connector()
{
    return m_connector;
}

void Client::getTime()
{
    m_connector.sendRpcRequest("getTime", json());
}

std::string Client::tokenFileName(const std::string& name, const std::string& url)
{
    const std::string host = Url(url).host();
    if (!isPlainNamePart(name) || !isPlainNamePart(host))
        return std::string();
    return String::format(".token-%s-%s", name.c_str(), host.c_str());
}

std::string Client::getToken()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!token.empty())
            return token;
    }
    std::string found = loadDeviceToken();
    if (found.empty()) {
        found = provisionDevice();
        saveDeviceToken(found);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (token.empty())
        token = found;
    return token;
}

std::string Client::tokenFile() const
{
    const Settings current = settings();
    const std::string file = tokenFileName(current.name, current.url);
    if (file.empty())
        log(Log::Error, "ERROR: Refusing token file for device '%s' and server '%s' : not a plain name",
            current.name.c_str(), Log::maskSecrets(current.url).c_str());
    return file;
}

std::string Client::loadDeviceToken()
{
    const std::string file = tokenFile();
    if (file.empty())
        return std::string();
    log(Log::Info, "Loading device token from : %s", file.c_str());
    std::ifstream in(file);
    if (!in) {
        log(Log::Warning, "WARN: Could not load from file : %s", file.c_str());
        return std::string();
    }
    std::string word;
    in >> word;
    return word;
}

void Client::saveDeviceToken(const std::string& value)
{
    if (value.empty())
        return;
    const std::string file = tokenFile();
    if (file.empty())
        return;
    // The token is the device's password on the server: its file is named,
    // never its value (logs are uploaded).
    log(Log::Info, "Saving device token to : %s", file.c_str());
    if (!Utils::writeFileAtomic(file, value, true))
        log(Log::Error, "ERROR: Could not save to file : %s", file.c_str());
}

std::string Client::provisionDevice()
{
    const unsigned generation = m_generation.load();
    const Settings current = settings();
    const int limitMs = current.provisionTimeoutMs;
    log(Log::Info, "Provisioning device : %s", current.name.c_str());
    // Destroyed at the end of this function; going, it waits for the
    // handler that emitted `finished` to unwind first.
    ProvisionClient provisioning(current.url);
    provisioning.provision(current.provisionSecret, current.provisionKey, current.name);
    log(Log::Info, "Waiting for provision to be completed");

    // An unreachable server is only retried by the MQTT layer, never
    // reported: the wait needs a limit of its own, and a disconnect or the
    // client's end must not wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!provisioning.finished.semaphore.Wait(ProvisionWaitSliceMs)) {
        if (cancelled(generation)) {
            log(Log::Warning, "WARN: Provisioning abandoned");
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A server never reached is another fault than one that took
            // the request and kept quiet, with another mend.
            const std::string failure = provisioning.connectFailure();
            if (!failure.empty())
                log(Log::Error, "ERROR: Provisioning failed, no link to the server within %d ms : %s", limitMs,
                    failure.c_str());
            else
                log(Log::Error,
                    "ERROR: No provisioning answer within %d ms from %s (check that the url is the server's)",
                    limitMs, Log::maskSecrets(current.url).c_str());
            break;
        }
    }
    return provisioning.token();
}

void Client::onConnected()
{
    connectedState = true;
    attributesTimer.start(AttributesDelayMs);
    connected.emit();
}

void Client::onDisconnected()
{
    connectedState = false;
    disconnected.emit();
}

void Client::onConnectFailed(const std::string& reason)
{
    connectedState = false;
    if (reason == NotAuthorized)
        deleted.emit();
    else
        connectFailed.emit(reason);
}

void Client::onRequestAttrbTimerTimeout()
{
    log(Log::Info, "Requesting attributes from Thingsboard server.");
    m_connector.requestAttributes({});
}

void Client::onAttributesReceived(const json& attributes)
{
    attributesReceived.emit(attributes);
}

void Client::onRpcRequestReceived(const std::string& method, const std::string& id, const json& params)
{
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "RPC request received from server (id=%s) : %s params=%s", Log::cut(id).c_str(),
            Log::cut(method).c_str(), Json::forLog(params).c_str());
    // Failures here (a request without a usable "command", a shell or send
    // error) are logged by the connector, and nothing is answered.
    json answer;
    if (method == "getTermInfo") {
        const Shell::Info& info = shell.info();
        answer = {{"platform", info.platform}, {"release", info.release}, {"cwd", shell.cwd()}};
    } else if (method == "sendCommand") {
        // The server's command line is run as such: that is what the remote
        // terminal is for.
        const std::string command = params.at("command").get<std::string>();
        shell.execute(command);
        shell.wait(CommandWaitMs);
        // Read once: the status may change at any moment while the command
        // ends, and "ok" and "error" must describe the same moment.
        const int status = shell.result();
        answer = {{"ok", status == 0}, {"qos", 0}, {"error", status == 0 ? std::string() : shell.output()}};
    } else if (method == "getCommandStatus") {
        answer = {{"cwd", shell.cwd()},
                  {"done", shell.finished()},
                  {"data", json::array({{{"stdout", shell.output()}}})},
                  {"qos", 0}};
    } else if (method == "terminateCommand") {
        // Nothing to end counts as done; only a command that could not be
        // signalled is a failure.
        const bool ok = shell.finished() || shell.terminate();
        answer = {{"ok", ok}, {"qos", 0}};
    } else {
        rpcReceived.emit(method, id, params);
        return;
    }
    m_connector.sendRpcResponse(id, answer);
}

void Client::onRpcResponseReceived(const std::string& method, const std::string& id, const json& params)
{
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "RPC response received from server (id=%s) : %s params=%s", Log::cut(id).c_str(),
            Log::cut(method).c_str(), Json::forLog(params).c_str());
    if (method != "getTime" || !params.is_object())
        return;
    const auto time = params.find("time");
    if (time == params.end() || !time->is_number_integer())
        return;
    long value;
    if (time->is_number_unsigned()) {
        const uint64_t unsignedValue = time->get<uint64_t>();
        // A wrapped, negative time would be worse than none.
        if (unsignedValue > static_cast<uint64_t>(LONG_MAX)) {
            log(Log::Warning, "WARN: Server time out of range : %s", Json::compact(*time).c_str());
            return;
        }
        value = static_cast<long>(unsignedValue);
    } else {
        value = static_cast<long>(time->get<int64_t>());
    }
    timeReceived.emit(value);
}

} // namespace Thingsboard

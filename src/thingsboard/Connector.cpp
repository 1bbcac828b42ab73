#include "Connector.h"

#include "Json.h"
#include "String.h"

#include <climits>
#include <exception>
#include <stdexcept>

namespace Thingsboard {

namespace {

const char TelemetryTopic[] = "v1/devices/me/telemetry";
const char AttributesTopic[] = "v1/devices/me/attributes";
const char AttributesResponse[] = "v1/devices/me/attributes/response";
const char RpcTopics[] = "v1/devices/me/rpc";
const char RpcResponsePrefix[] = "v1/devices/me/rpc/response/";
const char FwError[] = "v2/fw/error";
const char FwResponse[] = "v2/fw/response";
const char SwError[] = "v2/sw/error";
const char SwResponse[] = "v2/sw/response";

// In this order at every connection. Answers to the device's own requests
// and the chunks come without a subscription: the server pushes them.
const char* const Subscriptions[] = {
    "v1/devices/me/attributes",
    "v1/devices/me/attributes/response/+",
    "v1/devices/me/rpc/request/+",
    "v2/fw/error",
};

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

Connector::Connector()
    : Oskel::Core::Logger("Thingsboard::Connector")
    , statistics(Statistics::defaultPath())
{
    m_slotConnected = mqtt.connected.connect_member(this, &Connector::onConnected);
    m_slotDisconnected = mqtt.disconnected.connect_member(this, &Connector::onDisconnected);
    m_slotMessage = mqtt.messageReceived.connect_member(this, &Connector::onMessageReceived);
    m_slotFailed = mqtt.connectFailed.connect_member(this, &Connector::onConnectFailed);
}

Connector::~Connector()
{
    // Disconnecting a slot waits for it where it runs on another thread, so
    // once these return no slot of ours runs or will run. From inside one
    // of them (the owner destroyed from a slot) that call is this thread's
    // own and is not waited for.
    detachSlot(mqtt.connected, m_slotConnected);
    detachSlot(mqtt.disconnected, m_slotDisconnected);
    detachSlot(mqtt.messageReceived, m_slotMessage);
    detachSlot(mqtt.connectFailed, m_slotFailed);
    mqtt.disconnect();
}

void Connector::setUrl(const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    url = value;
}

void Connector::setToken(const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    token = value;
}

void Connector::setMqttReconnectDelayMaxSec(int seconds)
{
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    mqttReconnectDelayMaxSec = seconds;
}

void Connector::connect()
{
    std::string currentUrl;
    std::string currentToken;
    int delayMax;
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        currentUrl = url;
        currentToken = token;
        delayMax = mqttReconnectDelayMaxSec;
    }
    if (currentUrl.empty()) {
        log(Log::Error, "ERROR: Cannot connect without valid url.");
        return;
    }
    if (currentToken.empty()) {
        log(Log::Error, "ERROR: Cannot connect without valid token.");
        return;
    }
    mqtt.setUrl(currentUrl);
    mqtt.setUsername(currentToken);
    mqtt.setMqttReconnectDelayMaxSec(delayMax);
    mqtt.setPassword(std::string());
    mqtt.connect();
}

void Connector::disconnect()
{
    mqtt.disconnect();
}

bool Connector::isConnected() const
{
    return connectedState.load();
}

Statistics& Connector::stats()
{
    return statistics;
}

const Statistics& Connector::stats() const
{
    return statistics;
}

int Connector::nextRequestId(int last)
{
    return last >= INT_MAX || last < 0 ? 1 : last + 1;
}

int Connector::takeRequestId()
{
    int last = requestId.load();
    int next;
    do {
        next = nextRequestId(last);
    } while (!requestId.compare_exchange_weak(last, next));
    return next;
}

bool Connector::publish(const std::string& topic, const json& value, int qos)
{
    const std::string text = Json::compact(value);
    if (!mqtt.publish(topic, text, qos, false))
        return false;
    statistics.record(text.size());
    return true;
}

bool Connector::sendTelemetry(const json& value)
{
    if (value.empty()) {
        log(Log::Warning, "Skipping telemetry send, empty message");
        return false;
    }
    log(Log::Debug, "Sending 'telemetry' message");
    return publish(TelemetryTopic, value, 0);
}

void Connector::sendAttributes(const json& value)
{
    log(Log::Debug, "Sending 'attributes' message");
    publish(AttributesTopic, value, 0);
}

void Connector::requestAttributes(const std::vector<std::string>& sharedKeys)
{
    const int id = takeRequestId();
    const std::string topic = String::format("v1/devices/me/attributes/request/%d", id);
    json payload = json::object();
    if (!sharedKeys.empty())
        payload["sharedKeys"] = String::join(sharedKeys, ",");
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Requesting attributes from server : %s %s", topic.c_str(), Json::forLog(payload).c_str());
    publish(topic, payload, 0);
}

void Connector::sendRpcRequest(const std::string& method, const json& params)
{
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Sending 'RPC request' message : method=%s params=%s", Log::cut(method).c_str(),
            Json::forLog(params).c_str());
    const int id = takeRequestId();
    const json payload = {{"method", method}, {"params", params}};
    publish(String::format("v1/devices/me/rpc/request/%d", id), payload, 0);
}

void Connector::sendRpcResponse(const std::string& id, const json& answer)
{
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Sending 'RPC response' message : id=%s", Log::cut(id).c_str());
    publish(RpcResponsePrefix + id, answer, 0);
}

void Connector::sendChunkRequest(const char* kind, const char* what, int requestId, int chunkId,
                                 int chunkSize)
{
    log(Log::Debug, "Requesting %s chunk : requestId=%d, chunkId=%d, chunkSize=%d", what, requestId, chunkId,
        chunkSize);
    publish(String::format("v2/%s/request/%d/chunk/%d", kind, requestId, chunkId), json(chunkSize), 1);
}

void Connector::sendFirmwareChunkRequest(int requestId, int chunkId, int chunkSize)
{
    sendChunkRequest("fw", "firmware", requestId, chunkId, chunkSize);
}

void Connector::sendSoftwareChunkRequest(int requestId, int chunkId, int chunkSize)
{
    sendChunkRequest("sw", "software", requestId, chunkId, chunkSize);
}

void Connector::onConnected()
{
    log(Log::Debug, "Connected to Thingsboard");
    for (const char* topic : Subscriptions)
        mqtt.subscribe(topic, 0);
    connectedState = true;
    connected.emit();
}

void Connector::onDisconnected()
{
    log(Log::Debug, "Disconnected from Thingsboard");
    connectedState = false;
    try {
        disconnected.emit();
    } catch (...) {
        statistics.record(0, 0, 1, 0);
        throw;
    }
    statistics.record(0, 0, 1, 0);
}

void Connector::onConnectFailed(const std::string& reason)
{
    log(Log::Error, "ERROR: Failed to connect : %s", reason.c_str());
    try {
        connectFailed.emit(reason);
    } catch (...) {
        statistics.record(0, 0, 0, 1);
        throw;
    }
    statistics.record(0, 0, 0, 1);
}

void Connector::onMessageReceived(const MQTT::Message& message)
{
    const std::string& topic = message.topic();
    const std::string& payload = message.payload();
    statistics.record(0, payload.size());

    if (topic == AttributesTopic) {
        log(Log::Debug, "Received attributes update : %s", AttributesTopic);
        attributesReceived.emit(message.json());
    } else if (contains(topic, AttributesResponse)) {
        if (Log::enabled(Log::Debug))
            log(Log::Debug, "Received attributes response : %s", Log::cut(topic).c_str());
        const json& answer = message.json();
        if (answer.is_object() && answer.contains("shared"))
            attributesReceived.emit(answer.at("shared"));
    } else if (contains(topic, RpcTopics)) {
        if (contains(topic, "request"))
            processRpcRequest(message);
        else if (contains(topic, "response"))
            processRpcResponse(message);
    } else if (contains(topic, FwError)) {
        fwErrorReceived.emit(payload);
    } else if (contains(topic, FwResponse)) {
        fwChunkReceived.emit(payload);
    } else if (contains(topic, SwError)) {
        swErrorReceived.emit(payload);
    } else if (contains(topic, SwResponse)) {
        swChunkReceived.emit(payload);
    }
}

void Connector::processRpcRequest(const MQTT::Message& message)
{
    processRpc(message, "request", rpcRequestReceived);
}

void Connector::processRpcResponse(const MQTT::Message& message)
{
    processRpc(message, "response", rpcResponseReceived);
}

void Connector::processRpc(const MQTT::Message& message, const char* kind,
                           Signal<const std::string&, const std::string&, const json&>& signal)
{
    // Whatever goes wrong here, the server's own text or any handler further
    // down, ends in this log line: nothing reaches the MQTT layer, which
    // would otherwise answer on the wire.
    try {
        const std::string& topic = message.topic();
        const std::string::size_type slash = topic.rfind('/');
        const std::string id = slash == std::string::npos ? std::string() : topic.substr(slash + 1);
        // The message parsed its payload once, within the depth limit; the
        // parameters are handed on from there, not copied.
        const json& request = message.json();
        if (!request.is_object())
            throw std::invalid_argument("the payload is no JSON object");
        const std::string method = request.at("method").get<std::string>();
        static const json none;
        const auto found = request.find("params");
        const json& params = found == request.end() ? none : *found;
        if (Log::enabled(Log::Debug))
            log(Log::Debug, "Received from Server -> Device RPC %s : method=%s, id=%s, params=%s", kind,
                Log::cut(method).c_str(), Log::cut(id).c_str(), Json::forLog(params).c_str());
        signal.emit(method, id, params);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not process RPC %s : %s", kind, e.what());
    } catch (...) {
        log(Log::Error, "ERROR: Could not process RPC %s : %s", kind, "unknown exception");
    }
}

} // namespace Thingsboard

// The management link: its connection events and the documents the manager
// publishes for local software.
#include "Manager.h"

#include "Date.h"
#include "DateTime.h"
#include "clock/Manager.h"
#include "clock/Source.h"
#include "device/Client.h"
#include "device/Profile.h"
#include "inspector/Manager.h"
#include "mqtt/Client.h"
#include "mqtt/Message.h"
#include "thingsboard/Client.h"
#include "update/Package.h"
#include "update/Updater.h"

namespace vorn {

namespace {
constexpr double BytesPerMb = 1048576.0;
constexpr double BytesPerGb = 1073741824.0;
// Every RPC request of a command of one to four levels.
const char* const RequestPatterns[] = {"+/request/+", "+/+/request/+", "+/+/+/request/+", "+/+/+/+/request/+"};
} // namespace

void Manager::onManagementMqttConnected()
{
    log(Log::Info, "Management MQTT Connected");
    std::shared_ptr<MQTT::Client> client;
    std::shared_ptr<LinkProbe> probe;
    {
        std::lock_guard<std::mutex> lock(m_components);
        client = mqtt;
        probe = m_mqttProbe;
    }
    if (!client)
        return;
    subscribeToTopics(*client);
    publishInfo();
    publishStatus();
    publishConfig();
    publishProfile();
    publishClock();
    if (!probe)
        return;
    // Last, on the same connection as the documents: its echo comes after
    // the broker has taken them.
    const std::weak_ptr<LinkProbe> weak = probe;
    client->subscribe(probe->topic, [weak](const MQTT::Message&) {
        if (const auto echoed = weak.lock())
            echoed->echoed.Post();
    });
    client->publish(probe->topic, std::string(), 0, false);
}

void Manager::onManagementMqttConnectFailed(const std::string& text)
{
    log(Log::Error, "ERROR: Management MQTT connection failed : %s", text.c_str());
}

void Manager::onManagementMqttDisconnected()
{
    log(Log::Error, "ERROR: Management MQTT disconnected");
}

void Manager::onManagementMqttMessageReceived(const MQTT::Message& message)
{
    // The requester hears of a refusal at once, on the library's thread: an
    // RPC left without an answer waits for one until its own time limit.
    if (!sendMsg(message))
        handleError(message, -1, queueRefusal());
}

void Manager::subscribeToTopics(MQTT::Client& client)
{
    for (const auto& entry : commands)
        client.subscribe(entry.first, 0);
    for (const char* pattern : RequestPatterns)
        client.subscribe(pattern, 0);
}

bool Manager::publish(const std::string& topic, const json& document, bool retained)
{
    const std::shared_ptr<MQTT::Client> client = take(mqtt);
    return client && client->publish(topic, document, 0, retained);
}

Manager::json Manager::makeInfoMessage()
{
    json info;
    info["service"]["type"] = "dms";
    info["service"]["version"] = KELMON_VERSION;
    info["device"]["uuid"] = config.deviceUuid();
    if (const auto current = take(inspector)) {
        const Inspector::Statistics stats = current->statistics();
        info["device"]["cpuName"] = stats.cpu.name();
        info["device"]["cpuCores"] = static_cast<uint64_t>(stats.cpu.coreCount());
        info["device"]["memoryMb"] = static_cast<double>(stats.memory.total) / BytesPerMb;
        info["device"]["diskGb"] = static_cast<double>(stats.disks.rootfs().total) / BytesPerGb;
    }
    return info;
}

Manager::json Manager::makeStatusMessage() const
{
    json status;
    status["service"] = true;
    const auto device = take(deviceClient);
    const auto tb = take(tbClient);
    const auto current = take(inspector);
    status["backend"]["device"] = device && device->isConnected();
    status["backend"]["thingsboard"] = tb && tb->isConnected();
    status["backend"]["inspector"] = current && current->isRunning();
    const auto versionOf = [](const std::shared_ptr<Update::Package>& package) {
        return package ? json(package->version()) : json();
    };
    if (const auto updater = take(firmwareUpdater))
        status["update"]["firmware"] = {{"current", versionOf(updater->current())},
                                        {"pending", versionOf(updater->pending())}};
    if (const auto updater = take(softwareUpdater))
        status["update"]["software"] = {{"current", versionOf(updater->current())},
                                        {"pending", versionOf(updater->pending())}};
    if (current) {
        const Inspector::Statistics stats = current->statistics();
        status["device"]["memory"] = stats.memory.usage();
        status["device"]["disk"] = stats.disks.rootfs().usage();
        status["device"]["cpu"] = stats.cpu.usage();
    }
    return status;
}

Manager::json Manager::makeStatsMessage() const
{
    json stats;
    if (const auto current = take(inspector))
        stats = current->statistics().toJson();
    if (const auto tb = take(tbClient))
        stats["thingsboard"] = tb->connector().stats().day(Date::currentDate()).toJson();
    return stats;
}

Manager::json Manager::makeClockMessage() const
{
    const DateTime now = DateTime::currentDateTime();
    const auto manager = take(clock);
    json document;
    document["time"] = now.toString("%Y-%m-%dT%H:%M:%S");
    document["unixtime"] = static_cast<int64_t>(now.toUnixTime());
    document["offset"] = now.utcOffset();
    document["timezone"] = manager ? json(manager->timezone()) : json();
    document["synced"] = manager ? manager->synced() : false;
    const auto source = manager ? manager->source() : nullptr;
    document["source"] = source ? json(source->name()) : json();
    return document;
}

void Manager::publishInfo()
{
    publish("info", makeInfoMessage(), true);
}

void Manager::publishStatus()
{
    publish("status", makeStatusMessage(), true);
}

void Manager::publishConfig()
{
    publish("config", config.toJson(), true);
}

void Manager::publishProfile()
{
    if (profile)
        publish("profile", profile->toJson(), true);
}

void Manager::publishClock()
{
    publish("clock", makeClockMessage(), false);
}

void Manager::onInspectorStatsUpdated()
{
    publish("stats", makeStatsMessage(), false);
}

void Manager::publishUpdateStatus(int type)
{
    const auto updater = take(type == Update::Package::Firmware ? firmwareUpdater : softwareUpdater);
    const char* word = type == Update::Package::Firmware ? "firmware" : "software";
    json document = {{"version", nullptr}, {"pending", nullptr}};
    if (updater) {
        if (const auto current = updater->current())
            document["version"] = current->version();
        if (const auto pending = updater->pending())
            document["pending"] = pending->version();
    }
    publish(std::string("update/") + word + "/status", document, false);
}

void Manager::publishUpdateProgress(std::shared_ptr<Update::Package> package, int percent,
                                    const std::string& message)
{
    if (!package)
        return;
    // The one document whose keys keep their order.
    nlohmann::ordered_json document;
    document["progress"] = percent;
    document["message"] = message;
    document["version"] = package->version();
    const std::string topic = "update/" + package->typeStr() + "/progress";
    // A step under way that is not sent yet gives way to the next one; an
    // end (100 %) is always sent.
    deferPublish(topic, percent < 100, [this, topic, document = std::move(document)] {
        if (const auto client = take(mqtt))
            client->publish(topic, document, 0, false);
    });
}

void Manager::deferPublish(const std::string& topic, bool step, std::function<void()> send)
{
    {
        std::lock_guard<std::mutex> lock(m_heldPublishMutex);
        if (step && !m_heldPublishes.empty()) {
            const HeldPublish& last = m_heldPublishes.back();
            if (last.step && last.topic == topic)
                m_heldPublishes.pop_back();
        }
        m_heldPublishes.push_back(HeldPublish{topic, step, std::move(send)});
    }
    wake();
}

void Manager::sendHeldPublishes()
{
    std::deque<HeldPublish> held;
    {
        std::lock_guard<std::mutex> lock(m_heldPublishMutex);
        held.swap(m_heldPublishes);
    }
    for (const HeldPublish& entry : held)
        guarded("held document", entry.send);
}

void Manager::onInspectorUploadLogsProgress(const std::string& text)
{
    publish("logs/upload/progress", json{{"message", text}}, false);
    if (const auto tb = take(tbClient))
        tb->sendTelemetry(json{{"state_inspector_logUploadEvent", text}});
}

void Manager::onInspectorUploadLogsComplete(bool ok, const std::string& text)
{
    publish("logs/upload/complete", json{{"message", text}, {"result", ok}}, false);
    if (const auto tb = take(tbClient))
        tb->sendTelemetry(json{{"state_inspector_logUploadEvent", text}});
}

} // namespace vorn

// Device data and the agent's own figures to the server: the full send (at
// connection, on the data timer, on an ignition change), the change send
// filtered by the profile's update policy, and the small sends on inspector
// and clock events.
#include "Manager.h"

#include "Date.h"
#include "DateTime.h"
#include "Json.h"
#include "String.h"
#include "clock/Manager.h"
#include "clock/Source.h"
#include "device/Client.h"
#include "device/Data.h"
#include "device/Profile.h"
#include "inspector/Manager.h"
#include "thingsboard/Client.h"
#include "thingsboard/Statistics.h"
#include "update/Package.h"
#include "update/Updater.h"

namespace vorn {

namespace {

using json = nlohmann::json;

std::string versionOf(const std::shared_ptr<Update::Package>& package, const char* none)
{
    return package ? package->version() : std::string(none);
}

void appendStats(json& attributes, const char* period, const Thingsboard::Statistics::Entry_& e)
{
    const std::string prefix = std::string("thingsboard.stats.") + period + ".";
    attributes[prefix + "sent"] = e.txBytes;
    attributes[prefix + "received"] = e.rxBytes;
    attributes[prefix + "disconnections"] = e.disconnections;
    attributes[prefix + "failedConnect"] = e.failedConnect;
    attributes[prefix + "since"] = static_cast<int64_t>(e.since.toUnixTime());
    attributes[prefix + "until"] = static_cast<int64_t>(e.until.toUnixTime());
}

// The object members of data, created when missing, merged key by key.
void mergeInto(json& data, const char* member, const json& values)
{
    json& target = data[member];
    if (!target.is_object())
        target = json::object();
    target.update(values);
}

} // namespace

void Manager::sendDeviceData()
{
    const auto device = take(deviceClient);
    const auto client = take(tbClient);
    if (!device || !device->data() || !client)
        return;
    json data = device->data()->get();
    if (profile->updatePolicy() == "mixed" && data.is_object())
        data.erase("telemetry");
    appendApplicationData(data);
    sendDeviceData(data);
}

void Manager::sendDeviceData(const json& data)
{
    const auto client = take(tbClient);
    if (!client)
        return;
    log(Log::Info, "Sending device data : %d byte(s)", static_cast<int>(Json::compact(data).size()));
    if (data.is_object()) {
        if (data.contains("telemetry"))
            client->sendTelemetry(data["telemetry"]);
        if (data.contains("client_attribute"))
            client->sendAttributes(data["client_attribute"]);
        if (data.contains("shared_attribute"))
            client->sendAttributes(json{{"shared", data["shared_attribute"]}});
    }
    printThingsboardStatistics();
}

void Manager::appendApplicationData(json& data)
{
    json shared = json::object();
    appendUpdateConfig(shared);
    appendInspectorConfig(shared);
    appendProfileConfig(shared);
    appendClockNtpConfig(shared);
    appendClockConfig(shared);

    json attributes = json::object();
    attributes["info_kelmon_version"] = KELMON_VERSION;
    const auto software = take(softwareUpdater);
    const auto firmware = take(firmwareUpdater);
    attributes["info_bundle_software_current"] = versionOf(software ? software->current() : nullptr, "0.0.0");
    attributes["info_bundle_firmware_current"] = versionOf(firmware ? firmware->current() : nullptr, "0.0.0");
    attributes["info_bundle_software_pending"] = versionOf(software ? software->pending() : nullptr, "");
    attributes["info_bundle_firmware_pending"] = versionOf(firmware ? firmware->pending() : nullptr, "");
    if (const auto client = take(tbClient)) {
        const Thingsboard::Statistics& stats = client->connector().stats();
        appendStats(attributes, "today", stats.day(Date::currentDate()));
        appendStats(attributes, "month", stats.month(0));
    }

    json telemetry = json::object();
    const auto current = take(inspector);
    // Without an inspector the keys still go out, from an empty sample.
    const Inspector::Statistics stats = current ? current->statistics() : Inspector::Statistics();
    telemetry["state_device_memory"] = stats.memory.toJson();
    telemetry["state_device_disks"] = stats.disks.toJson();
    telemetry["state_device_cpu"] = stats.cpu.toJson();
    const Inspector::NtpStatus ntp = current ? current->ntpStatus() : Inspector::NtpStatus();
    telemetry["clock.ntp.sync"] = ntp.synced;
    telemetry["clock.ntp.details"] = ntp.details.toJson();
    appendClockTelemetry(telemetry);

    if (!data.is_object())
        data = json::object();
    mergeInto(data, "telemetry", telemetry);
    mergeInto(data, "shared_attribute", shared);
    mergeInto(data, "client_attribute", attributes);
}

void Manager::appendClockTelemetry(json& telemetry)
{
    const auto manager = take(clock);
    const auto source = manager ? manager->source() : nullptr;
    telemetry["clock.sync"] = manager ? manager->synced() : false;
    telemetry["clock.source"] = source ? source->name() : std::string("none");
}

void Manager::onDeviceDataChanged(const json& values)
{
    // On the device link's receive thread: the send is the manager's. The
    // changes wait here, the latest value of each key, rather than in the
    // queue, where a burst would fill it and the rest be lost; the wake-up
    // only makes the send come at once.
    {
        std::lock_guard<std::mutex> lock(m_deviceDataMutex);
        if (values.is_object()) {
            for (const auto& member : values.items()) {
                if (member.value().is_object())
                    mergeInto(m_deviceData, member.key().c_str(), member.value());
                else
                    m_deviceData[member.key()] = member.value();
            }
        }
    }
    wake();
}

void Manager::drainHeldWork()
{
    std::string refusal;
    postNtpAttributes(refusal);
    sendHeldPublishes();
    sendHeldDeviceData();
    drainInstallDue();
}

void Manager::sendHeldDeviceData()
{
    json values = json::object();
    {
        std::lock_guard<std::mutex> lock(m_deviceDataMutex);
        values.swap(m_deviceData);
    }
    if (!values.empty())
        sendDeviceChange(values);
}

void Manager::sendDeviceChange(const json& values)
{
    log(Log::Info, "Device data changed.");
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Data : %s", Json::forLog(values).c_str());
    const auto client = take(tbClient);
    if (!client) {
        log(Log::Warning, "WARN: No thingsboard instance.");
        return;
    }
    if (!client->isConnected()) {
        log(Log::Warning, "WARN: Thingsboard not connected.");
        return;
    }
    const std::string policy = profile->updatePolicy();
    if (policy == "default" || policy == "both" || policy == "on-change") {
        sendDeviceData(values);
        return;
    }
    if (policy == "mixed" && values.is_object() && values.contains("telemetry")) {
        const json& telemetry = values["telemetry"];
        log(Log::Info, "Sending telemetry only : %d byte(s)", static_cast<int>(Json::compact(telemetry).size()));
        client->sendTelemetry(telemetry);
        return;
    }
    log(Log::Warning, "WARN: Aborting send due to profile policy : %s", Log::cut(policy).c_str());
}

void Manager::onDeviceIgnitionChanged()
{
    const auto device = take(deviceClient);
    log(Log::Warning, "WARN: Device ignition changed : %s", device && device->ignition() ? "ON" : "OFF");
    sendDeviceData();
}

void Manager::onInspectorNetStatsUpdated(const std::map<std::string, Network::Stats>& stats)
{
    const auto client = take(tbClient);
    if (!client)
        return;
    json telemetry = json::object();
    for (const auto& entry : stats) {
        const std::string prefix = "network.stats." + entry.first + ".";
        telemetry[prefix + "rx"] = entry.second.rxBytes;
        telemetry[prefix + "tx"] = entry.second.txBytes;
    }
    log(Log::Info, "Sending network interface statistics to Thingsboard : %d byte(s)",
        static_cast<int>(Json::compact(telemetry).size()));
    client->sendTelemetry(telemetry);
}

void Manager::onInspectorNtpStatusChanged(const Inspector::NtpStatus& status)
{
    publish("clock/ntp/status", status.toJson(), false);
    const auto client = take(tbClient);
    if (!client)
        return;
    client->sendAttributes(json{{"clock.ntp.sync", status.synced},
                                {"clock.ntp.details", status.details.toJson()},
                                {"shared", {{"config.clock.ntp.enabled", status.enabled}}}});
    client->sendTelemetry(json{{"clock.ntp.event", status.toString()}});
}

void Manager::onInspectorNtpConfigChanged(const Inspector::NtpConfig& ntp)
{
    publish("clock/ntp/config", ntp.toJson(), false);
    const auto client = take(tbClient);
    if (!client)
        return;
    // What the system has now, which is what the server may change next.
    json group = json::object();
    appendClockNtpConfig(group);
    client->sendAttributes(json{{"shared", group}});
    client->sendTelemetry(json{{"clock.ntp.event", "NTP Config changed"}});
}

void Manager::onClockSourceChanged(std::shared_ptr<Clock::Source> previous, std::shared_ptr<Clock::Source> current,
                                   const std::string& reason)
{
    log(Log::Warning, "WARN: Clock source changed : %s -> %s (reason=%s)",
        previous ? previous->toString().c_str() : "none", current ? current->toString().c_str() : "none",
        reason.c_str());
    // Reported on the thread of the source's report, the MQTT library's
    // receive thread for GPS and the server: the sends are the manager's.
    deferPublish("clock", false, [this] {
        publishClock();
        sendClockTelemetry();
    });
}

void Manager::sendClockTelemetry()
{
    const auto client = take(tbClient);
    if (!client)
        return;
    json telemetry = json::object();
    appendClockTelemetry(telemetry);
    client->sendTelemetry(telemetry);
}

void Manager::onClockTimeChanged(DateTime time)
{
    log(Log::Warning, "WARN: System time changed : %s", time.toString("%Y-%m-%dT%H:%M:%S").c_str());
    deferPublish("clock", false, [this] { publishClock(); });
}

} // namespace vorn

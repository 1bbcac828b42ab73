// The server link, which follows the device broker, and the device link's
// connection events.
#include "Manager.h"

#include "Date.h"
#include "Json.h"
#include "String.h"
#include "device/Client.h"
#include "device/Data.h"
#include "device/Profile.h"
#include "inspector/Manager.h"
#include "thingsboard/Client.h"
#include "thingsboard/Statistics.h"
#include "update/Package.h"
#include "update/Source.h"
#include "update/sources/ThingsboardMQTT.h"
#include "update/Updater.h"

namespace vorn {

namespace {
constexpr const char* StatsRule = "--------------------------------------";
constexpr const char* DateFormat = "%Y-%m-%d %H:%M:%S";
} // namespace

bool Manager::periodicPolicy(const std::string& policy)
{
    return policy == "default" || policy == "both" || policy == "interval" || policy == "mixed";
}

void Manager::initThingsboard(const Config::ThingsboardSettings& tb)
{
    // Runs as a job of m_linkJobs only: one rebuild at a time, each whole.
    log(Log::Info, "Connecting to Thingsboard : %s", Log::maskSecrets(tb.url).c_str());
    auto client = std::make_shared<Thingsboard::Client>();
    follow(client->connected, client, &Manager::tbClient, &Manager::onThingsboardClientConnected);
    follow(client->connectFailed, client, &Manager::tbClient, &Manager::onThingsboardClientConnectFailed);
    follow(client->disconnected, client, &Manager::tbClient, &Manager::onThingsboardClientDisconnected);
    follow(client->deleted, client, &Manager::tbClient, &Manager::onThingsboardClientDeleted);
    follow(client->rpcReceived, client, &Manager::tbClient, &Manager::onThingsboardRpcReceived);
    follow(client->attributesReceived, client, &Manager::tbClient, &Manager::onThingsboardAttributesReceived);
    client->setUrl(tb.url);
    client->setMqttReconnectDelayMaxSec(tb.mqttReconnectDelayMaxSec);
    client->setName(config.deviceUuid());
    client->setProfile(profile->deviceKey(), profile->deviceSecret());
    client->setStorage(tb.storage);
    // In place before it connects, so that its first events count.
    std::shared_ptr<Thingsboard::Client> old = replace(tbClient, client);

    // The sources hold the connector weakly, through the client that owns it.
    const std::shared_ptr<Thingsboard::Connector> connector(client, &client->connector());
    replaceThingsboardSource(take(softwareUpdater), softwareSource,
                             std::make_shared<Update::Sources::ThingsboardMQTT>(Update::Package::Software, connector,
                                                                                config));
    replaceThingsboardSource(take(firmwareUpdater), firmwareSource,
                             std::make_shared<Update::Sources::ThingsboardMQTT>(Update::Package::Firmware, connector,
                                                                                config));
    // Only now that no source is bound to it any more may the old client,
    // and the connector inside it, go (on the manager's thread): a chunked
    // download of an old source would otherwise wait for a connector that is
    // gone and keep its updater locked.
    old.reset();
    // The sources listen to the connector before its first connection.
    client->connect();
}

void Manager::replaceThingsboardSource(const std::shared_ptr<Update::Updater>& updater,
                                       std::shared_ptr<Update::Sources::ThingsboardMQTT>& member,
                                       std::shared_ptr<Update::Sources::ThingsboardMQTT> source)
{
    const std::shared_ptr<Update::Sources::ThingsboardMQTT> old = replace(member, source);
    // Off the server link first: a download it runs ends now with its
    // updater told, so the updater is free when the source leaves it.
    if (old)
        old->release();
    if (!updater)
        return;
    if (old)
        updater->removeSource(old);
    if (source)
        updater->addSource(source);
}

void Manager::onDeviceConnected()
{
    // connected and disconnected come on threads of their own and may
    // overtake each other: each acts on the state the device link is in
    // when its job runs, one job at a time.
    m_linkJobs.run([this] {
        const auto device = take(deviceClient);
        if (!device || !device->isConnected()) {
            log(Log::Debug, "Device MQTT connection already lost; the server link stays as it is");
            return;
        }
        log(Log::Info, "Device MQTT connected");
        initThingsboard(config.thingsboard());
        publishStatus();
    });
}

void Manager::onDeviceDisconnected()
{
    m_linkJobs.run([this] {
        const auto device = take(deviceClient);
        if (device && device->isConnected()) {
            // A newer connection stands; its own event builds or has built
            // the server link.
            log(Log::Debug, "Device MQTT connected again; the server link stays");
            return;
        }
        log(Log::Error, "ERROR: Device MQTT disconnected.");
        log(Log::Warning, "WARN: Disconnecting from Thingsboard");
        if (const auto client = take(tbClient))
            client->disconnect();
        publishStatus();
    });
}

void Manager::onThingsboardClientConnected()
{
    log(Log::Info, "Connected to Thingsboard : %s", Log::maskSecrets(config.thingsboard().url).c_str());
    if (periodicPolicy(profile->updatePolicy())) {
        const int delay = random(1, config.thingsboard().txDelayMaxSec);
        log(Log::Info, "Delaying periodic Data transmission for : %d sec(s)", delay);
        // In 64 bits: a maximum above 2,147,483 s would wrap in 32 and fire at
        // once.
        txDelayTimer.start(delay > 0 ? timerPeriodMs("Transmit delay", delay) : 0);
    }
    sendDeviceData();
    publishStatus();
    addClockSource("tb");
    if (installTimer.running()) {
        installTimer.stop();
        markInstallDue(0);
    }
    if (rebootTimer.running())
        rebootTimer.stop();
}

void Manager::onThingsboardClientDisconnected()
{
    log(Log::Warning, "WARN: Disconnected from Thingsboard");
    if (dataTimer.running()) {
        log(Log::Info, "Stopping Data transmit timer");
        dataTimer.stop();
    }
    if (txDelayTimer.running())
        txDelayTimer.stop();
    applyRebootRule();
}

void Manager::onThingsboardClientConnectFailed(const std::string& reason)
{
    log(Log::Error, "ERROR: Could not connect to Thingsboard : %s", reason.c_str());
    const std::string uuid = config.deviceUuid();
    if (const auto client = take(tbClient)) {
        if (uuid != client->name()) {
            log(Log::Info, "Device UUID changed to : %s", uuid.c_str());
            client->setName(uuid);
        }
    }
    applyRebootRule();
}

void Manager::onThingsboardClientDeleted()
{
    log(Log::Warning, "WARN: Thingsboard refused connection. Device %s deleted?", config.deviceUuid().c_str());
}

void Manager::onThingsboardRpcReceived(const std::string& method, const std::string& id, const json& params)
{
    if (Log::enabled(Log::Info))
        log(Log::Info, "RPC request received from server (id=%s) : %s params=%s", Log::cut(id).c_str(),
            Log::cut(method).c_str(), Json::forLog(params).c_str());
    if (method == "uploadLogs" || method == "ntpSync") {
        const auto current = take(inspector);
        const bool upload = method == "uploadLogs";
        std::string refusal = "Inspector is disabled.";
        bool taken = false;
        // An upload with nowhere to go is refused here, where the server hears.
        if (current && upload && !current->hasUploadAddress(params))
            refusal = Inspector::Manager::NoUploadAddress;
        else if (current)
            taken = upload ? current->post(Inspector::UploadLogs{params}, refusal)
                           : current->post(Inspector::NtpSync{std::string()}, refusal);
        const std::string answer = taken ? (upload ? "Upload started" : "NTP sync started")
                                         : (upload ? "Upload failed. " : "NTP sync failed. ") + refusal;
        if (const auto client = take(tbClient))
            client->sendRpcResponse(id, json(answer));
        return;
    }
    // Relayed to the application the profile names for the method; without
    // one nothing is sent and the server gets no answer.
    if (const auto device = take(deviceClient))
        device->sendRpcRequest(method, id, params);
}

void Manager::onDeviceRpcResponseReceived(const std::string& method, const std::string& id, const json& result)
{
    if (Log::enabled(Log::Info))
        log(Log::Info, "Device RPC response : method=%s id=%s data=%s", Log::cut(method).c_str(),
            Log::cut(id).c_str(), Json::forLog(result).c_str());
    // Whatever link is current now: an answer that outlived a rebuild goes
    // out through the new one.
    const auto client = take(tbClient);
    if (!client) {
        log(Log::Error, "ERROR: No thingsboard instance.");
        return;
    }
    client->sendRpcResponse(id, result);
}

void Manager::applyRebootRule()
{
    const int seconds = config.thingsboard().rebootAfterDisconnectSec;
    if (seconds <= 0)
        return;
    if (seconds < MinRebootAfterDisconnectSec) {
        log(Log::Warning, "Invalid reboot after disconnect sec: %d, minimum value: %d, discarding...", seconds,
            MinRebootAfterDisconnectSec);
        return;
    }
    // A running watchdog counts from the first loss.
    if (rebootTimer.running())
        return;
    log(Log::Warning, "Starting device's reboot timer for %d seconds", seconds);
    rebootTimer.start(timerPeriodMs("Reboot after disconnect", seconds));
}

void Manager::printThingsboardStatistics()
{
    const auto client = take(tbClient);
    if (!client || !Log::enabled(Log::Info))
        return;
    const Thingsboard::Statistics::Entry_ e = client->connector().stats().day(Date::currentDate());
    log(Log::Info, "%s", StatsRule);
    log(Log::Info, " Thingsboard Usage Statistics         ");
    log(Log::Info, "%s", StatsRule);
    log(Log::Info, " Since          : %s", e.since.toString(DateFormat).c_str());
    log(Log::Info, " Until          : %s", e.until.toString(DateFormat).c_str());
    log(Log::Info, " Interval       : %s", String::interval(static_cast<unsigned long>(e.interval())).c_str());
    log(Log::Info, " Sent           : %s", String::bytes(e.txBytes).c_str());
    log(Log::Info, " Received       : %s", String::bytes(e.rxBytes).c_str());
    log(Log::Info, " Total          : %s", String::bytes(e.totalBytes()).c_str());
    log(Log::Info, " Hourly Rate    : %s/hr", String::bytes(static_cast<unsigned long>(e.hourlyRate())).c_str());
    log(Log::Info, " Monthy Rate (~): %s/mon", String::bytes(static_cast<unsigned long>(e.monthlyRate())).c_str());
    log(Log::Info, " Disconnections : %d", static_cast<int>(e.disconnections));
    log(Log::Info, " Failed connect : %d", static_cast<int>(e.failedConnect));
    log(Log::Info, "%s", StatsRule);
}

} // namespace vorn

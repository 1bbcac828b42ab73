// Construction, start-up and the wiring of the components.
#include "Manager.h"

#include "Shell.h"
#include "String.h"
#include "Url.h"
#include "Utils.h"
#include "clock/GPS.h"
#include "clock/Manager.h"
#include "clock/NTP.h"
#include "clock/TB.h"
#include "device/Client.h"
#include "device/Profile.h"
#include "inspector/Manager.h"
#include "mqtt/Client.h"
#include "thingsboard/Client.h"
#include "update/Jobs.h"
#include "update/Updater.h"
#include "update/installers/Default.h"
#include "update/sources/FTP.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <iterator>
#include <random>
#include <system_error>
#include <thread>
#include <time.h>

namespace vorn {

namespace {

// reboot only asks init to bring the system down and returns at once.
constexpr int RebootLimitMs = 30 * 1000;

} // namespace

Manager::Manager(const std::string& configPath)
    : MsgService<Manager>("Manager", QueueCapacity, IdleWaitMs)
    , config(configPath)
    , dataTimer(Timer::Periodic)
    , installTimer(Timer::SingleShot)
    , rebootTimer(Timer::SingleShot)
    , txDelayTimer(Timer::SingleShot)
    , m_updates(std::make_unique<Update::Jobs>("Manager::Updates", UpdateQueueCapacity))
{
    initCommands();
    profile = std::make_shared<Device::Profile>(config.thingsboard().profile, config.deviceUuid());

    profile->changed.connect([this] { guarded("profile change", [this] { onProfileChanged(); }); });
    // Timer threads catch nothing themselves.
    dataTimer.timeout.connect([this] { guarded("data timer", [this] { sendDeviceData(); }); });
    installTimer.timeout.connect([this] { markInstallDue(0); });
    rebootTimer.timeout.connect([this] { guarded("reboot timer", [this] { rebootDevice(); }); });
    txDelayTimer.timeout.connect([this] { guarded("transmit delay", [this] { txDelay(); }); });
}

Manager::~Manager()
{
    // Its jobs use the components: the one under way ends (a provisioning
    // within its time limit), the rest are dropped.
    m_linkJobs.close();
    // The timers' slots use this object: no timeout may start from here on.
    dataTimer.stop();
    installTimer.stop();
    rebootTimer.stop();
    txDelayTimer.stop();
    // Its jobs use the components and the manager's slots.
    stopUpdates();
    // What it still holds may call the manager's slots while it goes.
    stopReaper();
}

void Manager::onStart()
{
    startReaper();
    m_updates->start();
    initConfig();
    initManagementMqtt(config.mqtt(), -1);
    initClockManager();
    initInspector();
    initSoftwareUpdater();
    initFirmwareUpdater();
    resumeRecordedReboot();
    initDeviceClient(config.device(), profile);
    installTimer.start(InstallDelayMs);
}

// The work other threads leave for the manager, done when it is idle and
// after every message (a wake-up included), so that none of it waits for a
// queue with room for a wake-up.
void Manager::onIdle()
{
    applyServerAttributes();
    applyClockAttributes();
    drainHeldWork();
    releaseRetired();
}

void Manager::onHandled()
{
    applyServerAttributes();
    applyClockAttributes();
    drainHeldWork();
    releaseRetired();
}

void Manager::closeRetired(Device::Client& client)
{
    client.disconnect();
}

void Manager::closeRetired(Thingsboard::Client& client)
{
    client.disconnect();
}

void Manager::closeRetired(Clock::Manager& manager)
{
    manager.stop();
}

void Manager::releaseRetired()
{
    std::vector<std::function<void()>> closes;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_components);
        for (Retired& retired : m_retired) {
            if (!retired.close)
                continue;
            closes.push_back(std::move(retired.close));
            retired.close = nullptr;
            // Counted from the end of the closes below, which may take a while.
            retired.closedAt = std::chrono::steady_clock::time_point::max();
        }
    }
    // Outside the lock, as a close takes the component's own locks, which
    // its threads may hold while their slots wait for ours. The list keeps
    // each one alive meanwhile: only this thread removes from it.
    for (const auto& close : closes)
        guarded("closing a replaced component", close);
    if (!closes.empty()) {
        const auto closed = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_components);
        for (Retired& retired : m_retired)
            if (retired.closedAt == std::chrono::steady_clock::time_point::max())
                retired.closedAt = closed;
    }

    std::vector<std::shared_ptr<void>> released;
    {
        std::lock_guard<std::mutex> lock(m_components);
        for (auto it = m_retired.begin(); it != m_retired.end();) {
            // Nobody else holds it, and nobody can take a new copy of a
            // component that is no longer a member. A link destroyed right
            // after its close would wait here for the broker's answer to it
            // (a second or two), and every message behind it with it.
            // One retired since the closes above waits for its own.
            if (!it->close && it->component.use_count() == 1 && now - it->closedAt >= it->grace) {
                released.push_back(std::move(it->component));
                // The reaper takes them in order.
                if (it->gone)
                    released.push_back(std::move(it->gone));
                it = m_retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed outside the lock, as a destructor waits for the component's
    // threads, whose slots may be waiting for the lock.
    reap(std::move(released));
}

void Manager::startReaper()
{
    try {
        m_reaper = std::thread([this] { guarded("reaper", [this] { reaperTask(); }); });
    } catch (const std::system_error& e) {
        log(Log::Error, "ERROR: Could not start the thread that destroys replaced components : %s", e.what());
    }
}

void Manager::stopReaper()
{
    {
        std::lock_guard<std::mutex> lock(m_reaperMutex);
        m_reaperStopping = true;
    }
    m_reaperWake.notify_one();
    // Each destruction is bounded, so the wait for the last ones is too.
    if (m_reaper.joinable())
        m_reaper.join();
}

void Manager::reap(std::vector<std::shared_ptr<void>> components)
{
    if (components.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_reaperMutex);
        if (m_reaper.joinable() && !m_reaperStopping) {
            m_reaped.insert(m_reaped.end(), std::make_move_iterator(components.begin()),
                            std::make_move_iterator(components.end()));
            components.clear();
        }
    }
    m_reaperWake.notify_one();
    // Without a reaper they go here: a wait, where the alternative is a leak.
    for (auto& component : components)
        guarded("destroying a replaced component", [&] { component.reset(); });
}

void Manager::reaperTask()
{
    std::unique_lock<std::mutex> lock(m_reaperMutex);
    for (;;) {
        m_reaperWake.wait(lock, [this] { return m_reaperStopping || !m_reaped.empty(); });
        if (m_reaped.empty())
            return;
        std::vector<std::shared_ptr<void>> batch;
        batch.swap(m_reaped);
        lock.unlock();
        // One at a time, each the last owner of its component.
        for (auto& component : batch)
            guarded("destroying a replaced component", [&] { component.reset(); });
        lock.lock();
    }
}

void Manager::initConfig()
{
    config.mqttChanged.connect_member(this, &Manager::onMqttConfigChanged);
    config.thingsboardChanged.connect_member(this, &Manager::onThingsboardConfigChanged);
    config.deviceChanged.connect_member(this, &Manager::onDeviceConfigChanged);
    config.updateChanged.connect_member(this, &Manager::onUpdateConfigChanged);
    config.inspectorChanged.connect_member(this, &Manager::onInspectorConfigChanged);
    config.clockChanged.connect_member(this, &Manager::onClockConfigChanged);
}

void Manager::onMqttConfigChanged(Config::MqttSettings section)
{
    log(Log::Info, "MQTT Configuration Changed");
    // On the manager's thread, as every change of the configuration: one
    // rebuild at a time without a lock held across the link's calls.
    const std::shared_ptr<MQTT::Client> old = take(mqtt);
    if (old) {
        // A post left over from an earlier disconnection would end the wait
        // before this one has happened.
        while (old->disconnected.semaphore.Wait(0)) {
        }
        const bool wasConnected = old->isConnected();
        old->disconnect();
        // A client that was not connected reports no disconnection.
        if (wasConnected && !old->disconnected.semaphore.Wait(DisconnectWaitMs))
            log(Log::Warning, "WARN: Management MQTT client did not report its disconnection within %d ms",
                DisconnectWaitMs);
    }
    if (!initManagementMqtt(section, ReconnectWaitMs))
        m_mqttLinkLost = true;
}

void Manager::onThingsboardConfigChanged(Config::ThingsboardSettings section)
{
    log(Log::Info, "Thingsboard Configuration Changed");
    // Not on the manager's thread: a rebuild may wait for a provisioning
    // answer for as long as its time limit, and management must go on.
    m_linkJobs.post([this, section] { initThingsboard(section); });
}

void Manager::onDeviceConfigChanged(Config::DeviceSettings section)
{
    log(Log::Info, "Device Configuration Changed");
    initDeviceClient(section, profile);
}

// The update and inspector section texts mask each address on its own: a
// mask of the whole text would read it as one address when none has a
// scheme, and hide the lines before an at-sign.
void Manager::onUpdateConfigChanged(Config::UpdateSettings section)
{
    log(Log::Info, "Update Configuration Changed :\n%s", section.toString().c_str());
    configureUpdater(take(softwareUpdater), "software", section);
    configureUpdater(take(firmwareUpdater), "firmware", section);
}

void Manager::onInspectorConfigChanged(Config::InspectorSettings section)
{
    // The inspector reads its section itself at every idle wake.
    log(Log::Info, "Inspector Configuration Changed :\n%s", section.toString().c_str());
}

void Manager::onClockConfigChanged(Config::ClockSettings section)
{
    log(Log::Info, "Clock Configuration Changed :\n%s", Log::maskSecrets(section.toString()).c_str());
    initClockManager();
    sendClockConfig();
    sendClockTelemetry();
}

bool Manager::initManagementMqtt(const Config::MqttSettings& section, int waitMs)
{
    // Its own random tag: the other links' brokers (a time source's is
    // anybody's) see theirs, and whoever knows an id can take the link.
    const std::string clientId = "kelmon_" + Utils::randomTag();
    log(Log::Info, "Connecting to MQTT broker %s (Client ID: %s)", Log::maskSecrets(section.url).c_str(),
        Utils::withoutTag(clientId).c_str());

    auto client = std::make_shared<MQTT::Client>();
    client->setClientId(clientId);
    client->setUrl(section.url);
    client->setUsername(section.username);
    client->setPassword(section.password);
    client->setKeepAlive(section.keepAliveSec > 0 ? static_cast<unsigned long>(section.keepAliveSec) : 0);
    client->setBase(section.base);
    client->setWill("status", "{ \"service\": false }");
    follow(client->connected, client, &Manager::mqtt, &Manager::onManagementMqttConnected);
    follow(client->connectFailed, client, &Manager::mqtt, &Manager::onManagementMqttConnectFailed);
    follow(client->disconnected, client, &Manager::mqtt, &Manager::onManagementMqttDisconnected);
    follow(client->messageReceived, client, &Manager::mqtt, &Manager::onManagementMqttMessageReceived);
    replace(mqtt, client);
    // Set once no event of the link before can act any more, and before
    // this one can connect. A topic of its own, that no other link's probe
    // or publisher could answer.
    const auto probe = std::make_shared<LinkProbe>(String::format(
        "link/probe/%08x%08x", static_cast<unsigned>(random(0, INT_MAX)), static_cast<unsigned>(random(0, INT_MAX))));
    {
        std::lock_guard<std::mutex> lock(m_components);
        m_mqttProbe = probe;
    }

    // The slots of `connected` subscribe and publish the documents before
    // the probe, so a wait that ends with its echo ends with them out.
    while (client->connected.semaphore.Wait(0)) {
    }
    client->connect();
    if (waitMs < 0) {
        // At start nothing else may begin before the management link is up;
        // the client retries every 5 s meanwhile. A link that connects but
        // hears nothing has no other section to go back to: the start goes
        // on, and says so.
        while (!client->connected.semaphore.Wait(60000)) {
        }
        if (!probe->echoed.Wait(ReconnectWaitMs))
            log(Log::Error,
                "ERROR: Management MQTT is connected but takes no requests on its base %s within %d ms: the "
                "broker's access list gives its user nothing there; check mqtt/username and the broker's ACL",
                Log::cut(section.base, 256).c_str(), ReconnectWaitMs);
        return true;
    }
    if (probe->echoed.Wait(waitMs))
        return true;
    if (client->isConnected())
        log(Log::Warning,
            "WARN: Management MQTT connected, but a message on its base %s did not come back within %d ms: the "
            "broker gives this login no access there",
            Log::cut(section.base, 256).c_str(), waitMs);
    else
        log(Log::Warning, "WARN: Management MQTT not connected within %d ms; it keeps trying in the background",
            waitMs);
    return false;
}

void Manager::initClockManager()
{
    log(Log::Info, "Initializing Clock Manager");
    auto manager = std::make_shared<Clock::Manager>();
    manager->sourceChanged.connect(
        [this](std::shared_ptr<Clock::Source> previous, std::shared_ptr<Clock::Source> current,
               const std::string& reason) {
            guarded("clock source change", [&] { onClockSourceChanged(previous, current, reason); });
        });
    manager->timeChanged.connect([this](DateTime time) {
        guarded("clock time change", [&] { onClockTimeChanged(time); });
    });
    manager->syncFinished.connect([this] { guarded("clock sync", [this] { publishClock(); }); });
    manager->start(config.clock().syncSec);
    replace(clock, manager);
    addClockSource("gps");
    addClockSource("ntp");
    addClockSource("tb");
}

void Manager::addClockSource(const std::string& name)
{
    const std::shared_ptr<Clock::Manager> manager = take(clock);
    if (!manager)
        return;
    const Config::_CS entry = config.clock().findSource(name);
    if (!entry.valid())
        return;
    if (name == "gps") {
        manager->addSource(std::make_shared<Clock::GPS>(entry.priority, Url(entry.source)));
    } else if (name == "ntp") {
        if (const auto current = take(inspector))
            manager->addSource(std::make_shared<Clock::NTP>(entry.priority, current));
    } else if (name == "tb") {
        if (const auto current = take(tbClient))
            manager->addSource(std::make_shared<Clock::TB>(entry.priority, current));
    }
}

void Manager::initInspector()
{
    log(Log::Info, "Initializing Inspector Manager");
    auto created = Inspector::Manager::create(config);
    created->statsUpdated.connect_member(this, &Manager::onInspectorStatsUpdated);
    created->netStatsUpdated.connect_member(this, &Manager::onInspectorNetStatsUpdated);
    created->uploadLogsProgress.connect_member(this, &Manager::onInspectorUploadLogsProgress);
    created->uploadLogsComplete.connect_member(this, &Manager::onInspectorUploadLogsComplete);
    created->ntpSyncComplete.connect_member(this, &Manager::onInspectorNtpSyncComplete);
    created->ntpStatusChanged.connect_member(this, &Manager::onInspectorNtpStatusChanged);
    created->ntpConfigChanged.connect_member(this, &Manager::onInspectorNtpConfigChanged);
    replace(inspector, created);
    created->run(false);
    addClockSource("ntp");
}

std::shared_ptr<Update::Updater> Manager::makeUpdater(const std::string& kind, const std::string& name)
{
    log(Log::Info, "Initializing %s Update Manager", name.c_str());
    auto updater = std::make_shared<Update::Updater>(name);
    updater->updateAvailable.connect_member(this, &Manager::onUpdateAvailable);
    updater->updateProgress.connect_member(this, &Manager::onUpdateProgress);
    updater->updateComplete.connect_member(this, &Manager::onUpdateComplete);
    configureUpdater(updater, kind, config.update());
    updater->setInstaller(std::make_shared<Update::Installers::Default>());
    return updater;
}

void Manager::configureUpdater(const std::shared_ptr<Update::Updater>& updater, const std::string& kind,
                               const Config::UpdateSettings& settings)
{
    if (!updater)
        return;
    updater->setStoragePath(Utils::combinePath(settings.storage, kind));
    updater->setStagePath(Utils::combinePath(settings.staging, kind));
    updater->setAllowDowngrade(settings.allowDowngrade);
    updater->setRebootAfterUpdate(settings.rebootAfterUpdate);
    updater->setDownloadLimit(settings.downloadIntervalMin, settings.downloadMaxRetries);
}

void Manager::initSoftwareUpdater()
{
    auto updater = makeUpdater("software", "Software");
    updater->addSource(std::make_shared<Update::Sources::FTP>(config));
    replace(softwareUpdater, updater);
    updater->init();
}

void Manager::initFirmwareUpdater()
{
    auto updater = makeUpdater("firmware", "Firmware");
    replace(firmwareUpdater, updater);
    updater->init();
}

void Manager::initDeviceClient(const Config::DeviceSettings& device, std::shared_ptr<Device::Profile> deviceProfile)
{
    log(Log::Info, "Connecting to 'Device' MQTT broker : %s", Log::maskSecrets(device.url).c_str());
    log(Log::Info, "Using Device Profile : %s", deviceProfile->name().c_str());
    deviceProfile->print();

    auto client = std::make_shared<Device::Client>();
    follow(client->connected, client, &Manager::deviceClient, &Manager::onDeviceConnected);
    follow(client->disconnected, client, &Manager::deviceClient, &Manager::onDeviceDisconnected);
    follow(client->rpcResponseReceived, client, &Manager::deviceClient, &Manager::onDeviceRpcResponseReceived);
    follow(client->dataChanged, client, &Manager::deviceClient, &Manager::onDeviceDataChanged);
    follow(client->ignitionChanged, client, &Manager::deviceClient, &Manager::onDeviceIgnitionChanged);
    client->setProfile(deviceProfile);
    client->setBroker(device.url);
    client->setUsername(device.username);
    client->setPassword(device.password);
    replace(deviceClient, client);
    client->connect();
}

void Manager::txDelay()
{
    startDataTimer();
}

void Manager::startDataTimer()
{
    const int seconds = profile->updateIntervalSec();
    const int periodMs = timerPeriodMs("Data transmit interval", seconds);
    if (periodMs <= 0) {
        // A period of 0 would fire again as soon as its slots return: full
        // sends without end on a metered link.
        if (dataTimer.running())
            log(Log::Info, "Stopping Data transmit timer");
        dataTimer.stop();
        return;
    }
    log(Log::Info, "Starting Data transmit timer at : %d sec(s)", seconds);
    dataTimer.start(periodMs);
}

void Manager::onProfileChanged()
{
    log(Log::Info, "Device profile configuration changed");
    profile->print();
    const std::shared_ptr<Thingsboard::Client> client = take(tbClient);
    if (client)
        client->setProfile(profile->deviceKey(), profile->deviceSecret());
    const bool connected = client && client->isConnected();
    if (periodicPolicy(profile->updatePolicy())) {
        if (connected)
            startDataTimer();
    } else if (dataTimer.running()) {
        log(Log::Info, "Stopping Data transmit timer");
        dataTimer.stop();
    }
    if (connected)
        sendProfileConfig();
}

int Manager::timerPeriodMs(const char* what, int64_t seconds)
{
    if (seconds <= 0) {
        Log::warning("[Manager] WARN: %s of %lld sec(s) refused : it must be 1 second or more", what,
                     static_cast<long long>(seconds));
        return 0;
    }
    const int64_t milliseconds = seconds * 1000;
    if (milliseconds > INT_MAX) {
        Log::warning("[Manager] WARN: %s of %lld sec(s) is beyond the longest timer, capped at %d sec(s)", what,
                     static_cast<long long>(seconds), INT_MAX / 1000);
        return INT_MAX / 1000 * 1000;
    }
    return static_cast<int>(milliseconds);
}

int Manager::random(int a, int b)
{
    if (b <= 0)
        return 0;
    std::random_device device("default");
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> distribution(a, b);
    return distribution(generator);
}

void Manager::rebootDevice()
{
    rebootLater("Disconnected timer expired, rebooting device after 5 seconds");
}

bool Manager::runReboot(std::string& error)
{
    try {
        // An init too busy to answer must not pin the caller for ever.
        std::string output;
        const int status = Shell::execute("reboot", output, RebootLimitMs);
        if (status == 0)
            return true;
        error = status == -1 ? output : String::format("status %d", status);
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

void Manager::rebootLater(const char* reason)
{
    Log::warning("[Manager] %s", reason);
    try {
        std::thread([] {
            struct timespec left = {RebootDelaySec, 0};
            // A signal cuts the sleep short; sleep what is left.
            while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
            std::string error;
            if (!runReboot(error))
                Log::error("[Manager] ERROR: Could not reboot : %s", error.c_str());
        }).detach();
    } catch (const std::system_error& e) {
        Log::error("[Manager] ERROR: Could not start the reboot thread : %s", e.what());
    }
}

} // namespace vorn

#pragma once

#include "Config.h"
#include "DateTime.h"
#include "MsgService.h"
#include "Semaphore.h"
#include "SerialRunner.h"
#include "Timer.h"
#include "inspector/Network.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace MQTT {
class Client;
class Message;
} // namespace MQTT
namespace Thingsboard {
class Client;
class Connector;
} // namespace Thingsboard
namespace Device {
class Client;
class Profile;
} // namespace Device
namespace Inspector {
class Manager;
struct NtpConfig;
struct NtpStatus;
} // namespace Inspector
namespace Update {
class Jobs;
class Package;
class Source;
class Updater;
namespace Sources {
class ThingsboardMQTT;
} // namespace Sources
} // namespace Update

namespace vorn {

namespace Clock {
class Manager;
class Source;
} // namespace Clock

// The agent's orchestrator on the main thread: owns the configuration and
// every top-level component, builds and wires them at start, rebuilds them
// when their configuration section changes, answers the management commands
// and carries events between the components.
//
// Its methods are spread by concern: Manager.cpp (construction, start-up,
// wiring), ManagerDocuments.cpp (the management link and its documents),
// ManagerCommands.cpp (the command handlers), ManagerThingsboard.cpp (the
// server link and the device link's events), ManagerUpdates.cpp (update
// orchestration).
//
// Components are replaced on one thread while slots on others read them: a
// member is only ever read or replaced under m_components, and every user
// works on its own copy of the shared pointer. A replaced component's events
// are ignored (see follow()). A replaced link or clock manager is stopped at
// once on the manager's thread, so that it stops acting (an old device link
// reconnecting with the agent's client id would throw the new one off its
// broker, an old clock manager would set the clock from a removed source), and
// handed to the reaper thread once nobody else holds it (see
// releaseRetired()): a slot's copy dropped on the component's own thread,
// inside its own signal, must never be the last one, and a destructor that
// waits for a broker must never hold up the manager's thread.
class Manager : public MsgService<Manager>
{
public:
    using json = nlohmann::json;
    using Handler = std::function<void(Manager*, const MQTT::Message&)>;

    static constexpr int QueueCapacity = 100;
    // Update jobs waiting behind the running one.
    static constexpr int UpdateQueueCapacity = 10;
    static constexpr int IdleWaitMs = 100;
    static constexpr int InstallDelayMs = 5000;
    static constexpr int RebootDelaySec = 5;
    static constexpr int MinRebootAfterDisconnectSec = 1800;
    // Bounds of the waits in the configuration slots: the thread that changed
    // the configuration (the main thread for "config/set") must get back to
    // its own work even when a broker never answers.
    static constexpr int DisconnectWaitMs = 5000;
    static constexpr int ReconnectWaitMs = 15000;

    explicit Manager(const std::string& configPath);
    ~Manager() override;

    // The queued messages, on the main thread.
    void onMessage(const MQTT::Message& message);

    // The management documents.
    json makeInfoMessage();
    json makeStatusMessage() const;
    json makeStatsMessage() const;
    json makeClockMessage() const;
    void publishInfo();
    void publishStatus();
    void publishConfig();
    void publishProfile();
    void publishClock();
    void publishUpdateStatus(int type);
    void publishUpdateProgress(std::shared_ptr<Update::Package> package, int percent, const std::string& message);
    // Leaves a publish for the manager's thread, in order: the updater and
    // the clock manager report inside their signals, on the threads of a
    // download or a time report (the MQTT library's receive thread among
    // them), which must not call into the library. A step replaces a step of
    // the same topic not sent yet.
    void deferPublish(const std::string& topic, bool step, std::function<void()> send);
    void sendHeldPublishes();
    // The update status and the status documents, after the updater's
    // documents before them.
    void deferUpdateStatus(int type);

    // A timer period in milliseconds for a number of seconds, worked out in
    // 64 bits: 0 (refused, with a warning naming what) when seconds is 0 or
    // less, capped (with a warning) at the longest period a Timer takes.
    static int timerPeriodMs(const char* what, int64_t seconds);
    // Uniform in [a, b]; 0 when b <= 0.
    static int random(int a, int b);

protected:
    void onStart() override;
    void onIdle() override;
    void onHandled() override;

private:
    // Construction, start-up and wiring (Manager.cpp).
    void initConfig();
    bool initManagementMqtt(const Config::MqttSettings& section, int waitMs);
    void initClockManager();
    void addClockSource(const std::string& name);
    void initInspector();
    void initSoftwareUpdater();
    void initFirmwareUpdater();
    std::shared_ptr<Update::Updater> makeUpdater(const std::string& kind, const std::string& name);
    void configureUpdater(const std::shared_ptr<Update::Updater>& updater, const std::string& kind,
                          const Config::UpdateSettings& settings);
    void initDeviceClient(const Config::DeviceSettings& device, std::shared_ptr<Device::Profile> deviceProfile);
    void onMqttConfigChanged(Config::MqttSettings section);
    void onThingsboardConfigChanged(Config::ThingsboardSettings section);
    void onDeviceConfigChanged(Config::DeviceSettings section);
    void onUpdateConfigChanged(Config::UpdateSettings section);
    void onInspectorConfigChanged(Config::InspectorSettings section);
    void onClockConfigChanged(Config::ClockSettings section);
    void onProfileChanged();
    void txDelay();
    void startDataTimer();
    void rebootDevice();
    static void rebootLater(const char* reason);
    // Runs the reboot command, bounded; false with why in error when it
    // failed or ran out its limit.
    static bool runReboot(std::string& error);

    // The copy of a component member, taken under the lock.
    template <class T>
    std::shared_ptr<T> take(const std::shared_ptr<T>& member) const
    {
        std::lock_guard<std::mutex> lock(m_components);
        return member;
    }
    // Puts value in place of the member and hands back the old one, which
    // stays retired until releaseRetired() has closed it and finds nobody
    // else holding it. Callable from any thread.
    template <class T>
    std::shared_ptr<T> replace(std::shared_ptr<T>& member, std::shared_ptr<T> value)
    {
        {
            std::lock_guard<std::mutex> lock(m_components);
            member.swap(value);
            if (value) {
                // Only what was closed waits out the grace; the rest go as
                // soon as nobody holds them.
                std::function<void()> close;
                std::shared_ptr<void> gone;
                std::chrono::milliseconds grace{0};
                if constexpr (std::is_same_v<T, Device::Client> || std::is_same_v<T, Thingsboard::Client> ||
                              std::is_same_v<T, Clock::Manager>) {
                    T* raw = value.get();
                    close = [raw] { closeRetired(*raw); };
                }
                if constexpr (std::is_same_v<T, Device::Client> || std::is_same_v<T, Thingsboard::Client>)
                    grace = RetiredCloseGrace;
                if constexpr (std::is_same_v<T, Clock::Manager>) {
                    gone = std::make_shared<char>(0);
                    m_retiringClock = gone;
                }
                m_retired.push_back(Retired{value, std::move(close), {}, grace, std::move(gone)});
            }
        }
        // Not closed here: the caller may be a slot of a component that the
        // close waits for.
        if (value)
            wake();
        return value;
    }
    // What a replaced component does to stop acting, at once and without
    // waiting: a link stops reconnecting and closes its connection, a clock
    // manager stops its timer and its sources; the rest need nothing.
    static void closeRetired(Device::Client& client);
    static void closeRetired(Thingsboard::Client& client);
    static void closeRetired(Clock::Manager& manager);
    // On the manager's thread: closes the components retired since the last
    // call, then hands those that only the retired list still holds to the
    // reaper.
    void releaseRetired();
    // The reaper: one thread that destroys what it is handed, and waits for
    // nothing else. A replaced link waits in its destructor for a broker
    // that may never answer, a clock manager for its GPS source's
    // connection; those waits are the reaper's.
    void startReaper();
    void stopReaper();
    void reap(std::vector<std::shared_ptr<void>> components);
    void reaperTask();
    // Connects a slot that acts only while client is still the component in
    // member: an old client's events (a disconnection while it is released,
    // a late reconnection) never act on the one that replaced it.
    template <class C, class... Args>
    int follow(Signal<Args...>& signal, const std::shared_ptr<C>& client, std::shared_ptr<C> Manager::*member,
               void (Manager::*slot)(Args...));
    template <class C>
    bool isCurrent(const std::weak_ptr<C>& client, std::shared_ptr<C> Manager::*member) const;

    // The management link and its documents (ManagerDocuments.cpp).
    void onManagementMqttConnected();
    void onManagementMqttConnectFailed(const std::string& text);
    void onManagementMqttDisconnected();
    void onManagementMqttMessageReceived(const MQTT::Message& message);
    void subscribeToTopics(MQTT::Client& client);
    void onInspectorStatsUpdated();
    void onInspectorUploadLogsProgress(const std::string& text);
    void onInspectorUploadLogsComplete(bool ok, const std::string& text);
    bool publish(const std::string& topic, const json& document, bool retained);

    // The command table and its handlers (ManagerCommands.cpp).
    void initCommands();
    std::map<std::string, Handler>::const_iterator matchTopic(const std::string& command) const;
    void handleError(const MQTT::Message& message, int code, const std::string& desc);
    // Whether the topic of an RPC answer to message can be published.
    static bool answerFits(const MQTT::Message& message);
    // Why the queue did not take a request.
    std::string queueRefusal() const;
    // The result of a handler: an RPC reply, or the document on a fixed topic.
    void reply(const MQTT::Message& message, const json& data, const std::function<void()>& publishPlain);
    void handleInfoGetCommand(const MQTT::Message& message);
    void handleStatusGetCommand(const MQTT::Message& message);
    void handleConfigGetCommand(const MQTT::Message& message);
    void handleConfigSetCommand(const MQTT::Message& message);
    void handleProfileGetCommand(const MQTT::Message& message);
    void handleProfileSetCommand(const MQTT::Message& message);
    void handleClockGetCommand(const MQTT::Message& message);
    void handleClockNtpStatusGetCommand(const MQTT::Message& message);
    void handleClockNtpConfigGetCommand(const MQTT::Message& message);
    void handleClockNtpConfigSetCommand(const MQTT::Message& message);
    void handleClockNtpSyncCommand(const MQTT::Message& message);
    void onInspectorNtpSyncComplete(bool ok, const std::string& error, const std::string& rpcId);
    void handleLogsUploadCommand(const MQTT::Message& message);
    void handleStatsGetCommand(const MQTT::Message& message);
    void handleUpdateCheckCommand(const MQTT::Message& message);
    void handleUpdateInstallCommand(const MQTT::Message& message);
    // Why the rows of a partial profile cannot be taken (a topic the broker's
    // access list cannot hold as written, or one that shares topics with the
    // management tree); empty when they can, or when it names no rows.
    std::string profileRowsRefusal(const json& partial) const;
    // The inspector, or the error of a command that needs one.
    std::shared_ptr<Inspector::Manager> requireInspector() const;
    // 2 (firmware) when the command names firmware, else 1 (software).
    static int updateTypeOf(const std::string& command);

    // The server link and the device link's events (ManagerThingsboard.cpp).
    // Only as a job of m_linkJobs.
    void initThingsboard(const Config::ThingsboardSettings& tb);
    void replaceThingsboardSource(const std::shared_ptr<Update::Updater>& updater,
                                  std::shared_ptr<Update::Sources::ThingsboardMQTT>& member,
                                  std::shared_ptr<Update::Sources::ThingsboardMQTT> source);
    void onDeviceConnected();
    void onDeviceDisconnected();
    void onThingsboardClientConnected();
    void onThingsboardClientConnectFailed(const std::string& reason);
    void onThingsboardClientDisconnected();
    void onThingsboardClientDeleted();
    // The server RPC relay.
    void onThingsboardRpcReceived(const std::string& method, const std::string& id, const json& params);
    void onDeviceRpcResponseReceived(const std::string& method, const std::string& id, const json& result);
    void applyRebootRule();
    void printThingsboardStatistics();
    static bool periodicPolicy(const std::string& policy);

    // Device data and telemetry to the server (ManagerTelemetry.cpp).
    void sendDeviceData();
    void sendDeviceData(const json& data);
    void appendApplicationData(json& data);
    void appendClockTelemetry(json& telemetry);
    void sendClockTelemetry();
    void onDeviceDataChanged(const json& values);
    // The device data changes held since the last call, sent as one.
    void sendHeldDeviceData();
    void sendDeviceChange(const json& values);
    // On the manager's thread: what other threads left waiting because a
    // queue had no room or a change was still under way.
    void drainHeldWork();
    void onDeviceIgnitionChanged();
    void onInspectorNetStatsUpdated(const std::map<std::string, Network::Stats>& stats);
    void onInspectorNtpStatusChanged(const Inspector::NtpStatus& status);
    void onInspectorNtpConfigChanged(const Inspector::NtpConfig& ntp);
    void onClockSourceChanged(std::shared_ptr<Clock::Source> previous, std::shared_ptr<Clock::Source> current,
                              const std::string& reason);
    void onClockTimeChanged(DateTime time);
    // Configuration reported to the server and taken from its shared
    // attributes (ManagerAttributes.cpp).
    void appendUpdateConfig(json& shared);
    void appendInspectorConfig(json& shared);
    void appendProfileConfig(json& shared);
    void appendClockNtpConfig(json& shared);
    void appendClockConfig(json& shared);
    void sendClockConfig();
    void sendProfileConfig();
    void onThingsboardAttributesReceived(const json& attributes);
    void processApplicationConfig(const json& attributes);
    void processUpdateConfig(const json& attributes);
    void processInspectorConfig(const json& attributes);
    void processProfileConfig(const json& attributes);
    void processClockNtpConfig(const json& attributes);
    // Hands the server's waiting NTP keys to the inspector as one change,
    // unless one still waits there; false, with the reason, when refused.
    bool postNtpAttributes(std::string& refusal);
    void processClockConfig(const json& attributes);
    // On the manager's thread: the queued settings in arrival order, applied
    // as the section they leave.
    void applyClockAttributes();
    // Applies the server's attributes that its link left for the manager.
    void applyServerAttributes();

    // Update orchestration (ManagerUpdates.cpp). The type of update work: 0
    // both kinds (software first), 1 software, 2 firmware.
    // Hands a job to the update thread; throws the refusal, for a request
    // that must not be answered completed:true.
    void handToUpdates(std::function<void()> job);
    // Throws while a reboot is under way: what an update would do now is lost.
    void refuseWhileRebooting(const char* what) const;
    // Jobs of the update thread.
    void checkForUpdates(int type);
    void installPendingUpdates(int type, bool requested);
    // False when the installation was skipped for a reboot under way.
    bool installPending(const std::shared_ptr<Update::Updater>& updater, const char* kind, bool requested);
    // False when the reboot command failed and updates go on.
    bool rebootAfterUpdate();
    // Carries out a reboot that an earlier run decided after an update and
    // was stopped before it ran the command.
    void resumeRecordedReboot();
    // Hands on the requested installation of the type (1 software, 2
    // firmware); throws the refusal, one behind a request of the same kind
    // still queued or running included.
    void requestInstall(int type, const char* kind);
    // A due installation of the type, from any thread: a flag that the
    // manager hands on once the update thread's queue has room, so that a
    // full queue never loses it.
    void markInstallDue(int type);
    void drainInstallDue();
    void stopUpdates();
    void onUpdateAvailable(std::shared_ptr<Update::Package> package);
    void onUpdateProgress(std::shared_ptr<Update::Package> package, int percent, const std::string& text);
    void onUpdateComplete(std::shared_ptr<Update::Package> package, bool ok, const std::string& message);

    // What shows that a management link takes requests on its base: a
    // message it publishes there comes back through its own subscription.
    // A broker may grant a subscription whose messages its access list then
    // withholds (mosquitto does, for a login the list gives nothing), so a
    // link that is connected may still be deaf.
    struct LinkProbe
    {
        explicit LinkProbe(std::string topic) : topic(std::move(topic)) {}
        const std::string topic;
        Semaphore echoed;
    };

    Config config;
    std::shared_ptr<MQTT::Client> mqtt;
    // The probe of the link in mqtt, replaced with it.
    std::shared_ptr<LinkProbe> m_mqttProbe;
    std::shared_ptr<Thingsboard::Client> tbClient;
    std::shared_ptr<Device::Profile> profile;
    std::shared_ptr<Device::Client> deviceClient;
    std::shared_ptr<Inspector::Manager> inspector;
    std::shared_ptr<Clock::Manager> clock;
    std::shared_ptr<Update::Updater> softwareUpdater;
    std::shared_ptr<Update::Updater> firmwareUpdater;
    std::shared_ptr<Update::Sources::ThingsboardMQTT> softwareSource;
    std::shared_ptr<Update::Sources::ThingsboardMQTT> firmwareSource;
    Timer dataTimer;
    Timer installTimer;
    Timer rebootTimer;
    Timer txDelayTimer;
    std::map<std::string, Handler> commands;
    // A reboot after an update is under way: set when an installation
    // decides on it, cleared when the reboot command fails.
    std::atomic<bool> rebooting{false};
    // Set by the installation that decided on the reboot, for the job that
    // ran it to carry out once its steps are done.
    std::atomic<bool> m_rebootDecided{false};
    // Set when a change of the mqtt section left a management link that did
    // not come up, or took no requests on its base, within its wait; taken by
    // the command that made the change.
    std::atomic<bool> m_mqttLinkLost{false};
    // The kinds with a requested installation queued or running (1
    // software, 2 firmware).
    std::atomic<int> m_installRequested{0};
    // The kinds of a due installation (1 software, 2 firmware).
    std::atomic<int> m_installDue{0};
    // The update thread; stopped first when the manager goes.
    std::unique_ptr<Update::Jobs> m_updates;

    // Guards the component members above; never held while a component is
    // called or a signal emitted.
    mutable std::mutex m_components;
    // The server link's rebuilds and the device link's connected and
    // disconnected events, one at a time in order, with no lock held across
    // the links' calls and waits (a provisioning among them).
    SerialRunner m_linkJobs;
    // Replaced components not yet released; under m_components.
    struct Retired
    {
        std::shared_ptr<void> component;
        // Emptied once run.
        std::function<void()> close;
        std::chrono::steady_clock::time_point closedAt;
        // How long it is kept once closed.
        std::chrono::milliseconds grace;
        // Released right after the component, once it is wholly destroyed.
        std::shared_ptr<void> gone;
    };
    // How long a closed link is kept before it is destroyed: by then it has
    // taken the broker's answer to the close, and its destructor does not
    // hold the reaper for it.
    static constexpr std::chrono::milliseconds RetiredCloseGrace{3000};
    std::vector<Retired> m_retired;
    // What the reaper is still to destroy, and whether it is to end once that
    // is done; under m_reaperMutex.
    std::mutex m_reaperMutex;
    std::condition_variable m_reaperWake;
    std::vector<std::shared_ptr<void>> m_reaped;
    bool m_reaperStopping = false;
    std::thread m_reaper;
    // Expires once the clock manager replaced last is destroyed, its
    // destructor returned; under m_components. The server's clock settings
    // wait for it, so that a burst of them never piles up clock managers and
    // their threads.
    std::weak_ptr<void> m_retiringClock;
    // The update and clock documents not yet published, oldest first.
    struct HeldPublish
    {
        std::string topic;
        bool step;
        std::function<void()> send;
    };
    std::mutex m_heldPublishMutex;
    std::deque<HeldPublish> m_heldPublishes;
    // The server's shared attributes not yet applied, oldest first: they
    // change settings and rebuild components, which is the manager's work,
    // not that of the MQTT library's thread they arrive on.
    std::mutex m_attributesQueue;
    std::deque<json> m_serverAttributes;
    // The clock settings of the server's attributes, oldest first.
    std::mutex m_clockQueue;
    std::deque<json> m_clockAttributes;
    // The server's NTP keys not yet handed to the inspector, merged in
    // arrival order, and the change handed over last, alive until the
    // inspector has handled or dropped it; under m_ntpQueue.
    std::mutex m_ntpQueue;
    json m_ntpAttributes = json::object();
    std::weak_ptr<const void> m_ntpPosted;
    // The device data changes not yet sent: the latest value of each key of
    // each group; under m_deviceDataMutex.
    std::mutex m_deviceDataMutex;
    json m_deviceData = json::object();
};

template <class C, class... Args>
int Manager::follow(Signal<Args...>& signal, const std::shared_ptr<C>& client, std::shared_ptr<C> Manager::*member,
                    void (Manager::*slot)(Args...))
{
    std::weak_ptr<C> weak = client;
    return signal.connect([this, weak, member, slot](Args... args) {
        if (!isCurrent(weak, member)) {
            log(Log::Debug, "Ignoring an event of a replaced component");
            return;
        }
        (this->*slot)(std::forward<Args>(args)...);
    });
}

template <class C>
bool Manager::isCurrent(const std::weak_ptr<C>& client, std::shared_ptr<C> Manager::*member) const
{
    // Compared by ownership, without a strong reference: a slot must never
    // become the last owner of the component that is emitting.
    std::lock_guard<std::mutex> lock(m_components);
    const std::shared_ptr<C>& current = this->*member;
    return current && !client.owner_before(current) && !current.owner_before(client);
}

} // namespace vorn

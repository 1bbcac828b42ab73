// The management commands: the command table, the dispatch of a queued
// message and the handlers.
#include "Manager.h"

#include "Date.h"
#include "Json.h"
#include "String.h"
#include "Utils.h"
#include "device/Profile.h"
#include "inspector/Manager.h"
#include "mqtt/Client.h"
#include "mqtt/Message.h"
#include "thingsboard/Client.h"
#include "thingsboard/Statistics.h"
#include "update/Package.h"
#include "update/Updater.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vorn {

namespace {

constexpr const char* DeviceUuidKey = "device/deviceUuid";

// The settings at or below the device UUID, in every spelling of the key
// that the file, once written and loaded again, reads as device/deviceUuid
// ("/device//deviceUuid" included).
std::map<std::string, Variant> deviceUuidEntries(const std::map<std::string, Variant>& settings)
{
    static const std::vector<std::string> uuid = String::tokenizeV(DeviceUuidKey, "/");
    std::map<std::string, Variant> found;
    for (const auto& entry : settings) {
        const std::vector<std::string> segments = String::tokenizeV(entry.first, "/");
        if (segments.size() >= uuid.size() && std::equal(uuid.begin(), uuid.end(), segments.begin()))
            found.insert(entry);
    }
    return found;
}

// Whether the request replaces the device section with one that does not
// name the UUID: a caller changing the broker settings of the section.
bool leavesDeviceUuidOut(const nlohmann::json& request)
{
    if (!request.is_object())
        return false;
    const auto device = request.find("device");
    return device != request.end() && device->is_object() && !device->contains("deviceUuid");
}

// Refuses a "config/set" that would change the stored device UUID. Only the
// configuration file on the device may set it: the UUID may be a command
// that runs as root at the next start, and anything that can publish on the
// management broker could otherwise put one there. Judged on the settings
// the request would leave, so that no spelling of the key ("", "/device",
// "device//deviceUuid", nested objects ...) gets past it. A device section
// that leaves the UUID out keeps the stored one, and the rest of it applies.
void keepDeviceUuid(const nlohmann::json& request, const std::map<std::string, Variant>& before,
                    std::map<std::string, Variant>& after)
{
    if (leavesDeviceUuidOut(request) && deviceUuidEntries(after).empty()) {
        const std::map<std::string, Variant> stored = deviceUuidEntries(before);
        after.insert(stored.begin(), stored.end());
    }
    if (deviceUuidEntries(before) != deviceUuidEntries(after))
        throw std::runtime_error(String::format("Refused %s : it is only taken from the configuration file",
                                                DeviceUuidKey));
}

std::vector<std::string> topicLevels(const std::string& topic)
{
    std::vector<std::string> levels(1);
    for (const char c : topic) {
        if (c == '/')
            levels.emplace_back();
        else
            levels.back() += c;
    }
    return levels;
}

// Whether the management tree under base and the tree of a device profile
// topic share a topic. The start-up grants every user the profile's topics
// and everything below them (a "$" level standing for any one level) and
// denies the base it finds then; a base moved into or above such a tree
// would open the management topics to every local user until the next start,
// and the device link would take them for device data.
bool sharesATopic(const std::string& base, const std::string& deviceTopic)
{
    const std::vector<std::string> tree = topicLevels(base);
    const std::vector<std::string> device = topicLevels(deviceTopic);
    for (size_t i = 0; i < tree.size() && i < device.size(); ++i) {
        const std::string& level = device[i];
        if (level == "#")
            return true;
        if (level == "+" || level.find('$') != std::string::npos)
            continue;
        if (level != tree[i])
            return false;
    }
    return true;
}

// Why a level of a topic that the start-up names in the broker's access list
// would not be read back as written there, or not as the topic filter it is;
// empty when none. The list holds one topic a line after a blank, and the
// broker drops blanks at either end of what it reads there (" vorn" reads as
// "vorn"), so no level may begin or end with one; a control character of any
// range ends or garbles the line; "#" or "+" beside other text in a level
// makes the broker refuse the whole file, and with it every start.
std::string unlistableLevel(const std::string& topic)
{
    for (const std::string& level : topicLevels(topic)) {
        if (!level.empty() && (level.front() == ' ' || level.back() == ' '))
            return "a level begins or ends with a blank";
        for (size_t i = 0; i < level.size(); ++i) {
            const auto c = static_cast<unsigned char>(level[i]);
            const bool c1 = c == 0xc2 && i + 1 < level.size() &&
                            static_cast<unsigned char>(level[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(level[i + 1]) <= 0x9f;
            if (c < 0x20 || c == 0x7f || c1)
                return "a level holds a control character";
        }
        if (level.size() > 1 && level.find_first_of("#+") != std::string::npos)
            return "a level holds \"#\" or \"+\" beside other text";
    }
    return std::string();
}

// The settings a link cannot work without, each with what would be lost. A
// section that names one setting replaces the whole section: without these
// the link would try "" for ever, or at the next start the profile would be
// read from no file, its rows and provisioning secret gone, and device data
// would stop reaching the server without a word; only an edit on the device
// would bring them back.
struct Essential
{
    const char* key;
    const char* loss;
};
const Essential Essentials[] = {
    {"mqtt/url", "the management link cannot be left without its broker"},
    {"device/url", "the device link cannot be left without its broker"},
    {"thingsboard/url", "the server link cannot be left without its server"},
    {"thingsboard/profile",
     "the device profile cannot be left without its file (its rows and provisioning secret would be gone at the "
     "next start)"},
};

bool hasText(const std::map<std::string, Variant>& settings, const char* key)
{
    const Variant value = Config::settingOf(settings, key);
    return value.type() == Variant::TypeString && !String::trim(value.toString()).empty();
}

// Refuses a "config/set" that would leave a link without what it cannot work
// without, or the management link with a tree the start-up cannot keep for
// root. Judged on the settings as the file would hold them; a setting that
// was missing already is not this request's doing.
void keepLinkEssentials(const std::map<std::string, Variant>& before, const std::map<std::string, Variant>& after,
                        const nlohmann::json& rows)
{
    for (const Essential& essential : Essentials)
        if (!hasText(after, essential.key) && hasText(before, essential.key))
            throw std::runtime_error(String::format("Refused %s : %s; send the whole section with it",
                                                    essential.key, essential.loss));
    // The start-up gives the management tree to root alone by naming it as a
    // topic filter in the broker's access list, and refuses to start on a
    // base it cannot name so (empty, a wildcard, or no text at all): taken
    // now, the agent would never run again. Behind a trailing "/" the agent
    // itself would read every command wrong.
    const Config::MqttSettings mqtt = Config::mqttOf(after);
    const bool plain = Config::settingOf(after, "mqtt/base").type() == Variant::TypeString &&
                       !mqtt.base.empty() && mqtt.base.back() != '/' &&
                       mqtt.base.find_first_of("#+") == std::string::npos;
    if (!plain)
        throw std::runtime_error("Refused mqtt/base : the management tree needs a plain topic such as \"vorn/device\"");
    const std::string unlistable = unlistableLevel(mqtt.base);
    if (!unlistable.empty())
        throw std::runtime_error("Refused mqtt/base : " + unlistable +
                                 ", which the broker's access list cannot hold; use a plain topic such as "
                                 "\"vorn/device\"");
    if (!rows.is_array())
        return;
    for (const nlohmann::json& row : rows) {
        // A row's topic is its third element.
        if (!row.is_array() || row.size() < 3 || !row[2].is_string())
            continue;
        const std::string& topic = row[2].get_ref<const std::string&>();
        if (sharesATopic(mqtt.base, topic))
            throw std::runtime_error("Refused mqtt/base : the management tree would share topics with the device topic " +
                                     Log::cut(topic, 256));
    }
}

// Whether "#" stands before the last level, where no topic filter may have it.
bool wildcardBeforeTheEnd(const std::string& topic)
{
    const std::vector<std::string> levels = topicLevels(topic);
    return std::find(levels.begin(), levels.end() - 1, "#") != levels.end() - 1;
}

constexpr const char* NotAnObject = "the request is not a JSON object";

// The request of a command that takes an object. Anything else (text that is
// no JSON or is cut short, an array, a number) would read as an empty request
// and be answered done for a change never made. With emptyIsNone, an empty
// payload stands for a request without parameters.
const nlohmann::json& objectRequest(const MQTT::Message& message, bool emptyIsNone = false)
{
    if (emptyIsNone && message.payload().empty())
        return message.json();
    if (!message.json().is_object())
        throw std::runtime_error(NotAnObject);
    return message.json();
}

// Hands a request to the inspector. One it refuses (a full queue) is never
// carried out: the requester gets the refusal as an error, not completed:true.
template <class P>
void handToInspector(Inspector::Manager& inspector, const P& request)
{
    std::string refusal;
    if (!inspector.post(request, refusal))
        throw std::runtime_error(refusal);
}

} // namespace

void Manager::initCommands()
{
    // Walked in key order: the first key that matches a command selects its
    // handler.
    commands = {
        {"clock/get", &Manager::handleClockGetCommand},
        {"clock/ntp/config/get", &Manager::handleClockNtpConfigGetCommand},
        {"clock/ntp/config/set", &Manager::handleClockNtpConfigSetCommand},
        {"clock/ntp/status/get", &Manager::handleClockNtpStatusGetCommand},
        {"clock/ntp/sync", &Manager::handleClockNtpSyncCommand},
        {"config/get", &Manager::handleConfigGetCommand},
        {"config/set", &Manager::handleConfigSetCommand},
        {"info/get", &Manager::handleInfoGetCommand},
        {"logs/upload", &Manager::handleLogsUploadCommand},
        {"profile/get", &Manager::handleProfileGetCommand},
        {"profile/set", &Manager::handleProfileSetCommand},
        {"stats/+/get", &Manager::handleStatsGetCommand},
        {"stats/get", &Manager::handleStatsGetCommand},
        {"status/get", &Manager::handleStatusGetCommand},
        {"update/+/check", &Manager::handleUpdateCheckCommand},
        {"update/+/install", &Manager::handleUpdateInstallCommand},
    };
}

void Manager::onMessage(const MQTT::Message& message)
{
    log(Log::Info, "Management MQTT message received (rpcId=%s, isRpc=%s) : %s", Log::cut(message.rpcId()).c_str(),
        message.isRpc() ? "yes" : "no", Log::cut(message.topic()).c_str());
    if (message.isRpc() && !answerFits(message)) {
        handleError(message, -1,
                    "Request refused : its answer topic would be longer than MQTT allows (65535 bytes) : " +
                        Log::cut(message.command(), 256));
        return;
    }
    const auto entry = matchTopic(message.command());
    if (entry == commands.end()) {
        handleError(message, -1, "Unsupported command");
        return;
    }
    try {
        entry->second(this, message);
    } catch (const std::exception& e) {
        handleError(message, -1, e.what());
    }
}

std::map<std::string, Manager::Handler>::const_iterator Manager::matchTopic(const std::string& command) const
{
    for (auto it = commands.begin(); it != commands.end(); ++it) {
        std::string pattern = it->first;
        // The first "+" and the first "#" become the wildcard of Utils::match.
        for (const char* wildcard : {"+", "#"}) {
            const std::string::size_type at = pattern.find(wildcard);
            if (at != std::string::npos)
                pattern.replace(at, 1, "*");
        }
        if (Utils::match(command, pattern))
            return it;
    }
    return commands.end();
}

bool Manager::answerFits(const MQTT::Message& message)
{
    // The answer's topic is the request's with "request" turned into
    // "response": one byte longer.
    return message.topic().size() + 1 <= MQTT::Message::MaxTopicBytes;
}

void Manager::handleError(const MQTT::Message& message, int code, const std::string& desc)
{
    log(Log::Error, "ERROR: (%d) %s", code, Log::cut(desc).c_str());
    const json error = {{"code", code}, {"desc", desc}};
    // A request whose answer cannot be published hears on the error topic:
    // on its own the broker would drop the management link.
    if (message.isRpcRequest() && answerFits(message))
        publish(message.command() + "/response/" + message.rpcId(), json{{"completed", false}, {"error", error}},
                false);
    else
        publish("error", error, false);
}

std::string Manager::queueRefusal() const
{
    return isRunning() ? String::format("Manager queue is full (%d requests waiting): request refused", QueueCapacity)
                       : std::string("Manager is not running: request refused");
}

void Manager::reply(const MQTT::Message& message, const json& data, const std::function<void()>& publishPlain)
{
    if (message.isRpc()) {
        if (const auto client = take(mqtt))
            client->publishRPCOk(message.command(), message.rpcId(), data);
    } else if (publishPlain) {
        publishPlain();
    }
}

void Manager::handleInfoGetCommand(const MQTT::Message& message)
{
    reply(message, makeInfoMessage(), [this] { publishInfo(); });
}

void Manager::handleStatusGetCommand(const MQTT::Message& message)
{
    reply(message, makeStatusMessage(), [this] { publishStatus(); });
}

void Manager::handleConfigGetCommand(const MQTT::Message& message)
{
    reply(message, config.toJson(), [this] { publishConfig(); });
}

void Manager::handleConfigSetCommand(const MQTT::Message& message)
{
    // The section slots run here, on the main thread, before the reply: a
    // new management link answers through the new connection.
    // A change that could not be saved throws, and is answered as an error:
    // the configuration then reads as its file does.
    const json& request = objectRequest(message);
    const json previous = config.toJson();
    const json rows = profile ? profile->data() : json();
    m_mqttLinkLost = false;
    config.setJson(request, [&request, &rows](const std::map<std::string, Variant>& before,
                                              std::map<std::string, Variant>& after) {
        keepDeviceUuid(request, before, after);
        keepLinkEssentials(before, after, rows);
    });
    if (m_mqttLinkLost.exchange(false)) {
        // The new link did not come up, or came up deaf (a login the
        // broker's access list gives nothing), within the wait: management
        // would hear nothing more from this agent. The section it had comes
        // back, on disk too, and the requester hears why on the link it used.
        log(Log::Warning, "WARN: The new management link is not up: the previous mqtt section is restored");
        config.setJson(json{{"mqtt", previous.value("mqtt", json::object())}});
        throw std::runtime_error(String::format(
            "Refused mqtt : the management link did not come up, or took no requests on its base, within %d ms "
            "(check the url, the username and password, and the broker's access list for that user); the previous "
            "section is restored",
            ReconnectWaitMs));
    }
    reply(message, config.toJson(), [this] { publishConfig(); });
}

void Manager::handleProfileGetCommand(const MQTT::Message& message)
{
    if (!profile)
        throw std::runtime_error("Profile does not exist");
    reply(message, profile->toJson(), [this] { publishProfile(); });
}

std::string Manager::profileRowsRefusal(const json& partial) const
{
    if (!partial.is_object())
        return std::string();
    const auto data = partial.find("data");
    if (data == partial.end() || !data->is_array())
        return std::string();
    const std::string base = config.mqtt().base;
    for (const json& row : *data) {
        // The rows the profile takes: arrays of four elements or more, the
        // topic third (one whose first four are not all texts refuses the
        // whole change there).
        if (!row.is_array() || row.size() < 4 || !row[2].is_string())
            continue;
        const std::string& topic = row[2].get_ref<const std::string&>();
        std::string why = unlistableLevel(topic);
        if (why.empty() && wildcardBeforeTheEnd(topic))
            why = "\"#\" stands before its last level";
        if (!why.empty())
            why += ", which the broker's access list cannot hold";
        else if (sharesATopic(base, topic))
            why = "it would share topics with the management tree " + Json::compact(json(Log::cut(base, 256)));
        if (!why.empty())
            return "Refused the device topic " + Json::compact(json(Log::cut(topic, 256))) + " : " + why;
    }
    return std::string();
}

void Manager::handleProfileSetCommand(const MQTT::Message& message)
{
    if (!profile)
        throw std::runtime_error("Profile does not exist");
    const json& request = objectRequest(message);
    const std::string refusal = profileRowsRefusal(request);
    if (!refusal.empty())
        throw std::runtime_error(refusal);
    // A change that could not be saved throws, and is answered as an error:
    // the profile then reads as its file does.
    profile->fromJson(request);
    reply(message, profile->toJson(), [this] { publishProfile(); });
}

void Manager::handleClockGetCommand(const MQTT::Message& message)
{
    if (!take(clock))
        throw std::runtime_error("No clock instance. Cannot complete request.");
    log(Log::Info, "Getting Clock status");
    reply(message, makeClockMessage(), [this] { publishClock(); });
}

std::shared_ptr<Inspector::Manager> Manager::requireInspector() const
{
    auto current = take(inspector);
    if (!current)
        throw std::runtime_error("No inspector instance. Cannot complete request.");
    return current;
}

void Manager::handleClockNtpStatusGetCommand(const MQTT::Message& message)
{
    const auto current = requireInspector();
    log(Log::Info, "Getting Clock NTP status");
    const json data = current->ntpStatus().toJson();
    reply(message, data, [&] { publish("clock/ntp/status", data, false); });
}

void Manager::handleClockNtpConfigGetCommand(const MQTT::Message& message)
{
    const auto current = requireInspector();
    log(Log::Info, "Getting Clock NTP configuration");
    const json data = current->ntpConfig().toJson();
    reply(message, data, [&] { publish("clock/ntp/config", data, false); });
}

void Manager::handleClockNtpConfigSetCommand(const MQTT::Message& message)
{
    const auto current = requireInspector();
    log(Log::Info, "Setting Clock NTP configuration");
    // Checked here, so that a value of the wrong type is this request's
    // error; merged on the inspector's thread onto the system's state as it
    // is then: a request that leaves out "enabled" (or any setting) must not
    // switch network time off or reset the servers.
    Inspector::NtpChange change = Inspector::NtpChange::fromJson(objectRequest(message), current->ntpConfig());
    // Answered once the change has been applied or has failed, from the
    // inspector's thread: the bound is that of the commands it runs.
    change.done = [this, message](bool ok, const std::string& error) {
        if (ok)
            reply(message, nullptr, nullptr);
        else
            handleError(message, -1, error);
    };
    handToInspector(*current, change);
}

void Manager::handleClockNtpSyncCommand(const MQTT::Message& message)
{
    // Answered by onInspectorNtpSyncComplete once the sync has ended.
    handToInspector(*requireInspector(), Inspector::NtpSync{message.rpcId()});
}

void Manager::onInspectorNtpSyncComplete(bool ok, const std::string& error, const std::string& rpcId)
{
    if (rpcId.empty())
        return;
    const auto client = take(mqtt);
    if (!client)
        return;
    if (!ok) {
        client->publishRPCError("clock/ntp/sync", rpcId, -1, error);
        return;
    }
    const auto current = take(inspector);
    client->publishRPCOk("clock/ntp/sync", rpcId, current ? current->ntpStatus().toJson() : json());
}

void Manager::handleLogsUploadCommand(const MQTT::Message& message)
{
    const auto current = requireInspector();
    // An upload may run for as long as its archives take: the answer says it
    // was taken, and its end comes as "logs/upload/complete". A request that
    // has no address to send to is refused here, where its requester hears.
    const json& request = objectRequest(message, true);
    if (!current->hasUploadAddress(request))
        throw std::runtime_error(Inspector::Manager::NoUploadAddress);
    handToInspector(*current, Inspector::UploadLogs{request});
    reply(message, nullptr, nullptr);
}

void Manager::handleStatsGetCommand(const MQTT::Message& message)
{
    const auto current = requireInspector();
    const std::string command = message.command();
    // "stats/get", or "stats/" one kind "/get": a kind the agent does not
    // keep is answered as any unsupported command, never left waiting.
    const std::string prefix = "stats/";
    const std::string suffix = "/get";
    const bool whole = command == "stats/get";
    const std::string kind =
        whole ? std::string() : command.substr(prefix.size(), command.size() - prefix.size() - suffix.size());
    json data;
    if (whole) {
        data = makeStatsMessage();
    } else if (kind == "memory") {
        data = current->statistics().memory.toJson();
    } else if (kind == "disks") {
        data = current->statistics().disks.toJson();
    } else if (kind == "cpu") {
        data = current->statistics().cpu.toJson();
    } else if (kind == "thingsboard") {
        const auto tb = take(tbClient);
        if (!tb)
            throw std::runtime_error("No ThingsBoard link yet: its statistics start with the link, once the device "
                                     "broker is connected");
        data = tb->connector().stats().day(Date::currentDate()).toJson();
    } else {
        throw std::runtime_error("Unsupported command");
    }
    // A kind without a reading (no file system that df reported, no sample
    // taken yet) would otherwise leave the requester waiting for nothing.
    if (data.is_null())
        throw std::runtime_error("No " + kind + " statistics : the last reading has none");
    const std::string topic = command.substr(0, command.size() - suffix.size());
    reply(message, data, [&] { publish(topic, data, false); });
}

int Manager::updateTypeOf(const std::string& command)
{
    return command.find("firmware") != std::string::npos ? Update::Package::Firmware : Update::Package::Software;
}

// Both answered once the work is handed on; its outcome follows on the
// update documents (progress and status).
void Manager::handleUpdateCheckCommand(const MQTT::Message& message)
{
    refuseWhileRebooting("check");
    const int type = updateTypeOf(message.command());
    // A check with nowhere to look would be answered done and find nothing:
    // the requester hears why instead. Software comes from the FTP server or
    // the server, firmware from the server alone, asked over the server
    // link; a link that is not connected has nobody to ask, and checks by
    // itself once it connects.
    const bool firmware = type == Update::Package::Firmware;
    const auto tb = take(tbClient);
    const bool serverUp = tb && tb->isConnected() && take(firmware ? firmwareSource : softwareSource);
    if (!serverUp && (firmware || config.update().ftpUrl.empty()))
        throw std::runtime_error(std::string("No ") + (firmware ? "firmware" : "software") + " update source: " +
                                 (firmware ? "" : "FTP server not configured (update/ftpUrl) and ") +
                                 "the ThingsBoard link is not connected (it checks by itself once it is)");
    handToUpdates([this, type] { checkForUpdates(type); });
    reply(message, nullptr, nullptr);
}

void Manager::handleUpdateInstallCommand(const MQTT::Message& message)
{
    const int type = updateTypeOf(message.command());
    const auto updater = take(type == Update::Package::Firmware ? firmwareUpdater : softwareUpdater);
    const char* kind = type == Update::Package::Firmware ? "firmware" : "software";
    if (updater && !updater->pending())
        throw std::runtime_error(std::string("No pending ") + kind + " update");
    // Accepted now, the job would find nothing left to install once the
    // running installation ends: a done answer for work never done.
    if (updater && updater->installing())
        throw std::runtime_error(std::string("The pending ") + kind + " update is being installed");
    refuseWhileRebooting("installation");
    requestInstall(type, kind);
    reply(message, nullptr, nullptr);
}

} // namespace vorn

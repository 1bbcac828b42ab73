// The configuration the agent reports to the server as its "shared" client
// attribute, and the configuration the server sets through shared
// attributes. One table of keys serves both directions, so that what the
// server is shown is exactly what it can change.
#include "Manager.h"

#include "Json.h"
#include "String.h"
#include "clock/Manager.h"
#include "device/Client.h"
#include "device/Profile.h"
#include "inspector/Manager.h"
#include "thingsboard/Client.h"

#include <climits>
#include <cmath>
#include <optional>

namespace vorn {

namespace {

using json = nlohmann::json;

constexpr const char* ProfilePrefix = "config.profile.";
constexpr const char* ClockSyncKey = "config.clock.syncSec";
constexpr const char* ClockTimezoneKey = "config.clock.timezone";
constexpr const char* ClockSourceKey = "config.clock.sources.%d";
constexpr int ReportedClockSources = 3;
constexpr const char* NtpEnabledKey = "config.clock.ntp.enabled";
constexpr const char* NtpServerKey = "config.clock.ntp.server";
constexpr const char* NtpFallbackKey = "config.clock.ntp.fallback";
constexpr const char* NtpPollMinKey = "config.clock.ntp.pollIntervalMinSec";
constexpr const char* NtpPollMaxKey = "config.clock.ntp.pollIntervalMaxSec";
constexpr const char* NtpRootDistanceKey = "config.clock.ntp.rootDistanceMaxSec";

// A key skipped for the type or range of its value. The server repeats every
// shared attribute after each connection, so one bad value must cost only
// its own key.
void refuse(const std::string& key, const std::string& why)
{
    Log::error("[Manager] ERROR: Shared attribute %s ignored : %s", Log::cut(key).c_str(), why.c_str());
}

std::string typeError(const char* expected, const json& value)
{
    return String::format("type must be %s, but is %s", expected, value.type_name());
}

// The keys of the clock section among the server's attributes.
std::vector<std::string> clockAttributeKeys()
{
    std::vector<std::string> keys = {ClockSyncKey};
    for (int priority = 0; priority < ReportedClockSources; ++priority)
        keys.push_back(String::format(ClockSourceKey, priority));
    return keys;
}

// The typed reads of a value from the server: false, with the reason, when
// the value does not convert.
bool convert(const json& value, bool& out, std::string& why)
{
    if (!value.is_boolean()) {
        why = typeError("boolean", value);
        return false;
    }
    out = value.get<bool>();
    return true;
}

bool convert(const json& value, std::string& out, std::string& why)
{
    if (!value.is_string()) {
        why = typeError("string", value);
        return false;
    }
    out = value.get<std::string>();
    return true;
}

// Any number (a fraction is cut off) or a boolean (true is 1), inside the
// range of an int: the value sizes timers and waits.
bool convert(const json& value, int& out, std::string& why)
{
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
        return true;
    }
    if (!value.is_number()) {
        why = typeError("number", value);
        return false;
    }
    bool inRange = false;
    if (value.is_number_unsigned()) {
        inRange = value.get<uint64_t>() <= static_cast<uint64_t>(INT_MAX);
    } else if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        inRange = n >= INT_MIN && n <= INT_MAX;
    } else {
        const double d = std::trunc(value.get<double>());
        inRange = std::isfinite(d) && d >= INT_MIN && d <= INT_MAX;
    }
    if (!inRange) {
        why = "out of range : " + Log::cut(value.dump());
        return false;
    }
    out = value.is_number_float() ? static_cast<int>(std::trunc(value.get<double>())) : value.get<int>();
    return true;
}

bool convert(const json& value, std::vector<std::string>& out, std::string& why)
{
    if (!value.is_array()) {
        why = typeError("array", value);
        return false;
    }
    std::vector<std::string> list;
    for (const json& element : value) {
        if (!element.is_string()) {
            why = typeError("string", element) + " in the list";
            return false;
        }
        list.push_back(element.get<std::string>());
    }
    out.swap(list);
    return true;
}

// Applies one key when present: null (a deleted key) gives onNull, or leaves
// the target alone without one; a value of the wrong type is reported and
// skipped.
template <class T>
void applyKey(const json& attributes, const char* key, T& target, const std::optional<T>& onNull)
{
    const auto it = attributes.find(key);
    if (it == attributes.end())
        return;
    if (it->is_null()) {
        if (onNull)
            target = *onNull;
        return;
    }
    T value{};
    std::string why;
    if (convert(*it, value, why))
        target = std::move(value);
    else
        refuse(key, why);
}

// One setting of a configuration section, with the key the server knows it
// by and its value after the key was deleted.
template <class S>
struct Field
{
    const char* key;
    bool S::*flag;
    std::string S::*text;
    int S::*number;
    const char* textOnNull;
};

template <class S>
Field<S> flagField(const char* key, bool S::*member)
{
    return {key, member, nullptr, nullptr, nullptr};
}

template <class S>
Field<S> textField(const char* key, std::string S::*member, const char* onNull)
{
    return {key, nullptr, member, nullptr, onNull};
}

template <class S>
Field<S> numberField(const char* key, int S::*member)
{
    return {key, nullptr, nullptr, member, nullptr};
}

// The storage and staging folders are the device's business and stay out.
const std::vector<Field<Config::UpdateSettings>>& updateFields()
{
    using S = Config::UpdateSettings;
    static const std::vector<Field<S>> fields = {
        flagField("config_update_installOnDownload", &S::installOnDownload),
        flagField("config_update_rebootAfterUpdate", &S::rebootAfterUpdate),
        flagField("config_update_allowDowngrade", &S::allowDowngrade),
        textField("config_update_ftpUrl", &S::ftpUrl, ""),
        textField("config_update_ftpMode", &S::ftpMode, "auto"),
        numberField("config_update_ftpIntervalSec", &S::ftpIntervalSec),
        numberField("config_update_ftpTimeoutSec", &S::ftpTimeoutSec),
        numberField("config_update_downloadIntervalMin", &S::downloadIntervalMin),
        numberField("config_update_downloadMaxRetries", &S::downloadMaxRetries),
    };
    return fields;
}

const std::vector<Field<Config::InspectorSettings>>& inspectorFields()
{
    using S = Config::InspectorSettings;
    static const std::vector<Field<S>> fields = {
        textField("config_inspector_logUploadUrl", &S::logUploadUrl, ""),
        textField("config_inspector_logFtpMode", &S::logFtpMode, "passive"),
        numberField("config_inspector_logUploadLevel", &S::logUploadLevel),
        numberField("config_inspector_logUploadIntervalHours", &S::logUploadIntervalHours),
        numberField("config_inspector_logUploadSplitHours", &S::logUploadSplitHours),
        numberField("config_inspector_statsUpdateIntervalSec", &S::statsUpdateIntervalSec),
        numberField("config_inspector_netstatUpdateIntervalSec", &S::netstatUpdateIntervalSec),
        numberField("config_inspector_ntpUpdateIntervalSec", &S::ntpUpdateIntervalSec),
    };
    return fields;
}

template <class S>
void appendFields(const std::vector<Field<S>>& fields, const S& section, json& shared)
{
    for (const Field<S>& field : fields) {
        if (field.flag)
            shared[field.key] = section.*field.flag;
        else if (field.text)
            shared[field.key] = section.*field.text;
        else
            shared[field.key] = section.*field.number;
    }
}

template <class S>
void applyFields(const std::vector<Field<S>>& fields, const json& attributes, S& section)
{
    for (const Field<S>& field : fields) {
        if (field.flag)
            applyKey(attributes, field.key, section.*field.flag, std::optional<bool>(false));
        else if (field.text)
            applyKey(attributes, field.key, section.*field.text, std::optional<std::string>(field.textOnNull));
        else
            applyKey(attributes, field.key, section.*field.number, std::optional<int>(0));
    }
}

// One clock setting of the server's attributes, on the section the ones
// before it left.
void applyClockKeys(const json& attributes, Config::ClockSettings& section)
{
    const auto sync = attributes.find(ClockSyncKey);
    if (sync != attributes.end() && !sync->is_null()) {
        int seconds = 0;
        std::string why;
        // Whole numbers only: a fraction is a mistake, not a setting.
        if (!sync->is_number_integer())
            refuse(ClockSyncKey, typeError("integer", *sync));
        else if (!convert(*sync, seconds, why))
            refuse(ClockSyncKey, why);
        else
            section.syncSec = seconds;
    }
    for (int priority = 0; priority < ReportedClockSources; ++priority) {
        const auto it = attributes.find(String::format(ClockSourceKey, priority));
        if (it == attributes.end())
            continue;
        if (it->is_string() && !it->get_ref<const std::string&>().empty())
            section.addSource(priority, it->get<std::string>());
        else
            section.removeSource(priority);
    }
}

// Empty when Device::Profile::fromJson takes the value for the member (or
// ignores the member, or the value is null); else why it would drop it.
std::string profileTypeError(const std::string& member, const json& value)
{
    if (value.is_null())
        return std::string();
    if (member == "name" || member == "deviceKey" || member == "deviceSecret" || member == "updatePolicy")
        return value.is_string() ? std::string() : typeError("string", value);
    if (member == "updateIntervalSec")
        return value.is_number() ? std::string() : typeError("number", value);
    if (member == "data")
        return value.is_array() ? std::string() : typeError("array", value);
    return std::string();
}

} // namespace

void Manager::appendUpdateConfig(json& shared)
{
    appendFields(updateFields(), config.update(), shared);
}

void Manager::appendInspectorConfig(json& shared)
{
    appendFields(inspectorFields(), config.inspector(), shared);
}

void Manager::appendProfileConfig(json& shared)
{
    if (!profile)
        return;
    // items() refers to its object, which must outlive the loop.
    const json members = profile->toJson();
    for (const auto& member : members.items())
        shared[ProfilePrefix + member.key()] = member.value();
}

void Manager::appendClockNtpConfig(json& shared)
{
    const auto current = take(inspector);
    if (!current)
        return;
    const Inspector::NtpConfig ntp = current->ntpConfig();
    shared[NtpEnabledKey] = ntp.enabled;
    shared[NtpServerKey] = ntp.config.server;
    shared[NtpFallbackKey] = ntp.config.fallback;
    shared[NtpPollMinKey] = ntp.config.pollIntervalMinSec;
    shared[NtpPollMaxKey] = ntp.config.pollIntervalMaxSec;
    shared[NtpRootDistanceKey] = ntp.config.rootDistanceMaxSec;
}

void Manager::appendClockConfig(json& shared)
{
    const Config::ClockSettings section = config.clock();
    const auto manager = take(clock);
    shared[ClockSyncKey] = section.syncSec;
    shared[ClockTimezoneKey] = manager ? manager->timezone() : std::string();
    for (int priority = 0; priority < ReportedClockSources; ++priority) {
        const auto it = section.sources.find(priority);
        const bool valid = it != section.sources.end() && it->second.valid();
        shared[String::format(ClockSourceKey, priority)] = valid ? it->second.source : std::string();
    }
}

void Manager::sendClockConfig()
{
    const auto client = take(tbClient);
    if (!client)
        return;
    json group = json::object();
    appendClockConfig(group);
    client->sendAttributes(json{{"shared", group}});
}

void Manager::sendProfileConfig()
{
    json data;
    appendProfileConfig(data["shared_attribute"]);
    sendDeviceData(data);
}

void Manager::onThingsboardAttributesReceived(const json& attributes)
{
    log(Log::Info, "Attributes received from server");
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Attributes : %s", Json::forLog(attributes).c_str());
    // Runs on the MQTT library's thread: nothing may escape, and the
    // applications get their attributes whatever the agent made of them.
    // The agent's own share waits for the manager's thread; the wake-up only
    // makes it come at once.
    guarded("shared attributes", [&] {
        {
            std::lock_guard<std::mutex> lock(m_attributesQueue);
            m_serverAttributes.push_back(attributes);
        }
        wake();
    });
    guarded("shared attributes to the device", [&] {
        if (const auto device = take(deviceClient))
            device->sendAttributes(attributes);
    });
}

void Manager::applyServerAttributes()
{
    std::deque<json> queued;
    {
        std::lock_guard<std::mutex> lock(m_attributesQueue);
        queued.swap(m_serverAttributes);
    }
    for (const json& attributes : queued)
        guarded("shared attributes", [&] { processApplicationConfig(attributes); });
}

void Manager::processApplicationConfig(const json& attributes)
{
    if (!attributes.is_object())
        return;
    json copy = attributes;
    const auto deleted = attributes.find("deleted");
    if (deleted != attributes.end()) {
        if (!deleted->is_array()) {
            refuse("deleted", typeError("array", *deleted));
        } else {
            for (const json& name : *deleted) {
                if (name.is_string())
                    copy[name.get<std::string>()] = nullptr;
                else
                    refuse("deleted", typeError("string", name) + " in the list");
            }
        }
    }
    // Each group on its own: a failure in one leaves the others applied.
    guarded("update configuration", [&] { processUpdateConfig(copy); });
    guarded("inspector configuration", [&] { processInspectorConfig(copy); });
    guarded("profile configuration", [&] { processProfileConfig(copy); });
    guarded("NTP configuration", [&] { processClockNtpConfig(copy); });
    guarded("clock configuration", [&] { processClockConfig(copy); });
}

void Manager::processUpdateConfig(const json& attributes)
{
    Config::UpdateSettings section = config.update();
    applyFields(updateFields(), attributes, section);
    config.setUpdate(section);
}

void Manager::processInspectorConfig(const json& attributes)
{
    Config::InspectorSettings section = config.inspector();
    applyFields(inspectorFields(), attributes, section);
    config.setInspector(section);
}

void Manager::processProfileConfig(const json& attributes)
{
    // Only the profile's own keys: applications have dotted attribute names
    // of their own, which must never rewrite the profile.
    const std::string prefix = ProfilePrefix;
    json partial;
    for (const auto& member : attributes.items()) {
        const std::string& key = member.key();
        if (key.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string name = key.substr(prefix.size());
        const std::string why = profileTypeError(name, member.value());
        if (!why.empty()) {
            refuse(key, why);
            continue;
        }
        partial[name] = member.value();
    }
    if (partial.is_null())
        return;
    const std::string rowsRefusal = profileRowsRefusal(partial);
    if (!rowsRefusal.empty()) {
        refuse(std::string(ProfilePrefix) + "data", rowsRefusal);
        partial.erase("data");
    }
    try {
        profile->fromJson(partial);
    } catch (const json::exception& e) {
        // A row that is not four texts refuses the whole partial profile;
        // the other members still count.
        refuse(std::string(ProfilePrefix) + "data", e.what());
        partial.erase("data");
        profile->fromJson(partial);
    }
}

void Manager::processClockNtpConfig(const json& attributes)
{
    json keys = json::object();
    for (const char* key :
         {NtpServerKey, NtpFallbackKey, NtpPollMinKey, NtpPollMaxKey, NtpRootDistanceKey, NtpEnabledKey})
        if (const auto it = attributes.find(key); it != attributes.end())
            keys[key] = *it;
    if (keys.empty())
        return;
    {
        // Each key sets its own setting, so the keys merged in arrival order
        // are the settings applied one by one: a burst costs one change.
        std::lock_guard<std::mutex> lock(m_ntpQueue);
        m_ntpAttributes.update(keys);
    }
    std::string refusal;
    if (!postNtpAttributes(refusal))
        log(Log::Warning, "WARN: NTP settings from the server wait for the inspector : %s", refusal.c_str());
}

bool Manager::postNtpAttributes(std::string& refusal)
{
    const auto current = take(inspector);
    if (!current)
        return true;
    json keys;
    auto ticket = std::make_shared<const int>(0);
    {
        std::lock_guard<std::mutex> lock(m_ntpQueue);
        // One change at a time in the inspector's queue: what comes
        // meanwhile waits here, merged, and follows once that one is handled.
        if (m_ntpAttributes.empty() || !m_ntpPosted.expired())
            return true;
        keys = std::move(m_ntpAttributes);
        m_ntpAttributes = json::object();
        m_ntpPosted = ticket;
    }
    // Merged on the inspector's thread onto the system's state as it is
    // then, after the changes handed over before: the state this thread could
    // read may be stale, and what the keys leave out (network time on or off
    // included) must stay as the system has it.
    const Inspector::NtpChange change{[keys, ticket](Inspector::NtpConfig& ntp) {
        applyKey(keys, NtpServerKey, ntp.config.server, std::optional<std::string>(""));
        // Spelled out: an optional built from "{}" would be empty, and a
        // deleted list would stay as it was.
        applyKey(keys, NtpFallbackKey, ntp.config.fallback, std::make_optional(std::vector<std::string>()));
        applyKey(keys, NtpPollMinKey, ntp.config.pollIntervalMinSec, std::optional<int>());
        applyKey(keys, NtpPollMaxKey, ntp.config.pollIntervalMaxSec, std::optional<int>());
        applyKey(keys, NtpRootDistanceKey, ntp.config.rootDistanceMaxSec, std::optional<int>());
        applyKey(keys, NtpEnabledKey, ntp.enabled, std::optional<bool>());
    }, nullptr};
    // Posted outside the lock. Kept when refused, beneath what came
    // meanwhile: the manager hands them over again once there is room (see
    // onHandled).
    if (current->post(change, refusal))
        return true;
    std::lock_guard<std::mutex> lock(m_ntpQueue);
    keys.update(m_ntpAttributes);
    m_ntpAttributes = std::move(keys);
    m_ntpPosted.reset();
    return false;
}

void Manager::processClockConfig(const json& attributes)
{
    json clockKeys = json::object();
    for (const std::string& key : clockAttributeKeys())
        if (const auto it = attributes.find(key); it != attributes.end())
            clockKeys[key] = *it;
    if (clockKeys.empty())
        return;
    // The clock section rebuilds the clock manager, whose sources may wait
    // for their own MQTT links: not on the MQTT library's thread, but on the
    // manager's. The queue is drained after every message and in every idle
    // wait; the wake-up only makes that happen at once.
    {
        std::lock_guard<std::mutex> lock(m_clockQueue);
        m_clockAttributes.push_back(std::move(clockKeys));
    }
    wake();
}

void Manager::applyClockAttributes()
{
    {
        // Left queued while the clock manager replaced last is still being
        // destroyed, which may take seconds (a GPS source still connecting):
        // they come as one setting once it is gone.
        std::lock_guard<std::mutex> lock(m_components);
        if (!m_retiringClock.expired())
            return;
    }
    std::deque<json> queued;
    {
        std::lock_guard<std::mutex> lock(m_clockQueue);
        queued.swap(m_clockAttributes);
    }
    if (queued.empty())
        return;
    // Each setting on the section the ones before it left, as if applied one
    // by one, and only the last state applied: a run that queued up while
    // the manager was busy costs one rebuild of the clock manager, not one
    // each.
    Config::ClockSettings section = config.clock();
    for (const json& attributes : queued) {
        guarded("clock configuration", [&] {
            // A setting that fails half-way changes nothing.
            Config::ClockSettings next = section;
            applyClockKeys(attributes, next);
            section = std::move(next);
        });
    }
    guarded("clock configuration", [&] { config.setClock(section); });
}

} // namespace vorn

#include "Config.h"

#include "String.h"
#include "Utils.h"
#include "VariantMap.h"

#include <cstdarg>
#include <cstdint>
#include <utility>

namespace vorn {

namespace {

typedef std::vector<std::pair<std::string, Variant>> Entries;

const char* const kSections[] = {"mqtt", "device", "thingsboard", "update", "inspector", "clock"};

const std::string kRule(55, '-');

Config::MqttSettings defaultMqtt()
{
    Config::MqttSettings s;
    s.url = "localhost:1883";
    s.base = "vorn/device";
    s.keepAliveSec = 60;
    return s;
}

Config::DeviceSettings defaultDevice()
{
    Config::DeviceSettings s;
    s.url = "localhost:1883";
    s.deviceUuid = "$(cat /etc/serialnumber)";
    return s;
}

Config::ThingsboardSettings defaultThingsboard()
{
    Config::ThingsboardSettings s;
    s.url = "thingsboard.local:1883";
    s.storage = "./storage";
    return s;
}

Config::UpdateSettings defaultUpdate()
{
    Config::UpdateSettings s;
    s.storage = "./storage";
    s.staging = "/dev/shm";
    s.ftpMode = "auto";
    s.ftpIntervalSec = 1800;
    s.ftpTimeoutSec = 300;
    return s;
}

Config::InspectorSettings defaultInspector()
{
    Config::InspectorSettings s;
    s.storage = "./storage";
    s.staging = "/dev/shm";
    s.statsUpdateIntervalSec = 60;
    s.netstatUpdateIntervalSec = 60;
    s.logUploadIntervalHours = 1;
    s.logUploadSplitHours = 1;
    s.logUploadLevel = 7;
    s.logFtpMode = "auto";
    return s;
}

// The keys of each section in the order of the key table; strings as
// TypeString, integers as TypeInt, flags as TypeBool.
Entries entriesOf(const Config::MqttSettings& s)
{
    return {{"mqtt/url", Variant(s.url)},
            {"mqtt/username", Variant(s.username)},
            {"mqtt/password", Variant(s.password)},
            {"mqtt/base", Variant(s.base)},
            {"mqtt/keepAliveSec", Variant(s.keepAliveSec)}};
}

Entries entriesOf(const Config::DeviceSettings& s)
{
    return {{"device/url", Variant(s.url)},
            {"device/username", Variant(s.username)},
            {"device/password", Variant(s.password)},
            {"device/deviceUuid", Variant(s.deviceUuid)}};
}

Entries entriesOf(const Config::ThingsboardSettings& s)
{
    return {{"thingsboard/url", Variant(s.url)},
            {"thingsboard/storage", Variant(s.storage)},
            {"thingsboard/profile", Variant(s.profile)},
            {"thingsboard/txDelayMaxSec", Variant(s.txDelayMaxSec)},
            {"thingsboard/mqttReconnectDelayMaxSec", Variant(s.mqttReconnectDelayMaxSec)},
            {"thingsboard/rebootAfterDisconnectSec", Variant(s.rebootAfterDisconnectSec)}};
}

Entries entriesOf(const Config::UpdateSettings& s)
{
    return {{"update/storage", Variant(s.storage)},
            {"update/staging", Variant(s.staging)},
            {"update/ftpUrl", Variant(s.ftpUrl)},
            {"update/ftpMode", Variant(s.ftpMode)},
            {"update/ftpIntervalSec", Variant(s.ftpIntervalSec)},
            {"update/ftpTimeoutSec", Variant(s.ftpTimeoutSec)},
            {"update/allowDowngrade", Variant(s.allowDowngrade)},
            {"update/installOnDownload", Variant(s.installOnDownload)},
            {"update/rebootAfterUpdate", Variant(s.rebootAfterUpdate)},
            {"update/downloadIntervalMin", Variant(s.downloadIntervalMin)},
            {"update/downloadMaxRetries", Variant(s.downloadMaxRetries)}};
}

Entries entriesOf(const Config::InspectorSettings& s)
{
    return {{"inspector/storage", Variant(s.storage)},
            {"inspector/staging", Variant(s.staging)},
            {"inspector/statsUpdateIntervalSec", Variant(s.statsUpdateIntervalSec)},
            {"inspector/netstatUpdateIntervalSec", Variant(s.netstatUpdateIntervalSec)},
            {"inspector/ntpUpdateIntervalSec", Variant(s.ntpUpdateIntervalSec)},
            {"inspector/logUploadIntervalHours", Variant(s.logUploadIntervalHours)},
            {"inspector/logUploadSplitHours", Variant(s.logUploadSplitHours)},
            {"inspector/logUploadLevel", Variant(s.logUploadLevel)},
            {"inspector/logUploadUrl", Variant(s.logUploadUrl)},
            {"inspector/logFtpMode", Variant(s.logFtpMode)}};
}

// Every built-in default; clock/sources has none.
Entries defaultEntries()
{
    Entries all;
    for (const Entries& part : {entriesOf(defaultMqtt()), entriesOf(defaultDevice()), entriesOf(defaultThingsboard()),
                                entriesOf(defaultUpdate()), entriesOf(defaultInspector()),
                                Entries{{"clock/syncSec", Variant(0)}}})
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// What get(key).toMap() gives, with key taken literally: a member named "*"
// of a request is compared with what lies below "*", not with everything.
VariantMap sectionOf(const std::map<std::string, Variant>& settings, const std::string& key)
{
    if (settings.count(key) != 0)
        return VariantMap();
    const std::string prefix = key + "/";
    VariantMap below;
    for (auto it = settings.lower_bound(prefix); it != settings.end() && startsWith(it->first, prefix); ++it)
        below[it->first.substr(prefix.size())] = it->second;
    if (below.size() == 0)
        return below;
    try {
        // Through JSON, as a section is handed out: the request is compared
        // with what config/get would show.
        return Variant(below).toMap();
    } catch (const nlohmann::json::exception&) {
        return VariantMap();
    }
}

const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}

} // namespace

bool Config::UpdateSettings::operator==(const UpdateSettings& o) const
{
    return storage == o.storage && staging == o.staging && ftpUrl == o.ftpUrl && ftpMode == o.ftpMode &&
           ftpIntervalSec == o.ftpIntervalSec && ftpTimeoutSec == o.ftpTimeoutSec &&
           allowDowngrade == o.allowDowngrade && installOnDownload == o.installOnDownload &&
           rebootAfterUpdate == o.rebootAfterUpdate && downloadIntervalMin == o.downloadIntervalMin &&
           downloadMaxRetries == o.downloadMaxRetries;
}

std::string Config::UpdateSettings::toString() const
{
    std::vector<std::string> lines = {
        kRule,
        " Update Settings",
        kRule,
        String::format(" storage             : %s", storage.c_str()),
        String::format(" staging             : %s", staging.c_str()),
        String::format(" ftpUrl              : %s", ftpUrl.c_str()),
        String::format(" ftpMode             : %s", ftpMode.c_str()),
        String::format(" ftpIntervalSec      : %d", ftpIntervalSec),
        String::format(" ftpTimeoutSec       : %d", ftpTimeoutSec),
        String::format(" allowDowngrade      : %s", yesNo(allowDowngrade)),
        String::format(" installOnDownload   : %s", yesNo(installOnDownload)),
        String::format(" rebootAfterUpdate   : %s", yesNo(rebootAfterUpdate)),
        String::format(" downloadIntervalMin : %d", downloadIntervalMin),
        String::format(" downloadMaxRetries  : %d", downloadMaxRetries),
        kRule,
    };
    return String::join(lines, "\n");
}

bool Config::InspectorSettings::operator==(const InspectorSettings& o) const
{
    return storage == o.storage && staging == o.staging && statsUpdateIntervalSec == o.statsUpdateIntervalSec &&
           netstatUpdateIntervalSec == o.netstatUpdateIntervalSec &&
           logUploadIntervalHours == o.logUploadIntervalHours && ntpUpdateIntervalSec == o.ntpUpdateIntervalSec &&
           logUploadSplitHours == o.logUploadSplitHours && logUploadLevel == o.logUploadLevel &&
           logUploadUrl == o.logUploadUrl && logFtpMode == o.logFtpMode;
}

std::string Config::InspectorSettings::toString() const
{
    std::vector<std::string> lines = {
        kRule,
        " Inspector Settings",
        kRule,
        String::format(" storage                  : %s", storage.c_str()),
        String::format(" staging                  : %s", staging.c_str()),
        String::format(" statsUpdateIntervalSec   : %d", statsUpdateIntervalSec),
        String::format(" netstatUpdateIntervalSec : %d", netstatUpdateIntervalSec),
        String::format(" ntpUpdateIntervalSec     : %d", ntpUpdateIntervalSec),
        String::format(" logUploadIntervalHours   : %d", logUploadIntervalHours),
        String::format(" logUploadSplitHours      : %d", logUploadSplitHours),
        String::format(" logUploadLevel           : %d", logUploadLevel),
        String::format(" logUploadUrl             : %s", logUploadUrl.c_str()),
        String::format(" logFtpMode               : %s", logFtpMode.c_str()),
        kRule,
    };
    return String::join(lines, "\n");
}

std::string Config::_CS::type() const
{
    if (source.find_first_of(":/.") != std::string::npos)
        return "gps";
    if (source == "ntp")
        return "ntp";
    if (source == "thingsboard" || source == "tb")
        return "tb";
    return std::string();
}

bool Config::_CS::valid() const
{
    return priority >= 0 && !type().empty();
}

Config::_CS Config::ClockSettings::findSource(const std::string& type) const
{
    for (const auto& entry : sources)
        if (entry.second.type() == type)
            return entry.second;
    return _CS();
}

void Config::ClockSettings::addSource(int priority, const std::string& source)
{
    _CS cs;
    cs.priority = priority;
    cs.source = source;
    if (!cs.valid())
        return;
    sources[priority] = cs;
}

void Config::ClockSettings::removeSource(int priority)
{
    sources.erase(priority);
}

std::string Config::ClockSettings::toString() const
{
    std::vector<std::string> lines = {
        kRule,
        " Clock Settings",
        kRule,
        String::format(" syncSec  : %d", syncSec),
        String::format(" sources  : %d", static_cast<int>(sources.size())),
    };
    for (const auto& entry : sources)
        lines.push_back(String::format("   - [%d] %s", entry.second.priority, entry.second.source.c_str()));
    lines.push_back(kRule);
    return String::join(lines, "\n");
}

Config::Config(const std::string& file) : filename(file)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    defaults();
    loadFile();
    SettingStore::print();
}

Config::~Config() = default;

void Config::loadFile()
{
    if (!Utils::fileExists(filename)) {
        writeDefaults();
        return;
    }
    nlohmann::json document;
    try {
        if (!SettingStore::readJSON(filename, document)) {
            log(Log::Warning, "Could not read config file: %s", filename.c_str());
            writeDefaults();
            return;
        }
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Invalid JSON format : %s", e.what());
        writeDefaults();
        return;
    }

    // Valid JSON that is no configuration is kept for whoever wrote it to
    // mend; meanwhile the defaults stand in for what it got wrong.
    if (!document.is_object()) {
        log(Log::Error, "ERROR: Invalid configuration in %s : not a JSON object; using the defaults",
            filename.c_str());
        return;
    }
    std::vector<std::string> badSections;
    for (const char* section : kSections) {
        auto member = document.find(section);
        if (member != document.end() && !member->is_object()) {
            log(Log::Error, "ERROR: Invalid configuration in %s : section %s is %s, not an object; using its defaults",
                filename.c_str(), section, member->type_name());
            badSections.push_back(section);
            document.erase(member);
        }
    }
    SettingStore::fromJson(document);
    for (const auto& entry : defaultEntries())
        for (const std::string& section : badSections)
            if (startsWith(entry.first, section + "/"))
                SettingStore::set(entry.first, entry.second);

    try {
        SettingStore::toJson();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Invalid configuration in %s : %s; using the defaults", filename.c_str(), e.what());
        SettingStore::fromJson(nlohmann::json());
        defaults();
    }
}

void Config::writeDefaults()
{
    log(Log::Warning, "Loading default configuration");
    defaults();
    saveFile();
}

void Config::defaults()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto& entry : defaultEntries())
        SettingStore::set(entry.first, entry.second);
}

bool Config::saveFile() const
{
    try {
        return SettingStore::save(filename, FileJSON);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not save configuration : %s", e.what());
        return false;
    }
}

Variant Config::read(const std::string& key) const
{
    try {
        return SettingStore::get(key);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not read %s : %s", key.c_str(), e.what());
        return Variant();
    }
}

Config::MqttSettings Config::mqtt() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    MqttSettings s;
    s.url = read("mqtt/url").toString();
    s.username = read("mqtt/username").toString();
    s.password = read("mqtt/password").toString();
    s.base = read("mqtt/base").toString();
    s.keepAliveSec = read("mqtt/keepAliveSec");
    return s;
}

Config::DeviceSettings Config::device() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    DeviceSettings s;
    s.url = read("device/url").toString();
    s.username = read("device/username").toString();
    s.password = read("device/password").toString();
    s.deviceUuid = read("device/deviceUuid").toString();
    return s;
}

Config::ThingsboardSettings Config::thingsboard() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ThingsboardSettings s;
    s.url = read("thingsboard/url").toString();
    s.storage = read("thingsboard/storage").toString();
    s.profile = read("thingsboard/profile").toString();
    s.txDelayMaxSec = read("thingsboard/txDelayMaxSec");
    s.mqttReconnectDelayMaxSec = read("thingsboard/mqttReconnectDelayMaxSec");
    s.rebootAfterDisconnectSec = read("thingsboard/rebootAfterDisconnectSec");
    return s;
}

Config::UpdateSettings Config::update() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    UpdateSettings s;
    s.storage = read("update/storage").toString();
    s.staging = read("update/staging").toString();
    s.ftpUrl = read("update/ftpUrl").toString();
    s.ftpMode = read("update/ftpMode").toString();
    s.ftpIntervalSec = read("update/ftpIntervalSec");
    s.ftpTimeoutSec = read("update/ftpTimeoutSec");
    s.allowDowngrade = read("update/allowDowngrade").toBool();
    s.installOnDownload = read("update/installOnDownload").toBool();
    s.rebootAfterUpdate = read("update/rebootAfterUpdate").toBool();
    s.downloadIntervalMin = read("update/downloadIntervalMin");
    s.downloadMaxRetries = read("update/downloadMaxRetries");
    return s;
}

Config::InspectorSettings Config::inspector() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    InspectorSettings s;
    s.storage = read("inspector/storage").toString();
    s.staging = read("inspector/staging").toString();
    s.statsUpdateIntervalSec = read("inspector/statsUpdateIntervalSec");
    s.netstatUpdateIntervalSec = read("inspector/netstatUpdateIntervalSec");
    s.ntpUpdateIntervalSec = read("inspector/ntpUpdateIntervalSec");
    s.logUploadIntervalHours = read("inspector/logUploadIntervalHours");
    s.logUploadSplitHours = read("inspector/logUploadSplitHours");
    s.logUploadLevel = read("inspector/logUploadLevel");
    s.logUploadUrl = read("inspector/logUploadUrl").toString();
    s.logFtpMode = read("inspector/logFtpMode").toString();
    return s;
}

Config::ClockSettings Config::clock() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ClockSettings s;
    s.syncSec = read("clock/syncSec");
    // Array elements come back under their indices, gaps as nulls, so a
    // source keeps the priority it was written under. The position counts
    // for keys that are no index.
    const VariantMap sources = read("clock/sources").toMap();
    int position = 0;
    for (const std::string& key : sources.keys()) {
        const int64_t index = String::isNumeric(key) ? String::toInteger(key, 10) : position;
        if (index >= 0 && index <= INT32_MAX)
            s.addSource(static_cast<int>(index), sources.get(key).toString());
        ++position;
    }
    return s;
}

std::string Config::deviceUuid()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_deviceUuid.empty())
            return m_deviceUuid;
    }
    // The command runs without the lock: other threads keep reading meanwhile.
    const std::string uuid = loadDeviceUuid();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_deviceUuid.empty())
        m_deviceUuid = uuid;
    return m_deviceUuid;
}

std::string Config::loadDeviceUuid() const
{
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        text = read("device/deviceUuid").toString();
    }
    const size_t open = text.find("$(");
    if (open != std::string::npos) {
        const size_t start = open + 2;
        const size_t close = text.rfind(')');
        const std::string command =
            text.substr(start, close != std::string::npos && close >= start ? close - start : std::string::npos);
        log(Log::Debug, "Executing command : %s", command.c_str());
        text = String::trim(Utils::execute(command.c_str()));
        log(Log::Debug, "Result : %s", text.c_str());
    }
    if (text == "NULL" || text == "null")
        return std::string();
    return text;
}

bool Config::commit(const Ops& ops, std::string& error)
{
    Settings candidate = settings();
    for (const Op& op : ops) {
        if (op.erase)
            eraseFrom(candidate, op.key);
        else
            candidate[op.key] = op.value;
    }
    try {
        compose(candidate);
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return false;
    }
    for (const Op& op : ops) {
        if (op.erase)
            SettingStore::erase(op.key);
        else
            SettingStore::set(op.key, op.value);
    }
    return true;
}

void Config::setUpdate(const UpdateSettings& settings)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (update() == settings)
            return;
        Ops ops;
        for (auto& entry : entriesOf(settings))
            ops.push_back({entry.first, entry.second, false});
        std::string error;
        if (!commit(ops, error)) {
            log(Log::Error, "ERROR: Update settings refused : %s", error.c_str());
            return;
        }
        saveFile();
    }
    updateChanged.emit(settings);
}

void Config::setInspector(const InspectorSettings& settings)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (inspector() == settings)
            return;
        Ops ops;
        for (auto& entry : entriesOf(settings))
            ops.push_back({entry.first, entry.second, false});
        std::string error;
        if (!commit(ops, error)) {
            log(Log::Error, "ERROR: Inspector settings refused : %s", error.c_str());
            return;
        }
        saveFile();
    }
    inspectorChanged.emit(settings);
}

void Config::setClock(const ClockSettings& settings)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const ClockSettings current = clock();
        bool same = current.syncSec == settings.syncSec && current.sources.size() == settings.sources.size();
        for (auto a = current.sources.begin(), b = settings.sources.begin(); same && a != current.sources.end();
             ++a, ++b)
            same = a->first == b->first && a->second.priority == b->second.priority &&
                   a->second.source == b->second.source;
        if (same)
            return;

        Ops ops = {{"clock/syncSec", Variant(settings.syncSec), false}, {"clock/sources", Variant(), true}};
        for (const auto& entry : settings.sources)
            if (entry.second.valid())
                ops.push_back(
                    {String::format("clock/sources/%d", entry.second.priority), Variant(entry.second.source), false});
        std::string error;
        if (!commit(ops, error)) {
            log(Log::Error, "ERROR: Clock settings refused : %s", error.c_str());
            return;
        }
        saveFile();
    }
    clockChanged.emit(settings);
}

void Config::setJson(const nlohmann::json& document)
{
    std::vector<std::string> changedKeys;
    bool emit[6] = {false, false, false, false, false, false};
    MqttSettings mqttNow;
    DeviceSettings deviceNow;
    ThingsboardSettings thingsboardNow;
    UpdateSettings updateNow;
    InspectorSettings inspectorNow;
    ClockSettings clockNow;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);

        // The top-level items as VariantMap::fromJson takes them.
        std::vector<std::pair<std::string, nlohmann::json>> items;
        if (document.is_object()) {
            for (auto it = document.begin(); it != document.end(); ++it)
                items.emplace_back(it.key(), it.value());
        } else if (document.is_array()) {
            for (size_t i = 0; i < document.size(); ++i)
                items.emplace_back(std::to_string(i), document[i]);
        } else if (!document.is_null()) {
            items.emplace_back(std::string(), document);
        }

        // Work out every item against the settings as the items before it
        // leave them, and change nothing until all of it is known to compose:
        // a bad item must not leave half a request applied.
        Settings candidate = settings();
        Ops ops;
        std::vector<std::string> lines;
        try {
            for (const auto& item : items) {
                const std::string& key = item.first;
                const VariantMap current = sectionOf(candidate, key);
                VariantMap next;
                next.fromJson(item.second);
                if (!(next != current))
                    continue;
                const Variant packed(next);
                lines.push_back(String::format("Setting configuration item : %s = %s", key.c_str(),
                                               packed.toString().c_str()));
                ops.push_back({key, Variant(), true});
                eraseFrom(candidate, key);
                const VariantMap spread = packed.toMap();
                for (const std::string& k : spread.keys()) {
                    ops.push_back({key + "/" + k, spread.get(k), false});
                    candidate[key + "/" + k] = spread.get(k);
                }
                changedKeys.push_back(key);
            }
            compose(candidate);
        } catch (const nlohmann::json::exception& e) {
            log(Log::Error, "ERROR: Configuration refused : %s", e.what());
            throw;
        }
        if (changedKeys.empty())
            return;
        std::string error;
        commit(ops, error);
        for (const std::string& line : lines)
            log(Log::Info, "%s", line.c_str());
        log(Log::Info, "Saving configuration.");
        saveFile();

        for (size_t i = 0; i < 6; ++i)
            for (const std::string& key : changedKeys)
                if (startsWith(key, kSections[i]))
                    emit[i] = true;
        mqttNow = mqtt();
        deviceNow = device();
        thingsboardNow = thingsboard();
        updateNow = update();
        inspectorNow = inspector();
        clockNow = clock();
    }
    if (emit[0])
        mqttChanged.emit(mqttNow);
    if (emit[1])
        deviceChanged.emit(deviceNow);
    if (emit[2])
        thingsboardChanged.emit(thingsboardNow);
    if (emit[3])
        updateChanged.emit(updateNow);
    if (emit[4])
        inspectorChanged.emit(inspectorNow);
    if (emit[5])
        clockChanged.emit(clockNow);
}

void Config::set(const std::string& key, const Variant& value)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Ops ops;
    if (value.type() == Variant::TypeMap) {
        const VariantMap spread = value.toMap();
        for (const std::string& k : spread.keys())
            ops.push_back({key + "/" + k, spread.get(k), false});
    } else {
        ops.push_back({key, value, false});
    }
    std::string error;
    if (!commit(ops, error))
        log(Log::Error, "ERROR: Setting %s refused : %s", key.c_str(), error.c_str());
}

Variant Config::get(const std::string& key) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return SettingStore::get(key);
}

void Config::erase(const std::string& key)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    SettingStore::erase(key);
}

nlohmann::json Config::toJson() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return SettingStore::toJson();
}

bool Config::save(const std::string& path, FileType type) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return SettingStore::save(path, type);
}

bool Config::load(const std::string& path, FileType type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return SettingStore::load(path, type);
}

void Config::print() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    SettingStore::print();
}

void Config::log(Log::Level level, const char* format, ...)
{
    const std::string prefixed = std::string("[Config] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

} // namespace vorn

#include "Config.h"

#include "Json.h"
#include "Log.h"
#include "Shell.h"
#include "String.h"
#include "Utils.h"
#include "VariantMap.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace vorn {

namespace {

// A configuration item as its log line shows it, passwords masked. An item
// that does not compose is refused later on; its line shows no value.
std::string itemForLog(const VariantMap& item)
{
    try {
        return Json::forLog(item.toJson());
    } catch (const std::exception&) {
        return "(not valid JSON)";
    }
}

typedef std::vector<std::pair<std::string, Variant>> Entries;

const char* const kSections[] = {"mqtt", "device", "thingsboard", "update", "inspector", "clock"};

const std::string kRule(55, '-');

// The device UUID command reads an id from the hardware or a file; its
// callers (the server link among them) wait for it.
constexpr int DeviceUuidLimitMs = 10 * 1000;
// Far more than any id; a command that prints more is not giving one.
constexpr size_t DeviceUuidOutputLimit = 4096;

// One key of a section: the record field it fills, and its built-in default.
// A field is a text, an integer or a flag; the setters write them as
// TypeString, TypeInt and TypeBool.
template <typename Record>
struct Field
{
    Field(const char* n, std::string Record::*m, const char* d) : name(n), text(m), fallback(d) {}
    Field(const char* n, int Record::*m, int d) : name(n), number(m), fallback(d) {}
    Field(const char* n, bool Record::*m, bool d) : name(n), flag(m), fallback(d) {}

    Variant value(const Record& record) const
    {
        if (text != nullptr)
            return Variant(record.*text);
        if (number != nullptr)
            return Variant(record.*number);
        return Variant(record.*flag);
    }

    // Every key is read by its text, so a number given as a JSON string
    // reads as the number, and a missing key as "", 0 or false.
    void assign(Record& record, const Variant& stored) const
    {
        if (text != nullptr)
            record.*text = stored.toString();
        else if (number != nullptr)
            record.*number = stored;
        else
            record.*flag = stored.toBool();
    }

    // Each value masked on its own: in the whole section text an address
    // with a scheme would hide that another one has none.
    std::string show(const Record& record) const
    {
        if (text != nullptr)
            return Log::maskSecrets(record.*text);
        if (number != nullptr)
            return std::to_string(record.*number);
        return record.*flag ? "yes" : "no";
    }

    const char* name;
    std::string Record::*text = nullptr;
    int Record::*number = nullptr;
    bool Record::*flag = nullptr;
    Variant fallback;
};

// A section's keys in the order of the key table: the order in which the
// setters write them and the section texts list them.
template <typename Record>
struct Section
{
    std::string key(const Field<Record>& field) const { return std::string(name) + "/" + field.name; }

    const char* name;
    std::vector<Field<Record>> fields;
};

const Section<Config::MqttSettings>& mqttSection()
{
    using R = Config::MqttSettings;
    static const Section<R> section = {"mqtt",
                                       {{"url", &R::url, "localhost:1883"},
                                        {"username", &R::username, ""},
                                        {"password", &R::password, ""},
                                        {"base", &R::base, "vorn/device"},
                                        {"keepAliveSec", &R::keepAliveSec, 60}}};
    return section;
}

const Section<Config::DeviceSettings>& deviceSection()
{
    using R = Config::DeviceSettings;
    static const Section<R> section = {"device",
                                       {{"url", &R::url, "localhost:1883"},
                                        {"username", &R::username, ""},
                                        {"password", &R::password, ""},
                                        {"deviceUuid", &R::deviceUuid, "$(cat /etc/serialnumber)"}}};
    return section;
}

const Section<Config::ThingsboardSettings>& thingsboardSection()
{
    using R = Config::ThingsboardSettings;
    static const Section<R> section = {"thingsboard",
                                       {{"url", &R::url, "thingsboard.local:1883"},
                                        {"storage", &R::storage, "./storage"},
                                        {"profile", &R::profile, ""},
                                        {"txDelayMaxSec", &R::txDelayMaxSec, 0},
                                        {"mqttReconnectDelayMaxSec", &R::mqttReconnectDelayMaxSec, 0},
                                        {"rebootAfterDisconnectSec", &R::rebootAfterDisconnectSec, 0}}};
    return section;
}

const Section<Config::UpdateSettings>& updateSection()
{
    using R = Config::UpdateSettings;
    static const Section<R> section = {"update",
                                       {{"storage", &R::storage, "./storage"},
                                        {"staging", &R::staging, "/dev/shm"},
                                        {"ftpUrl", &R::ftpUrl, ""},
                                        {"ftpMode", &R::ftpMode, "auto"},
                                        {"ftpIntervalSec", &R::ftpIntervalSec, 1800},
                                        {"ftpTimeoutSec", &R::ftpTimeoutSec, 300},
                                        {"allowDowngrade", &R::allowDowngrade, false},
                                        {"installOnDownload", &R::installOnDownload, false},
                                        {"rebootAfterUpdate", &R::rebootAfterUpdate, false},
                                        {"downloadIntervalMin", &R::downloadIntervalMin, 0},
                                        {"downloadMaxRetries", &R::downloadMaxRetries, 0}}};
    return section;
}

const Section<Config::InspectorSettings>& inspectorSection()
{
    using R = Config::InspectorSettings;
    static const Section<R> section = {"inspector",
                                       {{"storage", &R::storage, "./storage"},
                                        {"staging", &R::staging, "/dev/shm"},
                                        {"statsUpdateIntervalSec", &R::statsUpdateIntervalSec, 60},
                                        {"netstatUpdateIntervalSec", &R::netstatUpdateIntervalSec, 60},
                                        {"ntpUpdateIntervalSec", &R::ntpUpdateIntervalSec, 0},
                                        {"logUploadIntervalHours", &R::logUploadIntervalHours, 1},
                                        {"logUploadSplitHours", &R::logUploadSplitHours, 1},
                                        {"logUploadLevel", &R::logUploadLevel, 7},
                                        {"logUploadUrl", &R::logUploadUrl, ""},
                                        {"logFtpMode", &R::logFtpMode, "auto"}}};
    return section;
}

template <typename Record>
Entries entriesOf(const Section<Record>& section, const Record& record)
{
    Entries entries;
    for (const Field<Record>& field : section.fields)
        entries.emplace_back(section.key(field), field.value(record));
    return entries;
}

template <typename Record>
void addDefaults(const Section<Record>& section, Entries& entries)
{
    for (const Field<Record>& field : section.fields)
        entries.emplace_back(section.key(field), field.fallback);
}

template <typename Record>
Record recordOf(const Section<Record>& section, const std::function<Variant(const std::string&)>& read)
{
    Record record;
    for (const Field<Record>& field : section.fields)
        field.assign(record, read(section.key(field)));
    return record;
}

template <typename Record>
bool sameFields(const Section<Record>& section, const Record& a, const Record& b)
{
    for (const Field<Record>& field : section.fields)
        if (field.value(a) != field.value(b))
            return false;
    return true;
}

// A section text: a rule, the title, a rule, the lines, a rule.
std::string framed(const std::string& title, const std::vector<std::string>& lines)
{
    std::vector<std::string> all = {kRule, title, kRule};
    all.insert(all.end(), lines.begin(), lines.end());
    all.push_back(kRule);
    return String::join(all, "\n");
}

// One line a field, its name padded to the longest of the section.
template <typename Record>
std::string describe(const Section<Record>& section, const std::string& title, const Record& record)
{
    size_t width = 0;
    for (const Field<Record>& field : section.fields)
        width = std::max(width, std::strlen(field.name));
    std::vector<std::string> lines;
    for (const Field<Record>& field : section.fields)
        lines.push_back(String::format(" %-*s : %s", static_cast<int>(width), field.name, field.show(record).c_str()));
    return framed(title, lines);
}

// Every built-in default; clock/sources has none.
Entries defaultEntries()
{
    Entries all;
    addDefaults(mqttSection(), all);
    addDefaults(deviceSection(), all);
    addDefaults(thingsboardSection(), all);
    addDefaults(updateSection(), all);
    addDefaults(inspectorSection(), all);
    all.emplace_back("clock/syncSec", Variant(0));
    return all;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The settings at key and below it, key taken literally.
std::vector<std::pair<std::string, Variant>> entriesAt(const std::map<std::string, Variant>& settings,
                                                       const std::string& key)
{
    std::vector<std::pair<std::string, Variant>> found;
    const auto at = settings.find(key);
    if (at != settings.end())
        found.push_back(*at);
    const std::string prefix = key + "/";
    for (auto it = settings.lower_bound(prefix); it != settings.end() && startsWith(it->first, prefix); ++it)
        found.push_back(*it);
    return found;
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

} // namespace

bool Config::UpdateSettings::operator==(const UpdateSettings& other) const
{
    return sameFields(updateSection(), *this, other);
}

std::string Config::UpdateSettings::toString() const
{
    return describe(updateSection(), " Update Settings", *this);
}

bool Config::InspectorSettings::operator==(const InspectorSettings& other) const
{
    return sameFields(inspectorSection(), *this, other);
}

std::string Config::InspectorSettings::toString() const
{
    return describe(inspectorSection(), " Inspector Settings", *this);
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
        String::format(" syncSec  : %d", syncSec),
        String::format(" sources  : %d", static_cast<int>(sources.size())),
    };
    for (const auto& entry : sources)
        lines.push_back(String::format("   - [%d] %s", entry.second.priority, entry.second.source.c_str()));
    return framed(" Clock Settings", lines);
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
    // Whatever the content makes fail (a setting that does not compose, a
    // document too big to take in) leaves the defaults: nothing may escape
    // the constructor.
    try {
        SettingStore::fromJson(document);
        for (const auto& entry : defaultEntries())
            for (const std::string& section : badSections)
                if (startsWith(entry.first, section + "/"))
                    SettingStore::set(entry.first, entry.second);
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

template <typename Table>
auto Config::readSection(const Table& table) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return recordOf(table, [this](const std::string& key) { return read(key); });
}

Config::MqttSettings Config::mqtt() const
{
    return readSection(mqttSection());
}

Config::MqttSettings Config::mqttOf(const std::map<std::string, Variant>& settings)
{
    SettingStore file;
    file.fromJson(compose(settings));
    return recordOf(mqttSection(), [&file](const std::string& key) { return readBack(file, key); });
}

Variant Config::settingOf(const std::map<std::string, Variant>& settings, const std::string& key)
{
    SettingStore file;
    file.fromJson(compose(settings));
    return readBack(file, key);
}

Variant Config::readBack(const SettingStore& file, const std::string& key)
{
    try {
        return file.get(key);
    } catch (const std::exception&) {
        return Variant();
    }
}

Config::DeviceSettings Config::device() const
{
    return readSection(deviceSection());
}

Config::ThingsboardSettings Config::thingsboard() const
{
    return readSection(thingsboardSection());
}

Config::UpdateSettings Config::update() const
{
    return readSection(updateSection());
}

Config::InspectorSettings Config::inspector() const
{
    return readSection(inspectorSection());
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
        // Only what it prints on standard output is the UUID; its complaints
        // are not. One byte past the cap tells a cut answer from a whole one.
        std::string output;
        const int status =
            Shell::execute("exec 2>/dev/null\n" + command, output, DeviceUuidLimitMs, DeviceUuidOutputLimit + 1);
        if (status != 0) {
            // Killed at its limit, failed or never started: no UUID, and the
            // next caller tries again.
            log(Log::Error, "ERROR: Device UUID command failed : %s",
                status == -1 ? output.c_str() : String::format("status %d", status).c_str());
            return std::string();
        }
        if (output.size() > DeviceUuidOutputLimit) {
            log(Log::Error, "ERROR: Device UUID command printed more than %zu bytes", DeviceUuidOutputLimit);
            return std::string();
        }
        text = String::trim(output);
        log(Log::Debug, "Result : %s", text.c_str());
    }
    if (text == "NULL" || text == "null")
        return std::string();
    return text;
}

bool Config::candidateOf(const Ops& ops, Settings& candidate, std::string& error) const
{
    candidate = settings();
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
    return true;
}

bool Config::commit(const Ops& ops, std::string& error)
{
    Settings candidate;
    if (!candidateOf(ops, candidate, error))
        return false;
    apply(ops);
    return true;
}

void Config::apply(const Ops& ops)
{
    for (const Op& op : ops) {
        if (op.erase)
            SettingStore::erase(op.key);
        else
            SettingStore::set(op.key, op.value);
    }
}

bool Config::store(const Settings& candidate, std::string& why)
{
    try {
        if (!writeJSON(candidate, filename, why))
            return false;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    const Settings current = settings();
    for (const auto& entry : current)
        if (candidate.count(entry.first) == 0)
            SettingStore::erase(entry.first);
    for (const auto& entry : candidate)
        setValue(entry.first, entry.second);
    return true;
}

bool Config::change(const char* what, const std::function<bool()>& unchanged, const std::string& erase,
                    const std::vector<std::pair<std::string, Variant>>& writes, bool& changed)
{
    changed = false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (unchanged())
        return true;
    Ops ops;
    if (!erase.empty())
        ops.push_back({erase, Variant(), true});
    for (const auto& entry : writes)
        ops.push_back({entry.first, entry.second, false});
    Settings candidate;
    std::string error;
    if (!candidateOf(ops, candidate, error)) {
        log(Log::Error, "ERROR: %s settings refused : %s", what, error.c_str());
        return false;
    }
    if (!store(candidate, error)) {
        log(Log::Error, "ERROR: %s settings not saved, nothing changed : %s", what, error.c_str());
        return false;
    }
    changed = true;
    return true;
}

bool Config::setUpdate(const UpdateSettings& settings)
{
    // The signal goes out after the lock is released: its slots read the
    // configuration again and may wait for threads that do too.
    bool changed = false;
    const bool ok =
        change("Update", [&] { return update() == settings; }, std::string(), entriesOf(updateSection(), settings),
               changed);
    if (changed)
        updateChanged.emit(settings);
    return ok;
}

bool Config::setInspector(const InspectorSettings& settings)
{
    bool changed = false;
    const bool ok = change("Inspector", [&] { return inspector() == settings; }, std::string(),
                           entriesOf(inspectorSection(), settings), changed);
    if (changed)
        inspectorChanged.emit(settings);
    return ok;
}

bool Config::setClock(const ClockSettings& settings)
{
    auto unchanged = [&] {
        const ClockSettings current = clock();
        bool same = current.syncSec == settings.syncSec && current.sources.size() == settings.sources.size();
        for (auto a = current.sources.begin(), b = settings.sources.begin(); same && a != current.sources.end();
             ++a, ++b)
            same = a->first == b->first && a->second.priority == b->second.priority &&
                   a->second.source == b->second.source;
        return same;
    };
    Entries writes = {{"clock/syncSec", Variant(settings.syncSec)}};
    for (const auto& entry : settings.sources)
        if (entry.second.valid())
            writes.emplace_back(String::format("clock/sources/%d", entry.second.priority),
                                Variant(entry.second.source));
    bool changed = false;
    const bool ok = change("Clock", unchanged, "clock/sources", writes, changed);
    if (changed)
        clockChanged.emit(settings);
    return ok;
}

void Config::setJson(const nlohmann::json& document, const Check& check)
{
    std::vector<std::string> changedKeys;
    // The section signals to emit, each with the section as it reads after
    // the change; emitted once the lock is released.
    std::vector<std::function<void()>> announcements;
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
        // leave them, and change nothing until all of it is known to compose
        // and is on disk: a bad item must not leave half a request applied,
        // nor a failed save a change that the next start would not see.
        Settings candidate = settings();
        // Each changed item's log line, by its key.
        std::map<std::string, std::string> lines;
        try {
            for (const auto& item : items) {
                const std::string& key = item.first;
                const VariantMap current = sectionOf(candidate, key);
                VariantMap next;
                next.fromJson(item.second);
                if (!(next != current))
                    continue;
                const Variant packed(next);
                lines[key] = String::format("Setting configuration item : %s = %s", Log::cut(key).c_str(),
                                            itemForLog(next).c_str());
                eraseFrom(candidate, key);
                const VariantMap spread = packed.toMap();
                for (const std::string& k : spread.keys())
                    candidate[key + "/" + k] = spread.get(k);
                changedKeys.push_back(key);
            }
            compose(candidate);
            if (check && !changedKeys.empty()) {
                check(settings(), candidate);
                // What the check kept of the stored settings is no change.
                const Settings& current = settings();
                changedKeys.erase(std::remove_if(changedKeys.begin(), changedKeys.end(),
                                                 [&](const std::string& key) {
                                                     return entriesAt(current, key) == entriesAt(candidate, key);
                                                 }),
                                  changedKeys.end());
                compose(candidate);
            }
        } catch (const nlohmann::json::exception& e) {
            log(Log::Error, "ERROR: Configuration refused : %s", e.what());
            throw;
        }
        if (changedKeys.empty())
            return;
        for (const std::string& key : changedKeys)
            log(Log::Info, "%s", lines[key].c_str());
        log(Log::Info, "Saving configuration.");
        std::string why;
        if (!store(candidate, why)) {
            log(Log::Error, "ERROR: Configuration not saved, nothing changed : %s", why.c_str());
            throw std::runtime_error("Configuration not saved : " + why);
        }

        auto announce = [&](const char* section, auto& signal, auto readSection) {
            for (const std::string& key : changedKeys) {
                if (startsWith(key, section)) {
                    announcements.push_back([&signal, record = (this->*readSection)()] { signal.emit(record); });
                    return;
                }
            }
        };
        // In this order, whatever the order of the request.
        announce("mqtt", mqttChanged, &Config::mqtt);
        announce("device", deviceChanged, &Config::device);
        announce("thingsboard", thingsboardChanged, &Config::thingsboard);
        announce("update", updateChanged, &Config::update);
        announce("inspector", inspectorChanged, &Config::inspector);
        announce("clock", clockChanged, &Config::clock);
    }
    for (const auto& announcement : announcements)
        announcement();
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

std::string Config::printValue(const std::string& key, const Variant& value) const
{
    // The table is logged, and logs are uploaded.
    return Log::isSecretName(key) && !value.toString().empty() ? std::string(Log::Masked)
                                                               : Log::maskSecrets(value.toString());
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

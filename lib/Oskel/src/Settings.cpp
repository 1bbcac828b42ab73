#include "Settings.h"

#include "Json.h"
#include "String.h"
#include "Utils.h"
#include "VariantMap.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

typedef std::vector<std::string> Segments;

// Orders keys segment by segment, numeric segments by their value: array
// elements are appended, and clock/sources/10 must come after /2.
bool segmentsLess(const Segments& a, const Segments& b)
{
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        if (a[i] == b[i])
            continue;
        if (String::isNumeric(a[i]) && String::isNumeric(b[i])) {
            const long long x = String::toInteger(a[i], 0);
            const long long y = String::toInteger(b[i], 0);
            if (x != y)
                return x < y;
        }
        return a[i] < b[i];
    }
    return a.size() < b.size();
}

// The first segment of a key is always an object member; an index is only
// understood as the last segment, and its element is appended.
void compose(nlohmann::json& node, const Segments& segments, size_t at, const Variant& value)
{
    const std::string& segment = segments[at];
    if (node.is_null())
        node = nlohmann::json::object();
    if (!node.is_object())
        throw nlohmann::json::type_error::create(
            305, "cannot use operator[] with a string argument with " + std::string(node.type_name()), &node);
    nlohmann::json& member = node[segment];
    if (at + 1 == segments.size()) {
        member = VariantMap::jsonValue(value);
    } else if (at + 2 == segments.size() && String::isNumeric(segments[at + 1])) {
        if (member.is_null())
            member = nlohmann::json::array();
        if (!member.is_array())
            throw nlohmann::json::type_error::create(
                308, "cannot use push_back() with " + std::string(member.type_name()), &member);
        member.push_back(VariantMap::jsonValue(value));
    } else {
        compose(member, segments, at + 1, value);
    }
}

bool isWriteError(int error)
{
    return error == ENOSPC || error == EIO || error == EDQUOT || error == EFBIG;
}

} // namespace

SettingStore::SettingStore() = default;

SettingStore::~SettingStore() = default;

void SettingStore::set(const std::string& key, const Variant& value)
{
    if (value.type() != Variant::TypeMap) {
        setValue(key, value);
        return;
    }
    const VariantMap map = value.toMap();
    for (const std::string& k : map.keys())
        setValue(key + "/" + k, map.get(k));
}

void SettingStore::setValue(const std::string& key, const Variant& value)
{
    auto found = m_settings.find(key);
    if (found != m_settings.end() && found->second == value)
        return;
    m_settings[key] = value;
    changed.emit(key);
}

Variant SettingStore::get(const std::string& key) const
{
    return VariantMap::lookup(m_settings, key);
}

void SettingStore::erase(const std::string& key)
{
    eraseFrom(m_settings, key);
}

void SettingStore::eraseFrom(Settings& settings, const std::string& key)
{
    // A literal prefix, not a pattern: erasing "*" must not take every key
    // that holds a "/".
    const std::string prefix = key + "/";
    settings.erase(key);
    auto it = settings.lower_bound(prefix);
    while (it != settings.end() && it->first.compare(0, prefix.size(), prefix) == 0)
        it = settings.erase(it);
}

nlohmann::json SettingStore::toJson() const
{
    return compose(m_settings);
}

nlohmann::json SettingStore::compose(const Settings& settings)
{
    std::vector<std::pair<Segments, const Variant*>> leaves;
    leaves.reserve(settings.size());
    for (const auto& entry : settings) {
        Segments segments = String::tokenizeV(entry.first, "/");
        if (!segments.empty())
            leaves.emplace_back(std::move(segments), &entry.second);
    }
    std::stable_sort(leaves.begin(), leaves.end(),
                     [](const auto& a, const auto& b) { return segmentsLess(a.first, b.first); });

    nlohmann::json document;
    for (const auto& leaf : leaves)
        ::compose(document, leaf.first, 0, *leaf.second);
    return document;
}

SettingStore& SettingStore::fromJson(const nlohmann::json& document)
{
    m_settings.clear();
    VariantMap::flatten(document, [this](const std::string& key, const Variant& value) { setValue(key, value); });
    return *this;
}

SettingStore::FileType SettingStore::getFileTypeFromExt(const std::string& path)
{
    const std::string extension = Utils::getFileExtension(path);
    if (extension.find("sqlite") != std::string::npos || extension.find("db") != std::string::npos)
        return FileSQLite;
    if (extension.find("json") != std::string::npos)
        return FileJSON;
    return FileAuto;
}

bool SettingStore::save(const std::string& path, FileType type) const
{
    if (type == FileAuto)
        type = getFileTypeFromExt(path);
    switch (type) {
    case FileSQLite:
        return saveSQLite(path);
    case FileJSON:
        return saveJSON(path);
    default:
        log(Log::Error, "save(): no settings file type for '%s'.", path.c_str());
        return false;
    }
}

bool SettingStore::load(const std::string& path, FileType type)
{
    if (type == FileAuto)
        type = getFileTypeFromExt(path);
    switch (type) {
    case FileSQLite:
        return loadSQLite(path);
    case FileJSON:
        return loadJSON(path);
    default:
        log(Log::Error, "load(): no settings file type for '%s'.", path.c_str());
        return false;
    }
}

bool SettingStore::saveJSON(const std::string& path) const
{
    std::string why;
    return writeJSON(m_settings, path, why);
}

bool SettingStore::writeJSON(const Settings& settings, const std::string& path, std::string& why)
{
    const std::string text = compose(settings).dump(4);
    // Replaced whole: a power cut mid-write must leave the old file, not a
    // broken one that the next start would replace with defaults. Settings
    // carry passwords: a new file is its owner's only.
    if (Utils::writeFileAtomic(path, text, true))
        return true;
    const int error = errno;
    why = ::strerror(error);
    if (isWriteError(error))
        log(Log::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(), why.c_str());
    else
        log(Log::Error, "saveJSON(): could not open file '%s': %s.", path.c_str(), why.c_str());
    return false;
}

bool SettingStore::readJSON(const std::string& path, nlohmann::json& document)
{
    std::ifstream file(path);
    if (!file.is_open()) {
        log(Log::Error, "loadJSON(): could not open file '%s'.", path.c_str());
        return false;
    }
    // Stops at the end of the first value; what follows is ignored. A file
    // nested too deep is a file that does not parse.
    document = Json::parseFirst(file);
    return true;
}

bool SettingStore::loadJSON(const std::string& path)
{
    nlohmann::json document;
    if (!readJSON(path, document))
        return false;
    fromJson(document);
    return true;
}

bool SettingStore::saveSQLite(const std::string& path) const
{
    try {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
        // The drop belongs to the transaction: a save that fails later keeps
        // the old table.
        SQLite::Transaction transaction(db);
        db.exec("DROP TABLE IF EXISTS settings");
        db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
        SQLite::Statement insert(db, "INSERT INTO settings VALUES (?, ?, ?)");
        for (const auto& entry : m_settings) {
            insert.bind(1, entry.first);
            insert.bind(2, entry.second.toString());
            insert.bind(3, static_cast<int>(entry.second.type()));
            insert.exec();
            insert.reset();
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "saveSQLite(): %s", e.what());
        return false;
    }
}

bool SettingStore::loadSQLite(const std::string& path)
{
    std::vector<std::pair<std::string, Variant>> rows;
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT * FROM settings");
        while (query.executeStep()) {
            const std::string key = query.getColumn(0).getText("");
            const std::string text = query.getColumn(1).getText("");
            const int type = query.getColumn(2).getInt();
            if (type < Variant::TypeInvalid || type > Variant::TypeMap) {
                log(Log::Error, "loadSQLite(): setting '%s' has the unknown type %d; skipped.", key.c_str(), type);
                continue;
            }
            rows.emplace_back(key, Variant(text, static_cast<Variant::Type>(type)));
        }
    } catch (const std::exception& e) {
        // Nothing is merged from a table that could not be read to the end.
        log(Log::Error, "loadSQLite(): %s", e.what());
        return false;
    }
    for (auto& row : rows)
        m_settings[row.first] = row.second;
    return true;
}

void SettingStore::print() const
{
    if (!Log::enabled(Log::Info))
        return;
    // Every row is as wide as the widest cell: one long value from a file
    // would otherwise widen every row of the table.
    const size_t maxCell = 256;
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(m_settings.size());
    size_t kw = 10;
    size_t vw = 10;
    for (const auto& entry : m_settings) {
        rows.emplace_back(Log::cut(entry.first, maxCell), Log::cut(printValue(entry.first, entry.second), maxCell));
        kw = std::max(kw, rows.back().first.size());
        vw = std::max(vw, rows.back().second.size());
    }
    const std::string rule = "+" + std::string(kw + 2, '-') + "+" + std::string(vw + 2, '-') + "+";
    log(Log::Info, rule);
    log(Log::Info, String::format("| %-*s | %-*s |", static_cast<int>(kw), "SETTING", static_cast<int>(vw), "VALUE"));
    log(Log::Info, rule);
    for (const auto& row : rows)
        log(Log::Info, String::format("| %-*s : %-*s |", static_cast<int>(kw), row.first.c_str(),
                                      static_cast<int>(vw), row.second.c_str()));
    log(Log::Info, rule);
}

std::string SettingStore::printValue(const std::string&, const Variant& value) const
{
    return value.toString();
}

void SettingStore::log(Log::Level level, const std::string& text)
{
    Log::print(level, "[Settings] " + text);
}

void SettingStore::log(Log::Level level, const char* format, ...)
{
    const std::string prefixed = std::string("[Settings] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

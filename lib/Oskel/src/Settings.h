#pragma once

#include "Log.h"
#include "Signal.h"
#include "Variant.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>

// An application's settings: flat "/"-separated keys with Variant values,
// kept in a JSON file or an SQLite database. Every key whose value is
// inserted or changed through set or fromJson is announced by `changed`.
// No lock of its own: the owner decides which threads call it.
class SettingStore
{
public:
    enum FileType
    {
        // Chosen from the file name's extension.
        FileAuto = 0,
        FileSQLite = 1,
        FileJSON = 2
    };

    SettingStore();
    virtual ~SettingStore();

    SettingStore(const SettingStore&) = delete;
    SettingStore& operator=(const SettingStore&) = delete;

    // A TypeMap value is spread out below key; settings below key that it
    // does not name stay. Throws the JSON parse error for a bad map text.
    void set(const std::string& key, const Variant& value);
    // The setting under key, else the sub-tree below it (keys relative to
    // key) as a TypeMap value, else Variant(). '*' and '?' in key are wildcards.
    Variant get(const std::string& key) const;
    // Removes key and everything below it, silently.
    void erase(const std::string& key);

    // Throws the JSON library's errors when keys clash or a string that
    // begins with "{" is not valid JSON.
    nlohmann::json toJson() const;
    // Replaces every setting; `changed` for each leaf.
    SettingStore& fromJson(const nlohmann::json& document);

    // False, after an error line, when the file could not be written or read;
    // a failed save leaves the old file as it was, a failed load leaves the
    // settings as they were. A JSON file that does not parse throws the JSON
    // library's parse error.
    bool save(const std::string& path, FileType type) const;
    bool load(const std::string& path, FileType type);

    // Logs the table of every setting at info level.
    void print() const;

    static void log(Log::Level level, const std::string& text);
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Reads the first JSON value of the file. False, after an error line,
    // when the file cannot be opened; throws the parse error on bad text and
    // on a value nested deeper than Json::MaxDepth.
    static bool readJSON(const std::string& path, nlohmann::json& document);

    Signal<const std::string&> changed;

protected:
    typedef std::map<std::string, Variant> Settings;

    // Stores value and emits `changed`, unless the same text and type are
    // already stored.
    void setValue(const std::string& key, const Variant& value);

    const Settings& settings() const { return m_settings; }
    // A value as print() shows it; a store of secrets masks them here.
    virtual std::string printValue(const std::string& key, const Variant& value) const;
    // What erase does, on any set of settings.
    static void eraseFrom(Settings& settings, const std::string& key);
    // The JSON document of a set of settings, as toJson gives it: lets an
    // owner check a change before making it.
    static nlohmann::json compose(const Settings& settings);
    // Writes a set of settings to a JSON file as save() writes the store's
    // own: lets an owner put a change on disk before making it. False, after
    // an error line, with the reason in why, when the file could not be
    // written; the old file then stays as it was.
    static bool writeJSON(const Settings& settings, const std::string& path, std::string& why);

private:
    static FileType getFileTypeFromExt(const std::string& path);
    bool saveJSON(const std::string& path) const;
    bool loadJSON(const std::string& path);
    bool saveSQLite(const std::string& path) const;
    bool loadSQLite(const std::string& path);

    Settings m_settings;
};

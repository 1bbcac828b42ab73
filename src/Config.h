#pragma once

#include "Log.h"
#include "Settings.h"
#include "Signal.h"

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

// The agent's configuration: one JSON file in six sections (mqtt, device,
// thingsboard, update, inspector, clock). Sections are read afresh at every
// call; a setter that changes a section saves the file and then emits that
// section's signal on the calling thread.
//
// Any thread may call it: one lock guards the settings and the UUID cache,
// and it is released before a section signal is emitted, because the slots
// read the configuration again and may wait for other threads that do too.
class Config : public SettingStore
{
public:
    struct MqttSettings
    {
        std::string url;
        std::string username;
        std::string password;
        std::string base;
        int keepAliveSec = 0;
    };

    struct DeviceSettings
    {
        std::string url;
        std::string username;
        std::string password;
        // As stored: a "$(" command is not run here (see deviceUuid()).
        std::string deviceUuid;
    };

    struct ThingsboardSettings
    {
        std::string url;
        std::string storage;
        std::string profile;
        int txDelayMaxSec = 0;
        int mqttReconnectDelayMaxSec = 0;
        int rebootAfterDisconnectSec = 0;
    };

    struct UpdateSettings
    {
        std::string storage;
        std::string staging;
        std::string ftpUrl;
        std::string ftpMode;
        int ftpIntervalSec = 0;
        int ftpTimeoutSec = 0;
        bool allowDowngrade = false;
        bool installOnDownload = false;
        bool rebootAfterUpdate = false;
        int downloadIntervalMin = 0;
        int downloadMaxRetries = 0;

        bool operator==(const UpdateSettings& other) const;
        std::string toString() const;
    };

    struct InspectorSettings
    {
        std::string storage;
        std::string staging;
        int statsUpdateIntervalSec = 0;
        int netstatUpdateIntervalSec = 0;
        int logUploadIntervalHours = 0;
        int ntpUpdateIntervalSec = 0;
        int logUploadSplitHours = 0;
        int logUploadLevel = 0;
        std::string logUploadUrl;
        std::string logFtpMode;

        bool operator==(const InspectorSettings& other) const;
        std::string toString() const;
    };

    // One clock source: a GPS URL, "ntp", "tb" or "thingsboard".
    struct _CS
    {
        int priority = -1;
        std::string source;

        // "gps", "ntp", "tb", or "" for no known kind.
        std::string type() const;
        bool valid() const;
    };

    struct ClockSettings
    {
        int syncSec = 0;
        // By priority, best first.
        std::map<int, _CS> sources;

        _CS findSource(const std::string& type) const;
        void addSource(int priority, const std::string& source);
        void removeSource(int priority);
        std::string toString() const;
    };

    Signal<MqttSettings> mqttChanged;
    Signal<DeviceSettings> deviceChanged;
    Signal<ThingsboardSettings> thingsboardChanged;
    Signal<UpdateSettings> updateChanged;
    Signal<InspectorSettings> inspectorChanged;
    Signal<ClockSettings> clockChanged;

    // Loads the file, or writes the defaults over a file that is missing,
    // empty, unreadable or not JSON. A file that is JSON but not a valid
    // configuration is reported and left as it is; the defaults stand in for
    // what it got wrong.
    explicit Config(const std::string& filename);
    ~Config() override;

    // Writes every built-in default; other keys stay.
    void defaults();

    MqttSettings mqtt() const;
    DeviceSettings device() const;
    ThingsboardSettings thingsboard() const;
    UpdateSettings update() const;
    InspectorSettings inspector() const;
    ClockSettings clock() const;

    // The device UUID, remembered once it is not empty. A setting of the
    // form "$(command)" is the trimmed output of the command; "NULL" or
    // "null" is no UUID.
    std::string deviceUuid();
    std::string loadDeviceUuid() const;

    // Each replaces its section when it differs, saves and signals. A change
    // is made only once the file holds it: one that would leave a
    // configuration that cannot be written (a text that begins with "{" but
    // is not JSON, keys that clash), or whose file could not be written, is
    // refused with an error line, changes nothing and signals nothing. True
    // when the section now reads as given.
    bool setUpdate(const UpdateSettings& settings);
    bool setInspector(const InspectorSettings& settings);
    bool setClock(const ClockSettings& settings);
    // Replaces every section the document names, saves once, then signals
    // each changed section in the order mqtt, device, thingsboard, update,
    // inspector, clock. A document that would leave a configuration that
    // cannot be written throws the JSON library's error and changes nothing;
    // one whose file could not be written throws std::runtime_error naming
    // why, and changes nothing either.
    // check, when given, sees every setting as stored now and as the request
    // would leave it (the keys as stored, which the file may spell in fewer
    // segments), before anything changes; it may amend what the request
    // would leave, which is then what is stored. What it throws refuses the
    // whole request, with nothing changed.
    using Check = std::function<void(const std::map<std::string, Variant>& before,
                                     std::map<std::string, Variant>& after)>;
    void setJson(const nlohmann::json& document, const Check& check = Check());

    // The mqtt section as a file holding settings would read: every spelling
    // of a key counts as it does once written and loaded again. For a check
    // of setJson.
    static MqttSettings mqttOf(const std::map<std::string, Variant>& settings);
    // One setting as such a file would read it back, with its type; invalid
    // when missing.
    static Variant settingOf(const std::map<std::string, Variant>& settings, const std::string& key);

    // The store's operations, under the lock.
    void set(const std::string& key, const Variant& value);
    Variant get(const std::string& key) const;
    void erase(const std::string& key);
    nlohmann::json toJson() const;
    bool save(const std::string& path, FileType type) const;
    bool load(const std::string& path, FileType type);
    void print() const;

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The file loaded and saved; relative to the working folder.
    const std::string filename;

protected:
    std::string printValue(const std::string& key, const Variant& value) const override;

private:
    // One step of a change: erase a key with everything below it, or write
    // one leaf.
    struct Op
    {
        std::string key;
        Variant value;
        bool erase;
    };
    typedef std::vector<Op> Ops;

    void loadFile();
    void writeDefaults();
    // get() that never throws: a key whose sub-tree does not compose reads
    // as missing.
    Variant read(const std::string& key) const;
    // What read() does, on a store made for a check.
    static Variant readBack(const SettingStore& file, const std::string& key);
    // A section record read under the lock, each field from its key.
    template <typename Table>
    auto readSection(const Table& table) const;
    // The settings as ops would leave them, checked to compose. False, with
    // error set, when they would not.
    bool candidateOf(const Ops& ops, Settings& candidate, std::string& error) const;
    // Checks that the settings would still compose after ops, then applies
    // them (the store emits `changed` per key). False, with error set and
    // nothing changed, when they would not.
    bool commit(const Ops& ops, std::string& error);
    // Applies ops without a check (the store emits `changed` per key).
    void apply(const Ops& ops);
    // Writes candidate to the file and, once it is there, makes it the
    // settings (the store emits `changed` per key that differs). False, with
    // why set and nothing changed, when the file could not be written: what
    // the configuration reports always matches its file.
    bool store(const Settings& candidate, std::string& why);
    // What a section setter does under the lock: nothing when unchanged()
    // says so; otherwise erase one key (when not empty) with everything below
    // it, write the entries, and save. changed tells whether it did; false,
    // after an error line naming what, when the change was refused or could
    // not be saved.
    bool change(const char* what, const std::function<bool()>& unchanged, const std::string& erase,
                const std::vector<std::pair<std::string, Variant>>& writes, bool& changed);
    bool saveFile() const;

    std::string m_deviceUuid;
    mutable std::recursive_mutex m_mutex;
};

} // namespace vorn

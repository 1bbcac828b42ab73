#pragma once

#include "Signal.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Device {

// The device profile: how the topics and JSON payloads of the on-device
// applications map to telemetry, client attributes, shared attributes and RPC
// methods, plus the provisioning key and secret and the data transmission
// policy. Read once from its file at construction; every applied change
// rewrites the file.
//
// Any thread may use it. One lock guards the fields; the rows are kept as an
// immutable list that a change replaces whole, so the mapping works on a
// snapshot taken under the lock and never sees half a replacement. No lock is
// held while `changed` is emitted.
class Profile
{
public:
    struct Entry
    {
        std::string kind;
        std::string key;
        std::string topic;
        std::string path;

        bool operator==(const Entry& other) const
        {
            return kind == other.kind && key == other.key && topic == other.topic && path == other.path;
        }
        bool operator!=(const Entry& other) const { return !(*this == other); }
    };

    Profile(const std::string& filePath, const std::string& deviceUuid);

    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    // Emitted on the thread that called fromJson, after the whole change is
    // written to the file and applied.
    Signal<> changed;

    // Members of the file that are missing or of the wrong type, and bad
    // rows, are logged and skipped; the rest of the file still loads.
    void load();
    // False (logged) when the file could not be written; the old file then
    // stays as it was. Without a file path there is nothing to write.
    bool save();

    nlohmann::json toJson() const;
    // The "data" member of toJson(), null when there are no rows.
    nlohmann::json data() const;
    // Applies the members of a partial profile that differ, once the file
    // holds them. A row whose first four elements are not all strings throws
    // the JSON library's type error, and a file that could not be written
    // throws std::runtime_error naming why; either leaves the profile as it
    // was: nothing applied, emitted or saved.
    Profile& fromJson(nlohmann::json json);
    void print() const;

    std::string name() const;
    std::string deviceSecret() const;
    std::string deviceKey() const;
    std::string updatePolicy() const;
    int32_t updateIntervalSec() const;

    // The mapping (ProfileMapping.cpp). Each works on one snapshot of the rows.
    // Throws std::length_error when the values would take more than a fixed
    // budget of work to fill in.
    std::string replaceVariables(const std::string& text, const nlohmann::json& values) const;
    std::vector<std::string> topics() const;
    std::vector<Entry> matchTopic(const std::string& topic) const;
    Entry matchAttrb(const std::string& name) const;
    Entry matchRpc(const std::string& method) const;
    // Throws the JSON library's type error when the path runs into a string,
    // number or boolean while segments remain.
    nlohmann::json dataValue(const nlohmann::json& payload, const std::string& path) const;
    nlohmann::json transform(const std::string& topic, const nlohmann::json& payload) const;
    nlohmann::json transform(const nlohmann::json& attributes) const;
    nlohmann::json transformRpc(const std::string& method, const std::string& rpcId,
                                const nlohmann::json& params) const;

private:
    using Entries = std::vector<Entry>;

    // The scalar members, copied in and out whole under the lock.
    struct Fields
    {
        std::string name;
        std::string deviceSecret;
        std::string deviceKey;
        std::string updatePolicy = "default";
        int32_t updateIntervalSec = 60;
    };

    // The text members by their key in the file and in a partial profile.
    using TextMember = std::pair<const char*, std::string Fields::*>;
    static const std::vector<TextMember>& textMembers();

    Fields fields() const;
    std::shared_ptr<const Entries> rows() const;
    // The first row, in row order, that the predicate accepts; the empty row
    // when there is none.
    template <class Predicate>
    Entry firstRow(Predicate accepts) const;
    // The rows as the "data" member holds them; null when there are none.
    static nlohmann::json rowsToJson(const Entries& rows);
    // The document of toJson() for the given fields and rows.
    static nlohmann::json documentOf(const Fields& fields, const Entries& rows);
    // Writes doc to the file whole. False, logged and with the reason in
    // why, when it could not be written; the old file then stays as it was.
    bool write(const nlohmann::json& doc, std::string& why) const;

    const std::string m_filePath;
    const std::string m_deviceUuid;

    mutable std::mutex m_mutex;
    Fields m_fields;
    std::shared_ptr<const Entries> m_entries;

    // Saves and changes run one at a time, so the last one to finish writes
    // the latest state.
    std::mutex m_saveMutex;
};

} // namespace Device

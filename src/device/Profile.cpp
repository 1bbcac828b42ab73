#include "Profile.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace Device {

using nlohmann::json;

namespace {

const char* const kRule = "[Profile] -------------------------------------------------------";

// The interval sizes a timer on the agent's side: a value that does not fit a
// non-negative 32-bit integer is refused instead of being converted, which
// for floating point would be undefined.
bool toInterval(const json& value, int32_t& out)
{
    const double max = std::numeric_limits<int32_t>::max();
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(max))
            return false;
    } else if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v < 0 || v > static_cast<int64_t>(max))
            return false;
    } else if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v) || v <= -1.0 || v >= max + 1.0)
            return false;
    } else if (!value.is_boolean()) {
        return false;
    }
    out = value.get<int32_t>();
    return true;
}

// Elements 0 to 3 become the row; a non-string among them throws the JSON
// library's type error.
Profile::Entry rowFrom(const json& row)
{
    Profile::Entry entry;
    entry.kind = row.at(0).get<std::string>();
    entry.key = row.at(1).get<std::string>();
    entry.topic = row.at(2).get<std::string>();
    entry.path = row.at(3).get<std::string>();
    return entry;
}

bool isRow(const json& element)
{
    return element.is_array() && element.size() >= 4;
}

} // namespace

Profile::Profile(const std::string& filePath, const std::string& deviceUuid)
    : m_filePath(filePath)
    , m_deviceUuid(deviceUuid)
    , m_entries(std::make_shared<const Entries>())
{
    load();
}

void Profile::load()
{
    std::ifstream in(m_filePath);
    if (!in.is_open()) {
        Log::error("[Profile] ERROR: Could not open file : %s", m_filePath.c_str());
        return;
    }

    json doc;
    try {
        doc = json::parse(in);
    } catch (const json::exception& e) {
        Log::error("[Profile] ERROR: Could not parse file : %s", m_filePath.c_str());
        Log::warning("[Profile] WARN: %s", e.what());
        return;
    }
    if (!doc.is_object()) {
        Log::error("[Profile] ERROR: Could not parse file : %s", m_filePath.c_str());
        Log::warning("[Profile] WARN: The document is not an object");
        return;
    }

    // Each member stands on its own: one of the wrong type keeps its initial
    // value and the others still load.
    std::vector<std::string> problems;
    std::string name, deviceKey, deviceSecret, updatePolicy;
    int32_t updateIntervalSec = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        name = m_name;
        deviceKey = m_deviceKey;
        deviceSecret = m_deviceSecret;
        updatePolicy = m_updatePolicy;
        updateIntervalSec = m_updateIntervalSec;
    }

    auto readString = [&](const char* key, std::string& target) {
        auto it = doc.find(key);
        if (it == doc.end())
            problems.push_back(String::format("\"%s\" is missing", key));
        else if (!it->is_string())
            problems.push_back(String::format("\"%s\" is not a string", key));
        else
            target = it->get<std::string>();
    };
    readString("name", name);
    readString("deviceKey", deviceKey);
    readString("deviceSecret", deviceSecret);
    readString("updatePolicy", updatePolicy);

    auto interval = doc.find("updateIntervalSec");
    if (interval == doc.end())
        problems.push_back("\"updateIntervalSec\" is missing");
    else if (!toInterval(*interval, updateIntervalSec))
        problems.push_back("\"updateIntervalSec\" is not a number from 0 to 2147483647");

    auto rows = std::make_shared<Entries>();
    auto data = doc.find("data");
    if (data != doc.end() && data->is_array()) {
        for (std::size_t i = 0; i < data->size(); ++i) {
            const json& element = (*data)[i];
            if (!isRow(element))
                continue;
            try {
                rows->push_back(rowFrom(element));
            } catch (const json::exception& e) {
                problems.push_back(String::format("row %zu skipped : %s", i, e.what()));
            }
        }
    } else if (data != doc.end() && !data->is_null()) {
        problems.push_back("\"data\" is not an array");
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_name = name;
        m_deviceKey = deviceKey;
        m_deviceSecret = deviceSecret;
        m_updatePolicy = updatePolicy;
        m_updateIntervalSec = updateIntervalSec;
        m_entries = rows;
    }

    if (!problems.empty()) {
        Log::error("[Profile] ERROR: Could not parse file : %s", m_filePath.c_str());
        for (const std::string& problem : problems)
            Log::warning("[Profile] WARN: %s", problem.c_str());
    }
}

bool Profile::save()
{
    Log::info("[Profile] Saving to file : %s", m_filePath.c_str());
    std::lock_guard<std::mutex> saveLock(m_saveMutex);
    const std::string text = toJson().dump(4, ' ', false, json::error_handler_t::replace) + "\n";
    if (!Utils::writeFileAtomic(m_filePath, text)) {
        const int error = errno;
        Log::error("[Profile] ERROR: Could not open file : %s", m_filePath.c_str());
        Log::error("[Profile] ERROR: %s", std::strerror(error));
        return false;
    }
    return true;
}

json Profile::rowsToJson(const Entries& rows)
{
    json data = json::array();
    for (const Entry& row : rows)
        data.push_back(json::array({row.kind, row.key, row.topic, row.path}));
    return data;
}

json Profile::toJsonLocked() const
{
    json doc = json::object();
    doc["name"] = m_name;
    doc["deviceKey"] = m_deviceKey;
    doc["deviceSecret"] = m_deviceSecret;
    doc["updatePolicy"] = m_updatePolicy;
    doc["updateIntervalSec"] = m_updateIntervalSec;
    if (!m_entries->empty())
        doc["data"] = rowsToJson(*m_entries);
    return doc;
}

json Profile::toJson() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return toJsonLocked();
}

json Profile::data() const
{
    std::shared_ptr<const Entries> current = rows();
    return current->empty() ? json() : rowsToJson(*current);
}

Profile& Profile::fromJson(json partial)
{
    if (partial.empty() || !partial.is_object())
        return *this;

    // New rows are built before anything is applied: a bad row throws here
    // and the profile stays exactly as it was.
    std::shared_ptr<const Entries> newRows;
    auto data = partial.find("data");
    if (data != partial.end() && data->is_array()) {
        auto rows = std::make_shared<Entries>();
        for (const json& element : *data)
            if (isRow(element))
                rows->push_back(rowFrom(element));
        newRows = rows;
    }

    bool hasInterval = false;
    int32_t interval = 0;
    auto intervalIt = partial.find("updateIntervalSec");
    if (intervalIt != partial.end() && intervalIt->is_number()) {
        hasInterval = toInterval(*intervalIt, interval);
        if (!hasInterval)
            Log::warning("[Profile] WARN: updateIntervalSec out of range, ignored : %s",
                         intervalIt->dump().c_str());
    }

    bool changedAny = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto applyString = [&](const char* key, std::string& target) {
            auto it = partial.find(key);
            if (it != partial.end() && it->is_string() && it->get_ref<const std::string&>() != target) {
                target = it->get<std::string>();
                changedAny = true;
            }
        };
        applyString("name", m_name);
        applyString("deviceSecret", m_deviceSecret);
        applyString("deviceKey", m_deviceKey);
        applyString("updatePolicy", m_updatePolicy);

        if (hasInterval && interval != m_updateIntervalSec) {
            m_updateIntervalSec = interval;
            changedAny = true;
        }

        // Compared with the rows as they are now: no rows is null, which
        // differs from an empty array.
        if (newRows) {
            const json current = m_entries->empty() ? json() : rowsToJson(*m_entries);
            if (*data != current) {
                m_entries = newRows;
                changedAny = true;
            }
        }
    }

    if (changedAny) {
        try {
            changed.emit();
        } catch (...) {
            save();
            throw;
        }
        save();
    }
    return *this;
}

void Profile::print() const
{
    const json doc = toJson();
    Log::info("%s", kRule);
    Log::info("[Profile]  DEVICE PROFILE");
    Log::info("%s", kRule);
    Log::info("[Profile]  Profile Name    : %s", doc["name"].get_ref<const std::string&>().c_str());
    Log::info("[Profile]  Device UUID     : %s", m_deviceUuid.c_str());
    Log::info("[Profile]  Device Secret   : %s", doc["deviceSecret"].get_ref<const std::string&>().c_str());
    Log::info("[Profile]  Device Key      : %s", doc["deviceKey"].get_ref<const std::string&>().c_str());
    Log::info("[Profile]  Update Policy   : %s", doc["updatePolicy"].get_ref<const std::string&>().c_str());
    Log::info("[Profile]  Update Interval : %d sec(s)", doc["updateIntervalSec"].get<int>());
    Log::info("%s", kRule);
}

std::string Profile::name() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_name;
}

std::string Profile::deviceSecret() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceSecret;
}

std::string Profile::deviceKey() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceKey;
}

std::string Profile::updatePolicy() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_updatePolicy;
}

int32_t Profile::updateIntervalSec() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_updateIntervalSec;
}

std::shared_ptr<const Profile::Entries> Profile::rows() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

} // namespace Device

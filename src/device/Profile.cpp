#include "Profile.h"

#include "Json.h"
#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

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

const std::vector<Profile::TextMember>& Profile::textMembers()
{
    static const std::vector<TextMember> members = {
        {"name", &Fields::name},
        {"deviceKey", &Fields::deviceKey},
        {"deviceSecret", &Fields::deviceSecret},
        {"updatePolicy", &Fields::updatePolicy},
    };
    return members;
}

void Profile::load()
{
    std::ifstream in(m_filePath);
    if (!in.is_open()) {
        Log::error("[Profile] ERROR: Could not open file : %s", m_filePath.c_str());
        return;
    }

    std::vector<std::string> problems;
    json doc;
    try {
        doc = Json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    } catch (const json::exception& e) {
        problems.push_back(e.what());
    }
    if (problems.empty() && !doc.is_object())
        problems.push_back("The document is not an object");

    if (problems.empty()) {
        // Each member stands on its own: one of the wrong type keeps its
        // initial value and the others still load.
        Fields loaded = fields();
        for (const TextMember& member : textMembers()) {
            auto it = doc.find(member.first);
            if (it == doc.end())
                problems.push_back(String::format("\"%s\" is missing", member.first));
            else if (!it->is_string())
                problems.push_back(String::format("\"%s\" is not a string", member.first));
            else
                loaded.*member.second = it->get<std::string>();
        }

        auto interval = doc.find("updateIntervalSec");
        if (interval == doc.end())
            problems.push_back("\"updateIntervalSec\" is missing");
        else if (!toInterval(*interval, loaded.updateIntervalSec))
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

        std::lock_guard<std::mutex> lock(m_mutex);
        m_fields = loaded;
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
    std::lock_guard<std::mutex> saveLock(m_saveMutex);
    std::string why;
    return write(toJson(), why);
}

bool Profile::write(const json& doc, std::string& why) const
{
    // Without a file the profile lives in memory alone, as configured: there
    // is nothing to lose at the next start that was ever kept.
    if (m_filePath.empty())
        return true;
    Log::info("[Profile] Saving to file : %s", m_filePath.c_str());
    const std::string text = doc.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
    if (!Utils::writeFileAtomic(m_filePath, text, true)) {
        why = std::strerror(errno);
        Log::error("[Profile] ERROR: Could not open file : %s", m_filePath.c_str());
        Log::error("[Profile] ERROR: %s", why.c_str());
        return false;
    }
    return true;
}

json Profile::rowsToJson(const Entries& rows)
{
    if (rows.empty())
        return json();
    json data = json::array();
    for (const Entry& row : rows)
        data.push_back(json::array({row.kind, row.key, row.topic, row.path}));
    return data;
}

json Profile::toJson() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return documentOf(m_fields, *m_entries);
}

json Profile::documentOf(const Fields& fields, const Entries& rows)
{
    json doc = json::object();
    for (const TextMember& member : textMembers())
        doc[member.first] = fields.*member.second;
    doc["updateIntervalSec"] = fields.updateIntervalSec;
    if (!rows.empty())
        doc["data"] = rowsToJson(rows);
    return doc;
}

json Profile::data() const
{
    return rowsToJson(*rows());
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

    {
        // One change at a time, worked out on a copy and made only once the
        // file holds it: a change that could not be saved would be gone at
        // the next start, so nothing may act on it now.
        std::lock_guard<std::mutex> saveLock(m_saveMutex);
        Fields next = fields();
        std::shared_ptr<const Entries> nextRows = rows();
        bool changedAny = false;
        for (const TextMember& member : textMembers()) {
            auto it = partial.find(member.first);
            std::string& target = next.*member.second;
            if (it != partial.end() && it->is_string() && it->get_ref<const std::string&>() != target) {
                target = it->get<std::string>();
                changedAny = true;
            }
        }

        if (hasInterval && interval != next.updateIntervalSec) {
            next.updateIntervalSec = interval;
            changedAny = true;
        }

        // Compared with the rows as they are now: no rows is null, which
        // differs from an empty array.
        if (newRows && *data != rowsToJson(*nextRows)) {
            nextRows = newRows;
            changedAny = true;
        }

        if (!changedAny)
            return *this;
        std::string why;
        if (!write(documentOf(next, *nextRows), why))
            throw std::runtime_error("Profile not saved : " + why);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fields = next;
        m_entries = nextRows;
    }
    changed.emit();
    return *this;
}

void Profile::print() const
{
    const Fields current = fields();
    Log::info("%s", kRule);
    Log::info("[Profile]  DEVICE PROFILE");
    Log::info("%s", kRule);
    Log::info("[Profile]  Profile Name    : %s", current.name.c_str());
    Log::info("[Profile]  Device UUID     : %s", m_deviceUuid.c_str());
    // The provisioning secret stays out of the log, which is uploaded.
    Log::info("[Profile]  Device Secret   : %s", current.deviceSecret.empty() ? "" : Log::Masked);
    Log::info("[Profile]  Device Key      : %s", current.deviceKey.c_str());
    Log::info("[Profile]  Update Policy   : %s", current.updatePolicy.c_str());
    Log::info("[Profile]  Update Interval : %d sec(s)", current.updateIntervalSec);
    Log::info("%s", kRule);
}

std::string Profile::name() const { return fields().name; }
std::string Profile::deviceSecret() const { return fields().deviceSecret; }
std::string Profile::deviceKey() const { return fields().deviceKey; }
std::string Profile::updatePolicy() const { return fields().updatePolicy; }
int32_t Profile::updateIntervalSec() const { return fields().updateIntervalSec; }

Profile::Fields Profile::fields() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fields;
}

std::shared_ptr<const Profile::Entries> Profile::rows() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

} // namespace Device

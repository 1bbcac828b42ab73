#include "Data.h"

#include "Json.h"
#include "Log.h"

namespace Device {

using nlohmann::json;

namespace {

// The members of value's objects, at every depth; an array is one value.
std::size_t membersOf(const json& value)
{
    if (!value.is_object())
        return 0;
    std::size_t count = value.size();
    for (const json& member : value)
        count += membersOf(member);
    return count;
}

} // namespace

Data::Data(std::size_t maxKeys, std::chrono::milliseconds warnEvery) : m_maxKeys(maxKeys), m_warnEvery(warnEvery) {}

Data::~Data() = default;

std::vector<std::string> Data::keys() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> result;
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it)
            result.push_back(it.key());
    } else if (values.is_array()) {
        for (std::size_t i = 0; i < values.size(); ++i)
            result.push_back(std::to_string(i));
    } else if (!values.is_null()) {
        result.emplace_back();
    }
    return result;
}

bool Data::contains(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return values.is_object() && values.find(key) != values.end();
}

json Data::get() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return values;
}

// A JSON merge patch applied in place, visiting only the patch's members:
// copying or diffing the whole document at each message would make every
// message cost as much as all the keys ever seen.
bool Data::apply(json& target, const json& patch, json& applied, std::size_t& dropped)
{
    if (!patch.is_object()) {
        applied = patch;
        if (target == patch)
            return false;
        m_keys -= membersOf(target);
        target = patch;
        return true;
    }
    bool changed = false;
    if (!target.is_object()) {
        target = json::object();
        changed = true;
    }
    applied = json::object();
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        const auto found = target.find(it.key());
        if (it.value().is_null()) {
            applied[it.key()] = nullptr;
            if (found != target.end()) {
                m_keys -= 1 + membersOf(*found);
                target.erase(found);
                changed = true;
            }
        } else if (found != target.end()) {
            json& part = applied[it.key()];
            if (apply(*found, it.value(), part, dropped))
                changed = true;
            else if (part.is_object() && part.empty() && !it.value().empty())
                // All of it left out: no empty object goes on in its place.
                applied.erase(it.key());
        } else {
            // What a merge patch makes of a new key: its value without the
            // null members, which remove nothing here.
            json fresh;
            fresh.merge_patch(it.value());
            const std::size_t added = 1 + membersOf(fresh);
            if (m_keys + added > m_maxKeys) {
                ++dropped;
                continue;
            }
            target[it.key()] = std::move(fresh);
            m_keys += added;
            applied[it.key()] = it.value();
            changed = true;
        }
    }
    return changed;
}

void Data::set(const json& update)
{
    if (Log::enabled(Log::Debug))
        Log::debug("[Data] New values : %s", Json::forLog(update).c_str());

    json applied;
    std::size_t dropped = 0;
    bool modified = false;
    std::size_t warnOf = 0;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        modified = apply(values, update, applied, dropped);
        if (dropped > 0) {
            m_droppedSinceWarning += dropped;
            const auto now = std::chrono::steady_clock::now();
            if (!m_warnedAt || now - *m_warnedAt >= m_warnEvery) {
                first = !m_warnedAt;
                warnOf = m_droppedSinceWarning;
                m_droppedSinceWarning = 0;
                m_warnedAt = now;
            }
        }
    }
    if (warnOf > 0)
        Log::warning("[Data] WARN: Device data keeps at most %zu keys : %zu new key(s) dropped%s", m_maxKeys, warnOf,
                     first ? "" : " since the last warning");
    if (!modified)
        return;
    // Outside the lock: the slots read the store again.
    changed.emit(dropped > 0 ? applied : update);
}

} // namespace Device

#include "Data.h"

#include "Json.h"
#include "Log.h"

namespace Device {

using nlohmann::json;

Data::Data() = default;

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

void Data::set(const json& update)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        json merged = values;
        merged.merge_patch(update);
        const json delta = json::diff(values, merged);

        if (Log::enabled(Log::Debug)) {
            Log::debug("[Data] Cur values : %s", Json::forLog(values).c_str());
            Log::debug("[Data] New values : %s", Json::forLog(update).c_str());
            Log::debug("[Data] Delta      : %s", Json::forLog(delta).c_str());
        }

        if (delta.empty())
            return;
        // The patch of the difference gives the merged document itself.
        values = std::move(merged);
    }
    // Outside the lock: the slots read the store again.
    changed.emit(update);
}

} // namespace Device

#include "inspector/NtpConfig.h"

namespace Inspector {

nlohmann::json NtpConfig::toJson() const
{
    nlohmann::json json = config.toJson();
    json["enabled"] = enabled;
    return json;
}

void NtpConfig::fromJson(const nlohmann::json& json)
{
    if (!json.is_object())
        return;
    // Worked on a copy: a request that fails half-way must not leave a mix of
    // old and new settings behind.
    NtpConfig next = *this;
    auto it = json.find("enabled");
    if (it != json.end())
        next.enabled = it->get<bool>();
    next.config.fromJson(json);
    *this = next;
}

NtpConfig NtpConfig::fromJson(const nlohmann::json& json, const NtpConfig& current)
{
    NtpConfig request = current;
    request.fromJson(json);
    return request;
}

bool operator==(const NtpConfig& a, const NtpConfig& b)
{
    return a.enabled == b.enabled && a.config == b.config;
}

bool operator!=(const NtpConfig& a, const NtpConfig& b)
{
    return !(a == b);
}

} // namespace Inspector

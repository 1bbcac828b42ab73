#include "inspector/NtpStatus.h"

namespace Inspector {

nlohmann::json NtpStatus::toJson() const
{
    return nlohmann::json{{"enabled", enabled}, {"synced", synced}, {"details", details.toJson()}};
}

std::string NtpStatus::toString() const
{
    if (!enabled)
        return "NTP Disabled";
    if (!synced)
        return "NTP Enabled. Lost Sync.";
    if (details.packetCount == "0")
        return "Sync'ing : " + details.server;
    return "NTP Synced : " + details.server;
}

} // namespace Inspector

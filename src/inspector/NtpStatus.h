#pragma once

#include "inspector/NTP.h"

#include <nlohmann/json.hpp>
#include <string>

namespace Inspector {

// Whether network time is on and in step, with the details of the last
// exchange with the time server.
struct NtpStatus
{
    bool enabled = false;
    bool synced = false;
    NTP::SyncInfo details;

    // {"enabled", "synced", "details"}
    nlohmann::json toJson() const;
    // One line for people: "NTP Disabled", "NTP Enabled. Lost Sync.",
    // "Sync'ing : <server>" before the first answer, else "NTP Synced : <server>".
    std::string toString() const;
};

} // namespace Inspector

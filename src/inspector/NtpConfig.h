#pragma once

#include "inspector/NTP.h"

#include <nlohmann/json.hpp>

namespace Inspector {

// Whether network time is on, with the server settings: what the system has,
// or what a request asks for.
struct NtpConfig
{
    bool enabled = false;
    NTP::Config config;

    // The settings' object with "enabled" beside its keys.
    nlohmann::json toJson() const;
    // Applies the keys that are present; absent keys keep their values. A key
    // of the wrong type throws the JSON library's type_error and changes
    // nothing at all. A value that is not an object changes nothing.
    void fromJson(const nlohmann::json& json);
    // A request built on the current configuration, so that what the payload
    // leaves out (network time on or off included) stays as it is.
    static NtpConfig fromJson(const nlohmann::json& json, const NtpConfig& current);
};

bool operator==(const NtpConfig& a, const NtpConfig& b);
bool operator!=(const NtpConfig& a, const NtpConfig& b);

} // namespace Inspector

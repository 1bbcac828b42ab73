#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Reads and changes the network time of the device, which systemd-timesyncd
// keeps: through timedatectl, systemctl and the service's configuration file
// (SystemPaths::TimesyncdConf).
//
// Every operation blocks its caller while its commands run. They may be called
// from any thread: one lock inside serialises them, since the last error and
// the count of hardware-clock repairs are shared by the whole process.
namespace Inspector {
namespace NTP {

// The server settings of timesyncd.conf.
struct Config
{
    std::string server;                   // NTP
    std::vector<std::string> fallback;    // FallbackNTP, in file order
    int rootDistanceMaxSec = 5;           // RootDistanceMaxSec
    int pollIntervalMinSec = 32;          // PollIntervalMinSec
    int pollIntervalMaxSec = 2048;        // PollIntervalMaxSec

    // {"server", "fallback", "rootDistanceMaxSec", "pollIntervalMinSec",
    // "pollIntervalMaxSec"}.
    nlohmann::json toJson() const;
    // Sets the fields whose keys are present, in that order. A key of the
    // wrong type throws the JSON library's type_error; the fields before it
    // keep their new values. A value that is not an object changes nothing.
    void fromJson(const nlohmann::json& json);
};

bool operator==(const Config& a, const Config& b);
bool operator!=(const Config& a, const Config& b);

// Details of the last exchange with the time server, as
// "timedatectl timesync-status" prints them. An empty server: no details.
struct SyncInfo
{
    std::string server;
    std::string pollInterval;
    std::string version;
    std::string stratum;
    std::string reference;
    std::string precision;
    std::string distance;
    std::string offset;
    std::string delay;
    std::string jitter;
    std::string packetCount;
    std::string frequency;

    // An object of the twelve texts, or null when there are no details.
    nlohmann::json toJson() const;
    // A framed block for the log, or "null" when there are no details.
    std::string toString() const;
};

// Network time is switched on. Neither query repairs: when the hardware
// clock cannot be read they answer false and leave the repair due.
bool isEnabled();
// The same, or nothing when the status could not be read (a hung or failing
// timedatectl, an unreadable hardware clock): not knowing is not "off".
std::optional<bool> enabledState();
// The system clock is synchronised.
bool isSynced();
// A query found the hardware clock unreadable and no repair ran since.
bool repairDue();
// Runs the due repair (hwclock -w, set-ntp true, a restart of the service:
// up to a minute), a few times per process at most; false, with the reason
// in lastError(), when it fails, is used up or was not due.
bool repairHardwareClock();
// The details of the last synchronisation, or an empty record when
// timedatectl is too old or cannot tell.
SyncInfo syncInfo();
// Switch network time on or off; false with the reason in lastError().
// enable repairs an unreadable hardware clock first.
bool enable();
bool disable();
// The settings in timesyncd.conf; the defaults for a missing file or key.
Config config();
// Writes the settings into timesyncd.conf and restarts the service; false
// with the reason in lastError(). Server names must be plain host names or
// addresses; anything else is refused before any command runs.
bool setConfig(const Config& config);
// The text of the last failure.
std::string lastError();

} // namespace NTP
} // namespace Inspector

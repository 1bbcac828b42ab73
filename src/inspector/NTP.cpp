#include "NTP.h"

#include "Log.h"
#include "Shell.h"
#include "String.h"
#include "SystemPaths.h"
#include "Utils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace Inspector {
namespace NTP {

namespace {

// The last error and the repair count belong to the whole process, and an
// inspector and the one replacing it may call in at the same time. The lock
// guards them only while they are read or written, never across a command:
// a hung timedated must hold no other caller.
std::mutex g_mutex;
std::string NTP_lastError;
int NTP_hwClockSyncAttempts = 0;
// A query found the RTC unreadable and the repair has not run since.
bool NTP_repairDue = false;

void setLastError(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    NTP_lastError = text;
}

// A clock whose RTC cannot be read makes timedated fail every query; writing
// the RTC from the system time usually mends it, but a broken RTC never
// mends, so the repair is tried a few times per process and no more.
constexpr int MaxHwClockSyncAttempts = 5;

// Command lines beyond this are refused rather than cut: a cut sed edit or
// path would run a different command than the one meant.
constexpr std::size_t MaxCommandLength = 511;

// Time limits of the commands. The queries run on the inspector's thread, so
// a hung timedated holds its requests for no longer than this; writing the
// clock chip waits for its next second.
constexpr int QueryLimitMs = 5000;
constexpr int HwClockLimitMs = 10000;
// set-ntp and a restart wait for systemd to stop and start the service.
constexpr int ServiceLimitMs = 30000;

const char* const StatusCommand = "timedatectl status 2>&1";
const char* const FailedToQuery = "Failed to query server";

struct SyncField
{
    const char* label;          // as timedatectl timesync-status prints it
    const char* key;            // JSON key
    const char* title;          // line label of toString
    std::string SyncInfo::*field;
};

const SyncField g_syncFields[] = {
    {"Server", "server", " Server        : ", &SyncInfo::server},
    {"Poll interval", "pollInterval", " Poll Interval : ", &SyncInfo::pollInterval},
    {"Version", "version", " Version       : ", &SyncInfo::version},
    {"Stratum", "stratum", " Stratum       : ", &SyncInfo::stratum},
    {"Reference", "reference", " Reference     : ", &SyncInfo::reference},
    {"Precision", "precision", " Precision     : ", &SyncInfo::precision},
    {"Root distance", "distance", " Distance      : ", &SyncInfo::distance},
    {"Offset", "offset", " Offset        : ", &SyncInfo::offset},
    {"Delay", "delay", " Delay         : ", &SyncInfo::delay},
    {"Jitter", "jitter", " Jitter        : ", &SyncInfo::jitter},
    {"Packet count", "packetCount", " PacketCount   : ", &SyncInfo::packetCount},
    {"Frequency", "frequency", " Frequency     : ", &SyncInfo::frequency},
};

// Runs the command line through the shell with standard error joined to
// standard output; returns the wait status, -1 when it did not run or did
// not end within limitMs. An over-long line does not run.
int runCommand(const std::string& command, std::string& output, int limitMs)
{
    if (command.size() > MaxCommandLength) {
        output = String::format("Command too long (%zu characters, at most %zu), not run",
                                command.size(), MaxCommandLength);
        Log::error("[System] ERROR: %s: %s", output.c_str(), Log::cut(command, 256).c_str());
        return -1;
    }
    Log::debug("[System] Command : %s", command.c_str());
    int status = Shell::execute(command, output, limitMs);
    String::removeTrailingNewLineChar(output);
    if (Log::enabled(Log::Debug))
        Log::debug("[System] Result  : (%d) %s", status, Log::cut(output).c_str());
    return status;
}

// The command's output when it said anything, otherwise how it ended.
std::string failureText(const std::string& command, int status, const std::string& output)
{
    if (!output.empty())
        return output;
    if (status != -1 && WIFEXITED(status))
        return String::format("%s: exit status %d", command.c_str(), WEXITSTATUS(status));
    return String::format("%s: failed (status %d)", command.c_str(), status);
}

// Runs a command that must succeed; throws its output when it does not.
void systemCmd(const std::string& command, int limitMs = QueryLimitMs)
{
    std::string output;
    int status = runCommand(command, output, limitMs);
    if (status != 0)
        throw std::runtime_error(failureText(command, status, output));
}

// Runs a query whose output is read even when it fails; false, with the
// reason kept, when it did not run or did not end in time.
bool query(const char* command, std::string& output)
{
    if (runCommand(command, output, QueryLimitMs) != -1)
        return true;
    setLastError(output);
    Log::error("[NTP] ERROR: %s: %s", command, Log::cut(output).c_str());
    return false;
}

std::string extract(const std::vector<std::string>& lines, const std::string& key)
{
    for (const std::string& raw : lines) {
        std::string line = String::trim(raw);
        std::string::size_type colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        if (line.compare(0, colon, key) == 0 && colon == key.size())
            return String::trim(line.substr(colon + 1));
    }
    return std::string();
}

// Writes the RTC from the system time and restarts network time, a limited
// number of times per process; false, with the reason kept, when an attempt
// fails or none are left.
bool repairRtc()
{
    int attempt = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (NTP_hwClockSyncAttempts >= MaxHwClockSyncAttempts) {
            NTP_lastError = "Unable to read the hardware clock (max attempts reached)";
            return false;
        }
        attempt = ++NTP_hwClockSyncAttempts;
    }
    Log::error("[NTP] ERROR: Unable to read the hardware clock");
    Log::warning("[NTP] WARN: Setting hardware clock to current system time (attempt %d of %d)", attempt,
                 MaxHwClockSyncAttempts);
    try {
        systemCmd("hwclock -w", HwClockLimitMs);
        systemCmd("timedatectl set-ntp true", ServiceLimitMs);
        systemCmd("systemctl restart systemd-timesyncd", ServiceLimitMs);
    } catch (const std::exception& e) {
        const std::string error = std::string("Unable to write the hardware clock: ") + e.what();
        setLastError(error);
        Log::error("[NTP] ERROR: %s", Log::cut(error).c_str());
        return false;
    }
    return true;
}

// Looks at "timedatectl status" output for the sign of an unreadable RTC.
// A query only notes that a repair is due: the repair runs commands for up
// to a minute, which the callers of a query must not wait for. A change
// (repair true) repairs at once. True lets the caller go on parsing.
bool checkResult(const std::string& output, bool repair)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (output.find(FailedToQuery) == std::string::npos) {
            NTP_lastError.clear();
            NTP_repairDue = false;
            return true;
        }
        if (!repair) {
            NTP_repairDue = NTP_hwClockSyncAttempts < MaxHwClockSyncAttempts;
            NTP_lastError = NTP_repairDue ? "Unable to read the hardware clock"
                                          : "Unable to read the hardware clock (max attempts reached)";
            return false;
        }
        NTP_repairDue = false;
    }
    return repairRtc();
}

// The first of the keys that "timedatectl status" shows, read as a switch;
// nothing when the status could not be read. Releases of systemd name the
// same line differently.
std::optional<bool> statusFlag(std::initializer_list<const char*> keys)
{
    std::string output;
    if (!query(StatusCommand, output) || !checkResult(output, false))
        return std::nullopt;
    std::vector<std::string> lines = String::split(output, "\n");
    if (lines.size() < 6)
        return std::nullopt;
    std::string value;
    for (const char* key : keys) {
        value = extract(lines, key);
        if (!value.empty())
            break;
    }
    if (value.empty())
        return std::nullopt;
    if (value == "active")
        return true;
    if (value == "inactive")
        return false;
    return String::toBool(value);
}

// timedatectl reports its failures on standard error, often with nothing on
// standard output: only the exit status tells success.
bool setNtp(bool on)
{
    const std::string command = on ? "timedatectl set-ntp true" : "timedatectl set-ntp false";
    std::string output;
    int status = runCommand(command, output, ServiceLimitMs);
    if (status == 0) {
        setLastError(std::string());
        return true;
    }
    const std::string error = failureText(command, status, output);
    setLastError(error);
    Log::error("[NTP] ERROR: %s", Log::cut(error).c_str());
    return false;
}

// Server names travel from the server and the management broker into a sed
// expression run by the shell as root: only what a host name or an address
// (IPv6 with brackets and zone) can hold gets through.
bool validHost(const std::string& name)
{
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && (c == '\0' || std::strchr(".-:_[]%", c) == nullptr))
            return false;
    }
    return true;
}

// A private copy of the configuration to edit: made by mkstemp, so no other
// user of a shared scratch folder can name or plant it, and removed whatever
// happens.
class ScratchFile
{
public:
    explicit ScratchFile(const std::string& folder)
    {
        std::string pattern = Utils::combinePath(folder, "timesyncd.conf.XXXXXX");
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        int fd = ::mkstemp(buffer.data());
        if (fd < 0) {
            m_error = String::format("Unable to create a scratch file in %s: %s", folder.c_str(),
                                     std::strerror(errno));
            return;
        }
        ::close(fd);
        m_path = buffer.data();
    }
    ~ScratchFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return m_path; }
    const std::string& error() const { return m_error; }

private:
    std::string m_path;
    std::string m_error;
};

// Sets every line "KEY=..." or "#KEY=..." of the file to "KEY=value".
void replaceKey(const std::string& file, const char* key, const std::string& value)
{
    std::string expression = String::format("s/^#?%s=.*/%s=%s/", key, key, value.c_str());
    systemCmd(String::format("sed -i -E %s %s", Utils::shellQuote(expression).c_str(),
                             Utils::shellQuote(file).c_str()));
}

// Writes the edited copy over the configuration in one step, so a power cut
// leaves either the old or the new settings, never half a file.
void installFile(const std::string& from, const std::string& to)
{
    std::vector<unsigned char> bytes = Utils::readFile(from);
    if (!Utils::writeFileAtomic(to, std::string(bytes.begin(), bytes.end())))
        throw std::runtime_error(
            String::format("Unable to write %s: %s", to.c_str(), std::strerror(errno)));
}

// A JSON number as a 32-bit setting: the fraction cut toward zero, values
// outside the range held at its ends. Other types throw the library's
// type_error as get<int> does.
int readInt(const nlohmann::json& value)
{
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isnan(d))
            return 0;
        if (d >= static_cast<double>(INT_MAX))
            return INT_MAX;
        if (d <= static_cast<double>(INT_MIN))
            return INT_MIN;
        return static_cast<int>(d);
    }
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
    }
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (i > INT_MAX)
            return INT_MAX;
        if (i < INT_MIN)
            return INT_MIN;
        return static_cast<int>(i);
    }
    return value.get<int>();
}

} // namespace

nlohmann::json Config::toJson() const
{
    return nlohmann::json{
        {"server", server},
        {"fallback", fallback},
        {"rootDistanceMaxSec", rootDistanceMaxSec},
        {"pollIntervalMinSec", pollIntervalMinSec},
        {"pollIntervalMaxSec", pollIntervalMaxSec},
    };
}

void Config::fromJson(const nlohmann::json& json)
{
    if (!json.is_object())
        return;
    auto it = json.find("server");
    if (it != json.end())
        server = it->get<std::string>();
    it = json.find("fallback");
    if (it != json.end())
        fallback = it->get<std::vector<std::string>>();
    const std::pair<const char*, int Config::*> integers[] = {
        {"rootDistanceMaxSec", &Config::rootDistanceMaxSec},
        {"pollIntervalMinSec", &Config::pollIntervalMinSec},
        {"pollIntervalMaxSec", &Config::pollIntervalMaxSec},
    };
    for (const auto& entry : integers) {
        it = json.find(entry.first);
        if (it != json.end())
            this->*entry.second = readInt(*it);
    }
}

bool operator==(const Config& a, const Config& b)
{
    return a.server == b.server && a.fallback == b.fallback
           && a.rootDistanceMaxSec == b.rootDistanceMaxSec
           && a.pollIntervalMinSec == b.pollIntervalMinSec
           && a.pollIntervalMaxSec == b.pollIntervalMaxSec;
}

bool operator!=(const Config& a, const Config& b)
{
    return !(a == b);
}

nlohmann::json SyncInfo::toJson() const
{
    if (server.empty())
        return nullptr;
    nlohmann::json json = nlohmann::json::object();
    for (const SyncField& f : g_syncFields)
        json[f.key] = this->*f.field;
    return json;
}

std::string SyncInfo::toString() const
{
    if (server.empty())
        return "null";
    const std::string dashes(33, '-');
    std::string text = "\n" + dashes + "\n NTP Sync Status\n" + dashes + "\n";
    for (const SyncField& f : g_syncFields)
        text += f.title + this->*f.field + "\n";
    return text + dashes;
}

bool isEnabled()
{
    return enabledState().value_or(false);
}

std::optional<bool> enabledState()
{
    return statusFlag({"Network time on", "systemd-timesyncd.service active", "NTP service"});
}

bool isSynced()
{
    return statusFlag({"NTP synchronized", "System clock synchronized"}).value_or(false);
}

bool repairDue()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return NTP_repairDue;
}

bool repairHardwareClock()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!NTP_repairDue)
            return false;
        NTP_repairDue = false;
    }
    return repairRtc();
}

SyncInfo syncInfo()
{
    SyncInfo info;
    // timesync-status came with systemd 239; older releases do not know it.
    std::string version;
    if (!query("timedatectl --version", version))
        return info;
    std::string::size_type pos = version.find("systemd ");
    if (pos == std::string::npos)
        return info;
    if (String::toInteger(version.substr(pos + 8, 3)) <= 238)
        return info;
    std::string output;
    if (!query("timedatectl timesync-status 2>&1", output))
        return info;
    if (output.find("Unknown operation") != std::string::npos
        || output.find(FailedToQuery) != std::string::npos)
        return info;
    std::vector<std::string> lines = String::split(output, "\n");
    for (const SyncField& f : g_syncFields)
        info.*f.field = extract(lines, f.label);
    return info;
}

bool enable()
{
    std::string output;
    if (!query(StatusCommand, output) || !checkResult(output, true))
        return false;
    return setNtp(true);
}

bool disable()
{
    return setNtp(false);
}

Config config()
{
    Config result;
    std::vector<unsigned char> bytes = Utils::readFile(SystemPaths::get(SystemPaths::TimesyncdConf));
    for (const std::string& raw : String::split(std::string(bytes.begin(), bytes.end()), "\n")) {
        std::string line = String::trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> parts = String::split(line, "=");
        if (parts.size() < 2)
            continue;
        const std::string& key = parts[0];
        const std::string& value = parts[1];
        if (key == "NTP") {
            result.server = value;
        } else if (key == "FallbackNTP") {
            for (const std::string& name : String::split(value, " "))
                result.fallback.push_back(name);
        } else if (key == "RootDistanceMaxSec") {
            result.rootDistanceMaxSec = static_cast<int>(String::toInteger(value, 0));
        } else if (key == "PollIntervalMinSec") {
            result.pollIntervalMinSec = static_cast<int>(String::toInteger(value, 0));
        } else if (key == "PollIntervalMaxSec") {
            result.pollIntervalMaxSec = static_cast<int>(String::toInteger(value, 0));
        }
    }
    return result;
}

bool setConfig(const Config& config)
{
    std::vector<std::string> names(1, config.server);
    names.insert(names.end(), config.fallback.begin(), config.fallback.end());
    for (const std::string& name : names) {
        if (!validHost(name)) {
            const std::string error = "Invalid NTP server name: " + Log::cut(name, 256);
            setLastError(error);
            Log::error("[NTP] ERROR: %s", error.c_str());
            return false;
        }
    }

    const std::string conf = SystemPaths::get(SystemPaths::TimesyncdConf);
    ScratchFile scratch(SystemPaths::get(SystemPaths::Scratch));
    if (scratch.path().empty()) {
        setLastError(scratch.error());
        Log::error("[NTP] ERROR: %s", scratch.error().c_str());
        return false;
    }
    try {
        // The edits work on a copy, so a failing one leaves the real file alone.
        systemCmd(String::format("cp -f %s %s", Utils::shellQuote(conf).c_str(),
                                 Utils::shellQuote(scratch.path()).c_str()));
        replaceKey(scratch.path(), "NTP", config.server);
        replaceKey(scratch.path(), "FallbackNTP", String::join(config.fallback, " "));
        replaceKey(scratch.path(), "RootDistanceMaxSec", std::to_string(config.rootDistanceMaxSec));
        replaceKey(scratch.path(), "PollIntervalMinSec", std::to_string(config.pollIntervalMinSec));
        replaceKey(scratch.path(), "PollIntervalMaxSec", std::to_string(config.pollIntervalMaxSec));
        // The atomic write flushes the file and its folder itself, so no
        // system-wide sync is needed after it.
        installFile(scratch.path(), conf);
        systemCmd("systemctl restart systemd-timesyncd", ServiceLimitMs);
    } catch (const std::exception& e) {
        setLastError(e.what());
        Log::error("[NTP] ERROR: %s", Log::cut(e.what()).c_str());
        return false;
    }
    return true;
}

std::string lastError()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return NTP_lastError;
}

} // namespace NTP
} // namespace Inspector

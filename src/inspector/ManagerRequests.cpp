// The requests posted to the inspector: NTP on, NTP settings, log upload,
// and the state file that lets an upload continue where the last one ended.

#include "inspector/Manager.h"

#include "String.h"
#include "Time.h"
#include "Url.h"
#include "Utils.h"
#include "inspector/FtpLogs.h"
#include "inspector/Journald.h"
#include "inspector/NTP.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace Inspector {

namespace {

// A parameter counts when params is an object holding the key with a value
// other than null.
const nlohmann::json* param(const nlohmann::json& params, const char* key)
{
    if (!params.is_object())
        return nullptr;
    auto it = params.find(key);
    if (it == params.end() || it->is_null())
        return nullptr;
    return &*it;
}

// The library would truncate a fraction and wrap a huge number into an int.
int intParam(const nlohmann::json& value, const char* key)
{
    if (!value.is_number_integer())
        throw std::invalid_argument(String::format("'%s' must be an integer", key));
    const bool fits = value.is_number_unsigned() ? value.get<uint64_t>() <= INT_MAX
                                                 : value.get<int64_t>() >= INT_MIN && value.get<int64_t>() <= INT_MAX;
    if (!fits)
        throw std::invalid_argument(String::format("'%s' is out of range", key));
    return value.get<int>();
}

DateTime timeParam(const nlohmann::json& value, const char* key)
{
    const std::string text = value.get<std::string>();
    std::optional<DateTime> time = Manager::parseTime(text);
    if (!time)
        throw std::invalid_argument(String::format("'%s' is not a time \"%s\": '%s'", key, Manager::TimeFormat,
                                                   Log::cut(text, 64).c_str()));
    return *time;
}

// The number of slices splitRangeBy gives, worked out without making them.
int64_t sliceCount(const DateTime& since, const DateTime& until, const Time& step)
{
    const int64_t stepSeconds = int64_t(step.hour()) * 3600 + step.minute() * 60 + step.second();
    const double range = DateTime::diff(until, since);
    if (stepSeconds == 0 || range <= 0)
        return 1;
    return static_cast<int64_t>(std::ceil(range / static_cast<double>(stepSeconds)));
}

} // namespace

std::optional<DateTime> Manager::parseTime(const std::string& text)
{
    const std::string trimmed = String::trim(text);
    const DateTime time = DateTime::fromString(trimmed, TimeFormat);
    // What does not print back as it was read was not a time, or not a whole
    // one (a month 13 rolls over, trailing text is ignored by the parser).
    if (trimmed.empty() || time.toString(TimeFormat) != trimmed)
        return std::nullopt;
    return time;
}

template <class P>
bool Manager::queue(const P& request, std::string& refusal)
{
    if (sendMsg(request))
        return true;
    refusal = isRunning() ? String::format("Inspector queue is full (%d requests waiting): request refused",
                                           QueueCapacity)
                          : std::string("Inspector is not running: request refused");
    return false;
}

bool Manager::post(const NtpSync& request, std::string& refusal)
{
    return queue(request, refusal);
}

bool Manager::post(const NtpConfig& request, std::string& refusal)
{
    return queue(request, refusal);
}

bool Manager::post(const NtpChange& request, std::string& refusal)
{
    return queue(request, refusal);
}

bool Manager::post(const UploadLogs& request, std::string& refusal)
{
    // A refusal is its requester's answer alone: those who follow uploads
    // would read a failed completion as the end of the one that is running.
    // The uploads leave the inspector's queue at once for the upload thread:
    // without a bound of their own a burst would pile up there.
    if (*m_uploadsQueued >= UploadQueueCapacity) {
        refusal = String::format("Log upload queue is full (%d uploads waiting): request refused",
                                 UploadQueueCapacity);
        return false;
    }
    return queue(counted(request), refusal);
}

UploadLogs Manager::counted(UploadLogs request) const
{
    if (!request.ticket) {
        const std::shared_ptr<std::atomic<int>> count = m_uploadsQueued;
        ++*count;
        // Not empty (a ticket that holds no pointer reads as none).
        request.ticket = std::shared_ptr<const void>(count.get(), [count](const void*) { --*count; });
    }
    return request;
}

void Manager::onMessage(const NtpSync& request)
{
    log(Log::Info, "Received NTP sync request (rpcId=%s).", Log::cut(request.rpcId, 256).c_str());
    bool ok = false;
    std::string error;
    try {
        ok = NTP::isEnabled();
        if (!ok) {
            log(Log::Info, "Enabling NTP synchronization");
            ok = NTP::enable();
        }
        error = NTP::lastError();
    } catch (const std::exception& e) {
        ok = false;
        error = e.what();
        log(Log::Error, "ERROR: NTP sync failed : %s", error.c_str());
    }
    // The answer carries the state after this request, so the refresh comes
    // first.
    guarded("NTP status update", [this] { updateNtpStatus(true); });
    ntpSyncComplete.emit(ok, error, request.rpcId);
}

// Only this thread changes the NTP state, and nobody waits for it: the
// readers answer from the stored state meanwhile.
void Manager::setNtpEnabled(bool on, bool& ok)
{
    if (on) {
        log(Log::Info, "Enabling NTP synhronization");
        ok = NTP::enable();
    } else {
        log(Log::Info, "Disabling NTP synhronization");
        ok = NTP::disable();
    }
}

NtpChange NtpChange::fromJson(const nlohmann::json& json, const NtpConfig& base)
{
    const nlohmann::json checked = NtpConfig::fromJson(json, base).toJson();
    // Only the keys the settings know, with the values as they were read:
    // the change holds nothing else of the request.
    nlohmann::json keys = nlohmann::json::object();
    if (json.is_object())
        for (const auto& member : checked.items())
            if (json.contains(member.key()))
                keys[member.key()] = member.value();
    return NtpChange{[keys](NtpConfig& settings) { settings.fromJson(keys); }, nullptr};
}

void Manager::onMessage(const NtpConfig& request)
{
    onMessage(NtpChange{[request](NtpConfig& settings) { settings = request; }, nullptr});
}

void Manager::onMessage(const NtpChange& change)
{
    std::string error;
    bool ok = false;
    try {
        ok = applyNtpChange(change, error);
    } catch (const std::exception& e) {
        error = e.what();
        log(Log::Error, "ERROR: NTP change failed : %s", Log::cut(error).c_str());
    }
    if (change.done)
        guarded("NTP change outcome", [&] { change.done(ok, error); });
}

bool Manager::applyNtpChange(const NtpChange& change, std::string& error)
{
    // A due repair first: while the hardware clock cannot be read, the
    // switch cannot be read either, and the change would be merged onto a
    // state that is not the system's.
    NTP::repairHardwareClock();
    const std::optional<bool> enabled = NTP::enabledState();
    const NtpConfig actual{enabled.value_or(storedNtpConfig().enabled), NTP::config()};
    noteNtpRead(enabled.has_value());
    // The readers' state is the system's again, whatever the change does:
    // with the poll off nothing else may read it for a while. A switch that
    // could not be read keeps its last known value.
    if (enabled)
        storeNtpConfig(actual);
    else
        storeNtpSettings(actual.config);
    NtpConfig request = actual;
    if (change.apply)
        change.apply(request);
    // With the switch unread, it is set only when the change names it: the
    // same whichever state the change is merged onto.
    bool switchWanted = enabled && request.enabled != *enabled;
    if (!enabled && change.apply) {
        NtpConfig other = actual;
        other.enabled = !actual.enabled;
        change.apply(other);
        switchWanted = other.enabled == request.enabled;
    }
    if (!switchWanted && request.config == actual.config)
        return true;

    const char* const rule = "------------------------------------------------";
    log(Log::Info, "%s", rule);
    log(Log::Info, " NTP Configuration");
    log(Log::Info, "%s", rule);
    log(Log::Info, " Enabled             : %s", request.enabled ? "yes" : "no");
    log(Log::Info, " Server              : %s", Log::cut(request.config.server, 256).c_str());
    log(Log::Info, " Fallback            : %s", Log::cut(String::join(request.config.fallback, ","), 1024).c_str());
    log(Log::Info, " Root Distance (max) : %d sec(s)", request.config.rootDistanceMaxSec);
    log(Log::Info, " Pool interval (min) : %d sec(s)", request.config.pollIntervalMinSec);
    log(Log::Info, " Pool interval (max) : %d sec(s)", request.config.pollIntervalMaxSec);
    log(Log::Info, "%s", rule);

    if (switchWanted) {
        bool ok = false;
        setNtpEnabled(request.enabled, ok);
        if (!ok) {
            error = "Could not set NTP configuration : " + NTP::lastError();
            log(Log::Error, "ERROR: %s", Log::cut(error).c_str());
            return false;
        }
        // Refreshes the stored settings' switch as well.
        updateNtpStatus(false);
    }

    if (request.config != actual.config) {
        log(Log::Info, "Applying NTP configuration");
        const bool ok = NTP::setConfig(request.config);
        // What the file holds now, the failure of the restart after it was
        // written included.
        storeNtpSettings(NTP::config());
        if (!ok) {
            error = "Could not set NTP configuration : " + NTP::lastError();
            log(Log::Error, "ERROR: %s", Log::cut(error).c_str());
            return false;
        }
        ntpConfigChanged.emit(request);
    }
    return true;
}

void Manager::onMessage(const UploadLogs& request)
{
    handUpload(counted(request));
}

void Manager::handUpload(const UploadLogs& request)
{
    // The job's copy keeps the upload counted until it has ended.
    m_uploads.post([this, request] { guarded("log upload", [&] { uploadLogs(request.params); }); });
}

void Manager::completeUpload(bool ok, const std::string& text)
{
    const std::string result = String::format("Upload %s%s", ok ? "success" : "failed : ", text.c_str());
    log(ok ? Log::Info : Log::Error, "%s", Log::cut(result).c_str());
    uploadLogsComplete.emit(ok, result);
}

bool Manager::hasUploadAddress(const nlohmann::json& params) const
{
    // A "url" of the wrong type counts: the upload reports it as such.
    const nlohmann::json* url = param(params, "url");
    if (url != nullptr && !(url->is_string() && url->get_ref<const std::string&>().empty()))
        return true;
    return !config.inspector().logUploadUrl.empty();
}

void Manager::uploadLogs(const nlohmann::json& params)
{
    bool ok = false;
    std::string error;
    try {
        ok = runUpload(params, error);
    } catch (const std::exception& e) {
        // A parameter of the wrong type, a refused one, or no shell to run
        // journalctl: the request ends, the inspector goes on.
        ok = false;
        error = e.what();
    } catch (...) {
        ok = false;
        error = "unknown exception";
    }
    completeUpload(ok, ok ? std::string() : error);
}

bool Manager::runUpload(const nlohmann::json& params, std::string& error)
{
    const DateTime now = DateTime::currentDateTime();
    // Every attempt moves the schedule, a refused one too: a configuration
    // the upload refuses must not make it due again at every idle pass.
    lastLogUpload = now;
    m_logUploadAt = std::chrono::steady_clock::now();
    const vorn::Config::InspectorSettings settings = config.inspector();
    // The request's own address, as it names it, before the configured one.
    // The configured one is the device's folder under that address, as a part
    // of its own: never text appended and parsed again.
    const nlohmann::json* urlParam = param(params, "url");
    const std::string requested = urlParam != nullptr ? urlParam->get<std::string>() : std::string();
    if (requested.empty() && settings.logUploadUrl.empty()) {
        error = NoUploadAddress;
        return false;
    }
    const Url url = !requested.empty() ? Url(requested) : Url(settings.logUploadUrl).child(config.deviceUuid());

    Journald::LogLevel level = settings.logUploadLevel;
    std::string unit = "system";
    DateTime since;
    DateTime until = now;
    int splitHours = settings.logUploadSplitHours;

    // Every parameter is read and checked before anything runs or is written.
    if (const nlohmann::json* value = param(params, "level"))
        level = intParam(*value, "level");
    if (const nlohmann::json* value = param(params, "unit"))
        unit = value->get<std::string>();
    const nlohmann::json* sinceParam = param(params, "since");
    if (sinceParam != nullptr)
        since = timeParam(*sinceParam, "since");
    if (const nlohmann::json* value = param(params, "until"))
        until = timeParam(*value, "until");
    if (const nlohmann::json* value = param(params, "splitHours"))
        splitHours = intParam(*value, "splitHours");
    if (sinceParam == nullptr)
        since = loadLastLogUploadTime(now);

    if (!Journald::isValidUnit(unit))
        throw std::invalid_argument("Invalid journal unit '" + Log::cut(unit, 256) + "'");
    if (!Journald::isValidLevel(level))
        throw std::invalid_argument(String::format("Invalid journal priority %d", level));
    // journalctl is not even asked for such a range: calling it a success
    // would move the state file over logs that were never sent.
    if (since >= until)
        throw std::invalid_argument(String::format("Empty range from '%s' to '%s': nothing to upload",
                                                   since.toString(TimeFormat).c_str(),
                                                   until.toString(TimeFormat).c_str()));

    const Time step(splitHours, 0, 0);
    const int64_t count = sliceCount(since, until, step);
    if (count > MaxSlices)
        throw std::invalid_argument(String::format(
            "Too many archives: %lld from '%s' to '%s' by %s, at most %lld", static_cast<long long>(count),
            since.toString(TimeFormat).c_str(), until.toString(TimeFormat).c_str(), step.toString("%H:%M:%S").c_str(),
            static_cast<long long>(MaxSlices)));
    const auto slices = DateTime::splitRangeBy(since, until, step);
    const int total = static_cast<int>(slices.size());

    log(Log::Info, "Uploading logs from '%s' to '%s' (level=%d, split=%s): %d archive(s)",
        since.toString(TimeFormat).c_str(), until.toString(TimeFormat).c_str(), level,
        step.toString("%H:%M:%S").c_str(), total);

    const vorn::Config::InspectorSettings current = config.inspector();
    // The configured folder is made when missing, as it was named; FtpLogs
    // judges whatever it turns out to be before it stages anything there.
    if (!Utils::pathExists(current.staging) && !Utils::makePath(current.staging, 0700))
        log(Log::Error, "ERROR: Cannot create folder %s", Log::cut(current.staging, 1024).c_str());
    FtpLogs::setStagingPath(current.staging);
    FtpLogs::setFtpMode(current.logFtpMode);

    bool ok = true;
    std::string thrown;
    try {
        for (int i = 0; i < total && ok; ++i) {
            if (m_closing)
                throw std::runtime_error("the inspector stopped");
            lastLogUpload = DateTime::currentDateTime();
            m_logUploadAt = std::chrono::steady_clock::now();
            const std::string archive =
                FtpLogs::composeFilenameZip(slices[i].first, slices[i].second, unit, level, "");
            const std::string progress = String::format("Uploading (%d/%d) : %s", i + 1, total,
                                                        Utils::getFilenameFromFilepath(archive).c_str());
            log(Log::Info, "%s", progress.c_str());
            uploadLogsProgress.emit(progress);
            ok = FtpLogs::upload(url, slices[i].first, slices[i].second, unit, level, "", 0);
            if (ok)
                saveLastLogUploadTime(slices[i].second);
        }
    } catch (const std::exception& e) {
        // The mode the transfers fell back to is still kept below.
        ok = false;
        thrown = e.what();
    }

    if (FtpLogs::ftpMode() != current.logFtpMode) {
        log(Log::Warning, "FTP mode changed. Updating configuration");
        vorn::Config::InspectorSettings changed = current;
        changed.logFtpMode = FtpLogs::ftpMode();
        config.setInspector(changed);
    }
    if (!ok)
        error = thrown.empty() ? FtpLogs::getLastError() : thrown;
    return ok;
}

DateTime Manager::loadLastLogUploadTime() const
{
    return loadLastLogUploadTime(DateTime::currentDateTime());
}

DateTime Manager::loadLastLogUploadTime(const DateTime& now) const
{
    const std::string path = Utils::combinePath(storagePath(), LastUploadFile);
    DateTime dayAgo = now;
    dayAgo.addDays(-1);
    std::ifstream in(path);
    if (!in.is_open())
        return dayAgo;
    std::string line;
    std::getline(in, line);
    std::optional<DateTime> time = parseTime(line);
    if (!time) {
        // Garbage must not become 1970 and years of hourly archives.
        log(Log::Warning, "WARN: Ignoring unreadable last log upload time in %s : '%s'", path.c_str(),
            Log::cut(line, 64).c_str());
        return dayAgo;
    }
    if (*time > now) {
        // The clock was set back since the save. Nothing after now can have
        // been uploaded, and a range starting ahead of now would leave out
        // everything logged until the clock caught up.
        log(Log::Warning, "WARN: Ignoring last log upload time %s ahead of now (%s)",
            time->toString(TimeFormat).c_str(), now.toString(TimeFormat).c_str());
        return dayAgo;
    }
    return *time;
}

void Manager::saveLastLogUploadTime(const DateTime& time)
{
    const std::string path = Utils::combinePath(storagePath(), LastUploadFile);
    if (!Utils::writeFileAtomic(path, time.toString(TimeFormat) + "\n"))
        log(Log::Error, "ERROR: Cannot save last log upload time : %s", path.c_str());
}

} // namespace Inspector

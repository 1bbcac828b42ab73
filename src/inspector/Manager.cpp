#include "inspector/Manager.h"

#include "Utils.h"
#include "inspector/Disks.h"
#include "inspector/Memory.h"
#include "inspector/NTP.h"

#include <utility>

namespace Inspector {

namespace {

constexpr int64_t MsPerSecond = 1000;
constexpr int64_t MsPerHour = 3600 * MsPerSecond;

} // namespace

Manager::Manager(vorn::Config& configuration)
    : MsgService<Manager>("Inspector::Manager", QueueCapacity, IdleWaitMs)
    , config(configuration)
{
    updateStats();
    updateNetStats();
    // For the readers until the inspector's thread reads it again. A failed
    // reading leaves network time "unknown": the first reader after
    // NtpFreshMs asks for another.
    const std::optional<bool> enabled = NTP::enabledState();
    const NTP::Config settings = NTP::config();
    if (enabled)
        storeNtpConfig(NtpConfig{*enabled, settings});
    else
        storeNtpSettings(settings);
    noteNtpRead(enabled.has_value());
    const DateTime now = DateTime::currentDateTime();
    lastLogUpload = loadLastLogUploadTime(now);
    // The schedule continues from the stored upload time: as long ago on the
    // monotonic clock as it lies back on the wall clock.
    const double ago = DateTime::diff(now, lastLogUpload);
    const auto agoMs = std::chrono::milliseconds(ago > 0 ? static_cast<int64_t>(ago * 1000.0) : 0);
    m_logUploadAt = std::chrono::steady_clock::now() - agoMs;
}

Manager::~Manager()
{
    // The loop calls into this object: it must end before the members go.
    stop();
    waitStop();
    // So do the uploads; a running one ends at its next slice.
    m_closing = true;
    m_uploads.close();
}

Statistics Manager::statistics() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return currentStats;
}

NtpStatus Manager::ntpStatus() const
{
    askForFreshNtp();
    return storedNtpStatus();
}

NtpConfig Manager::ntpConfig() const
{
    askForFreshNtp();
    return storedNtpConfig();
}

NtpStatus Manager::storedNtpStatus() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return currentNtpStatus;
}

NtpConfig Manager::storedNtpConfig() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return currentNtpConfig;
}

void Manager::askForFreshNtp() const
{
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        const SteadyTime now = std::chrono::steady_clock::now();
        const auto fresh = std::chrono::milliseconds(NtpFreshMs);
        const bool stale = !m_ntpReadAt || now - *m_ntpReadAt >= fresh;
        const bool triedLately = m_ntpTriedAt && now - *m_ntpTriedAt < fresh;
        if (!stale || triedLately)
            return;
    }
    // Once per reading: a reader that comes back before it ran adds nothing.
    if (!m_ntpRefresh.exchange(true))
        const_cast<Manager*>(this)->wake();
}

void Manager::noteNtpRead(bool succeeded)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    m_ntpTriedAt = std::chrono::steady_clock::now();
    if (succeeded)
        m_ntpReadAt = m_ntpTriedAt;
}

void Manager::storeNtpConfig(const NtpConfig& settings)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    currentNtpConfig = settings;
}

void Manager::storeNtpSettings(const NTP::Config& settings)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    currentNtpConfig.config = settings;
}

std::string Manager::folder(const std::string& parent) const
{
    const std::string path = Utils::combinePath(parent, "inspector");
    // The system's logs pass through here.
    if (!Utils::pathExists(path) && !Utils::makePath(path, 0700))
        log(Log::Error, "ERROR: Cannot create folder %s", Log::cut(path, 1024).c_str());
    return path;
}

std::string Manager::storagePath() const
{
    return folder(config.inspector().storage);
}

void Manager::updateStats()
{
    // Sampled into a copy without the lock (the CPU sample alone takes
    // 100 ms); readers get the whole old or the whole new sample. Only this
    // thread writes the sample, so nothing is lost between copy and store.
    Statistics next = statistics();
    next.cpu.updateUsage();
    next.memory = Memory::stats();
    next.disks = Disks::mounts();
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        currentStats = std::move(next);
    }
    lastStatsUpdate = DateTime::currentDateTime();
    m_statsAt = std::chrono::steady_clock::now();
    statsUpdated.emit();
}

void Manager::updateNetStats()
{
    log(Log::Debug, "Updating Network statistics (lastUpdate=%s)",
        lastNetstatUpdate.toString(TimeFormat).c_str());
    const std::map<std::string, Network::Stats> deltas = network.update();
    lastNetstatUpdate = DateTime::currentDateTime();
    m_netstatAt = std::chrono::steady_clock::now();
    netStatsUpdated.emit(deltas);
}

void Manager::updateNtpStatus(bool force)
{
    log(Log::Debug, "Updating NTP status (lastUpdate=%s)", lastNtpUpdate.toString(TimeFormat).c_str());
    lastNtpUpdate = DateTime::currentDateTime();
    m_ntpAt = std::chrono::steady_clock::now();

    // The queries run commands: they run without the data lock, so readers
    // never wait for them. Only this thread stores the state.
    const std::optional<bool> enabled = NTP::enabledState();
    // The settings may have been changed by hand as well.
    const NTP::Config settings = NTP::config();
    noteNtpRead(enabled.has_value());
    if (!enabled) {
        // Not knowing is not "off": the last known switch stays until a
        // reading succeeds.
        storeNtpSettings(settings);
        log(Log::Warning, "WARN: NTP state not read, the last known one is kept : %s",
            Log::cut(NTP::lastError()).c_str());
        if (force)
            ntpStatusChanged.emit(storedNtpStatus());
        return;
    }
    storeNtpConfig(NtpConfig{*enabled, settings});

    NtpStatus fresh;
    fresh.enabled = *enabled;
    fresh.synced = NTP::isSynced();
    fresh.details = NTP::syncInfo();
    const NtpStatus stored = storedNtpStatus();
    if (!force && stored.enabled == fresh.enabled && stored.synced == fresh.synced &&
        stored.details.toJson() == fresh.details.toJson())
        return;
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        currentNtpStatus = fresh;
    }
    log(Log::Info, "NTP status changed (enabled=%d, synced=%d)", fresh.enabled ? 1 : 0, fresh.synced ? 1 : 0);
    log(Log::Info, "NTP sync details : %s", fresh.details.toString().c_str());
    ntpStatusChanged.emit(fresh);
}

bool Manager::due(int64_t intervalMs, const std::optional<SteadyTime>& last, SteadyTime now)
{
    if (intervalMs == 0)
        return false;
    if (!last)
        return true;
    return now - *last >= std::chrono::milliseconds(intervalMs);
}

void Manager::onIdle()
{
    const SteadyTime now = std::chrono::steady_clock::now();
    // Each job on its own: one that fails must not keep the others from
    // running, nor end the loop.
    guarded("statistics update", [&] {
        if (due(config.inspector().statsUpdateIntervalSec * MsPerSecond, m_statsAt, now))
            updateStats();
    });
    guarded("network statistics update", [&] {
        if (due(config.inspector().netstatUpdateIntervalSec * MsPerSecond, m_netstatAt, now))
            updateNetStats();
    });
    guarded("NTP status update", [&] {
        if (m_ntpRefresh.exchange(false) || due(config.inspector().ntpUpdateIntervalSec * MsPerSecond, m_ntpAt, now))
            updateNtpStatus(false);
    });
    // Found due by an NTP query; it logs its own failure, and the next query
    // finds out whether it helped.
    guarded("hardware clock repair", [] { NTP::repairHardwareClock(); });
    // Not while an upload waits or runs: that one moves the schedule.
    guarded("scheduled log upload", [&] {
        const vorn::Config::InspectorSettings settings = config.inspector();
        if (*m_uploadsQueued == 0 && !settings.logUploadUrl.empty() &&
            due(settings.logUploadIntervalHours * MsPerHour, m_logUploadAt, now))
            handUpload(counted(UploadLogs{}));
    });
}

void Manager::onHandled()
{
    // A reader's request for a fresh NTP state comes as a wake-up: it is
    // read here, after that message, or after the next.
    guarded("NTP status update", [this] {
        if (m_ntpRefresh.exchange(false))
            updateNtpStatus(false);
    });
    // A steady stream of requests must not put the repair off.
    guarded("hardware clock repair", [] { NTP::repairHardwareClock(); });
}

// A slot that throws here must not keep the message loop from starting.
void Manager::onStart()
{
    guarded("start", [this] { started.emit(); });
}

void Manager::onStop()
{
    guarded("stop", [this] { stopped.emit(); });
}

} // namespace Inspector

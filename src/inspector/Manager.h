#pragma once

#include "Config.h"
#include "DateTime.h"
#include "MsgService.h"
#include "SerialRunner.h"
#include "Signal.h"
#include "inspector/Network.h"
#include "inspector/NtpConfig.h"
#include "inspector/NtpStatus.h"
#include "inspector/Statistics.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace Inspector {

// Asks the inspector to make sure network time is on. The id is echoed by
// ntpSyncComplete and means nothing to the inspector.
struct NtpSync
{
    NtpSync() = default;
    explicit NtpSync(std::string id, std::shared_ptr<const void> held = nullptr)
        : rpcId(std::move(id))
        , ticket(std::move(held))
    {
    }

    std::string rpcId;
    // Shared by every copy of the request and let go with the last one, once
    // the request has been handled or dropped: a poster that keeps a weak
    // reference to it sees whether its request still waits.
    std::shared_ptr<const void> ticket;
};

// Asks the inspector to change some of the NTP settings. The change is
// merged on the inspector's thread, in the order the changes arrive, onto the
// system's state as it is then: the settings other threads last saw may be
// stale (changed by hand, read while the hardware clock was unreadable), and
// a change handed over just before may still wait. Only what then differs
// from the system's state is applied.
struct NtpChange
{
    // Sets what the change asks for and leaves the rest as it finds it; empty
    // for no change.
    std::function<void(NtpConfig&)> apply;
    // Told the outcome on the inspector's thread once the change has been
    // applied or has failed (with the reason); never for a change that was
    // not taken (see Manager::post).
    std::function<void(bool ok, const std::string& error)> done;

    // The change that sets exactly the keys of json, as NtpConfig::fromJson
    // reads them. Checked on base first: a key of the wrong type throws the
    // JSON library's type_error here, on the requester's thread.
    static NtpChange fromJson(const nlohmann::json& json, const NtpConfig& base);
};

// Asks the inspector to upload the journal. The parameters are an object of
// "url", "level", "unit", "since", "until" and "splitHours", each optional;
// anything else (null included) means all defaults.
struct UploadLogs
{
    UploadLogs() = default;
    explicit UploadLogs(nlohmann::json request, std::shared_ptr<const void> held = nullptr)
        : params(std::move(request))
        , ticket(std::move(held))
    {
    }

    nlohmann::json params;
    // Counts the upload among those waiting or running until its last copy
    // goes (see Manager::counted).
    std::shared_ptr<const void> ticket;
};

// The inspection service: samples CPU, memory, disks, network and the NTP
// state on its own thread at the intervals of the configuration's inspector
// section, and carries out the NTP and log-upload requests posted to it.
// Every signal is emitted on that thread (but for the two samples the
// constructor takes, and the uploads' signals), with no lock of the
// inspector held. Log uploads run one at a time, in order, on an upload
// thread of their own: one may take its slices' transfers for hours, and the
// NTP requests must be answered meanwhile. They emit uploadLogsProgress and
// uploadLogsComplete there.
//
// Other threads read the last samples through the getters at any time: the
// data lock guards only the stored values and is held for a copy, never
// while a probe or a command runs. The NTP settings are such a sample too:
// changing them restarts a service, and the threads that ask for them (the
// agent's own, the MQTT library's) must answer meanwhile.
class Manager : public MsgService<Manager>
{
public:
    static constexpr int QueueCapacity = 100;
    // Requested uploads waiting for the upload thread or running there.
    static constexpr int UploadQueueCapacity = 10;
    static constexpr int IdleWaitMs = 1000;
    // A request covering more slices than this is refused: a range reaching
    // back years would block the inspector for days.
    static constexpr int64_t MaxSlices = 1000;
    static constexpr const char* TimeFormat = "%Y-%m-%d %H:%M:%S";
    static constexpr const char* LastUploadFile = ".lastLogUploadTime";
    // How old the NTP state may be before a reader asks for it again; a
    // change by hand or a slow timedatectl at boot is seen within this.
    static constexpr int NtpFreshMs = 5000;

    // Takes the first statistics and network samples and reads the NTP
    // settings on the calling thread (about 100 ms; a hung timedatectl holds
    // it for its query limit) and loads the time of the last log upload.
    explicit Manager(vorn::Config& config);
    ~Manager() override;

    Signal<> started;
    Signal<> stopped;
    Signal<> statsUpdated;
    Signal<const std::map<std::string, Network::Stats>&> netStatsUpdated;
    Signal<const std::string&> uploadLogsProgress;
    Signal<bool, const std::string&> uploadLogsComplete;
    // ok, error text, request id
    Signal<bool, const std::string&, const std::string&> ntpSyncComplete;
    Signal<const NtpStatus&> ntpStatusChanged;
    Signal<const NtpConfig&> ntpConfigChanged;

    Statistics statistics() const;
    // The last known NTP state and settings: read at construction and again
    // on the inspector's thread at each NTP poll and request, and whenever
    // one of these finds its copy older than NtpFreshMs; that reading is
    // only asked for here, never waited for. A read that fails keeps the
    // last known state. A change is handed over as an NtpChange, never built
    // on this: it may be stale.
    NtpStatus ntpStatus() const;
    NtpConfig ntpConfig() const;

    // The inspector's folder below the configured storage folder, created
    // when missing. (Each journal slice is staged in a fresh folder of its
    // own in the configured staging folder: see FtpLogs.)
    std::string storagePath() const;

    void updateStats();
    void updateNetStats();
    // Stores the system's NTP state; emits ntpStatusChanged when it changed,
    // or always when forced.
    void updateNtpStatus(bool force);

    // Hand a request to the inspector's thread as sendMsg does, and say
    // whether it was taken: false, with the reason in refusal, when the queue
    // is full or the service does not run (an upload also when
    // UploadQueueCapacity uploads wait or run). A refused request is never carried
    // out, so its requester must hear of it; nobody else does: a refused
    // upload emits no uploadLogsComplete, which belongs to the uploads that
    // run.
    bool post(const NtpSync& request, std::string& refusal);
    bool post(const NtpConfig& request, std::string& refusal);
    bool post(const NtpChange& request, std::string& refusal);
    bool post(const UploadLogs& request, std::string& refusal);

    void onMessage(const NtpSync& request);
    // The whole settings: every one of them is applied where it differs.
    void onMessage(const NtpConfig& request);
    void onMessage(const NtpChange& request);
    // Hands the upload to the upload thread.
    void onMessage(const UploadLogs& request);

    // Whether an upload with these parameters has an address to send to:
    // its own "url" or the configured one. Callable from any thread, so
    // that a request without one is refused to its requester at once.
    bool hasUploadAddress(const nlohmann::json& params) const;
    static constexpr const char* NoUploadAddress = "FTP url is empty";

    // Uploads the journal slice by slice and ends, whatever happens, with
    // exactly one uploadLogsComplete.
    void uploadLogs(const nlohmann::json& params);

    // The end of the last uploaded slice; a day before now when the state
    // file is missing, does not hold a time or holds one ahead of now.
    DateTime loadLastLogUploadTime() const;
    void saveLastLogUploadTime(const DateTime& time);

    // One pass of the schedule; the message loop calls it after a second
    // without messages.
    void onIdle() override;
    // Runs a hardware-clock repair that an NTP query found due, as onIdle
    // does: the queries leave it to this thread.
    void onHandled() override;

    // A time in TimeFormat, refusing text that is not exactly one (the
    // library's parser reads garbage as 1970).
    static std::optional<DateTime> parseTime(const std::string& text);

protected:
    void onStart() override;
    void onStop() override;

private:
    using SteadyTime = std::chrono::steady_clock::time_point;

    // A job with the interval is due when it never ran or ran at least that
    // long ago. 0 turns it off; a negative interval is always due.
    static bool due(int64_t intervalMs, const std::optional<SteadyTime>& last, SteadyTime now);

    DateTime loadLastLogUploadTime(const DateTime& now) const;
    template <class P>
    bool queue(const P& request, std::string& refusal);
    std::string folder(const std::string& parent) const;
    void completeUpload(bool ok, const std::string& text);
    // The request holding a ticket, which counts it in m_uploadsQueued until
    // its last copy goes: handled, dropped or refused.
    UploadLogs counted(UploadLogs request) const;
    // Runs uploadLogs on the upload thread, after the uploads handed on
    // before it.
    void handUpload(const UploadLogs& request);
    // The upload proper; throws for parameters it refuses.
    bool runUpload(const nlohmann::json& params, std::string& error);
    void setNtpEnabled(bool on, bool& ok);
    // The change merged onto the system's state and applied; false with the
    // reason in error.
    bool applyNtpChange(const NtpChange& change, std::string& error);
    // The stored state, without asking for a fresh one.
    NtpStatus storedNtpStatus() const;
    NtpConfig storedNtpConfig() const;
    // Asks this thread to read the NTP state again when the stored one is
    // older than NtpFreshMs and no reading was tried that recently.
    void askForFreshNtp() const;
    // Notes a reading tried now, and whether it succeeded.
    void noteNtpRead(bool succeeded);
    void storeNtpConfig(const NtpConfig& settings);
    // Only the server settings of the stored NTP state.
    void storeNtpSettings(const NTP::Config& settings);

    vorn::Config& config;
    Statistics currentStats;
    NtpStatus currentNtpStatus;
    NtpConfig currentNtpConfig;
    Network network;
    // Guards currentStats, currentNtpStatus and currentNtpConfig, for copies
    // only.
    mutable std::mutex dataMutex;

    // For the logs; the schedule runs on the monotonic clock below, so that a
    // clock set backwards does not stall it.
    DateTime lastStatsUpdate;
    DateTime lastNetstatUpdate;
    DateTime lastLogUpload;
    DateTime lastNtpUpdate;

    std::optional<SteadyTime> m_statsAt;
    std::optional<SteadyTime> m_netstatAt;
    std::optional<SteadyTime> m_ntpAt;
    std::optional<SteadyTime> m_logUploadAt;
    // The last successful and the last tried reading of the NTP state; under
    // dataMutex.
    std::optional<SteadyTime> m_ntpReadAt;
    std::optional<SteadyTime> m_ntpTriedAt;
    // A reader asked for a fresh NTP state; taken by onHandled and onIdle.
    mutable std::atomic<bool> m_ntpRefresh{false};
    // Uploads taken and not ended yet: in the queue, waiting for the upload
    // thread or running there. The schedule's times (m_logUploadAt,
    // lastLogUpload) belong to the upload thread while this is above 0, and
    // to the inspector's thread when it is 0. Shared with the tickets, which
    // may go with a queue that outlives the members.
    const std::shared_ptr<std::atomic<int>> m_uploadsQueued = std::make_shared<std::atomic<int>>(0);
    // Set when the inspector goes: a running upload ends before its next
    // slice.
    std::atomic<bool> m_closing{false};
    // The upload thread; closed in the destructor, before the members its
    // uploads use go.
    SerialRunner m_uploads;
};

} // namespace Inspector

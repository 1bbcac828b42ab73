#pragma once

#include "Timer.h"
#include "Transfer.h"
#include "update/Package.h"
#include "update/Source.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace Thingsboard {
class Connector;
}

namespace vorn {
class Config;
}

namespace Update {
namespace Sources {

// Packages offered by the ThingsBoard server in its "fw_" (firmware) or "sw_"
// (software) shared attributes. A package stored on the server comes in
// chunks over the MQTT link; a package behind a direct ftp or http link is
// fetched with resume on a thread of its own. Every step of an update is
// reported back to the server as state telemetry, queued and mirrored in
// ".notifications.json" so that what was not sent survives a lost link, the
// replacement of the source and a restart.
//
// The connector belongs to the server link, which the manager rebuilds and
// releases at will: the source holds it weakly and never calls into one that
// is gone. Give it an aliasing pointer into the client that owns the
// connector: std::shared_ptr<Connector>(client, &client->connector()).
class ThingsboardMQTT : public Source
{
public:
    using json = nlohmann::json;

    static constexpr uint32_t ChunkSize = 524288;

    // Loads the queued notifications, then listens to the connector.
    ThingsboardMQTT(Package::Type type, const std::shared_ptr<Thingsboard::Connector>& connector,
                    vorn::Config& config);
    // release(), then waits for the chunk timer. A direct transfer still
    // under way notices at its next block and ends without reaching this
    // source.
    ~ThingsboardMQTT() override;

    // Asks the server for the six update attributes; the answer comes as a
    // check result from the connector's thread.
    void check() override;
    void download(std::shared_ptr<Package> package) override;

    void notifyDownloadStarted(std::shared_ptr<Package> current, std::shared_ptr<Package> target) override;
    void notifyDownloadFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                                bool ok) override;
    void notifyVerifyFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                              bool ok) override;
    void notifyUpdateStarted(std::shared_ptr<Package> current, std::shared_ptr<Package> target) override;
    void notifyUpdateFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                              bool ok) override;

    // Takes the source off the server link: a running download ends with
    // "Lost connection" (the updater would otherwise hold its lock for good),
    // the slots leave the connector and the connector is let go. Called by
    // the owner before it removes the source from its updater, and by the
    // destructor; later calls do nothing. Notifications still queue and are
    // saved for the next source.
    void release();

    // The folder of this type's packages and notification file.
    std::string packageFolder() const;
    std::string notificationsFile() const;

    // Called (when set) by the sender of the queued notifications at the
    // start of each round, on the sending thread, outside every lock of the
    // source: tests fail the sender there.
    static std::atomic<void (*)()> senderRoundHook;

private:
    // What slots, the chunk timer and direct-transfer threads reach the
    // source through. The source clears it before anything of it goes;
    // holding the mutex keeps the source alive for the call in hand.
    struct Life;

    enum class Phase
    {
        Idle,
        Chunks,
        // The last chunk is stored; the checksum runs on a thread of its
        // own, never on the MQTT library's receive thread.
        Verifying,
        Direct
    };

    void onConnected();
    void onDisconnected();
    void onAttributesReceived(const json& attributes);
    void onChunkReceived(const std::string& payload);
    void onErrorReceived(const std::string& text);
    void onChunkTimeout();

    // Sends the next chunk request of download `id`, if it still runs.
    void downloadNextChunk(uint64_t id);
    // Verifies a complete transfer and reports the end; a file that fails
    // is deleted, since resuming it could only repeat the failure.
    void finishVerified(const std::shared_ptr<Package>& package);
    // Hands the stored chunks of download `id` to a thread of their own
    // for the checksum and the report of the end.
    void startVerification(uint64_t id, const std::shared_ptr<Package>& package, const std::string& stored);
    void finishChunks(uint64_t id, const std::shared_ptr<Package>& package, const std::string& stored);
    // Ends the running download, if any, with the text. Returns false when
    // none ran (or another one runs than `id`, when given).
    bool endDownload(const std::string& text, uint64_t id = 0);
    // Runs on its own thread; reaches the source only through life.
    static void downloadViaDirectUrl(std::shared_ptr<Life> life, std::shared_ptr<Package> package, uint64_t id,
                                     long timeoutSec);
    void finishDirect(uint64_t id, const std::shared_ptr<Package>& package, const std::string& protocol,
                      const std::string& error);
    bool directRunning(uint64_t id) const;

    void notify(const std::string& state, const std::shared_ptr<Package>& current,
                const std::shared_ptr<Package>& target);
    void sendPendingNotifications();
    // Both with m_notifyMutex held.
    static std::string notificationsIn(const std::string& folder);
    void savePendingNotifications(const std::string& folder);
    void loadPendingNotifications(const std::string& folder);

    std::shared_ptr<Thingsboard::Connector> connector() const;
    long chunkTimeoutSec() const;
    std::string prefix() const;

    vorn::Config& config;
    const Package::Type type;
    std::shared_ptr<Life> m_life;

    // Guards the connector and the download state below.
    mutable std::mutex m_mutex;
    std::weak_ptr<Thingsboard::Connector> m_connector;
    int m_slots[5] = {};
    bool m_released = false;
    std::shared_ptr<Package> current;
    std::ofstream file;
    Phase m_phase = Phase::Idle;
    // Tells a download from the ones before it: late answers of an earlier
    // one never end a later one.
    uint64_t m_downloadId = 0;
    uint32_t chunkSize = 0;
    int32_t chunkIndex = 0;
    uint64_t m_stored = 0;
    // What the storage may still take of the chunked download, its reserve
    // kept.
    Transfer::Limit m_room;
    std::chrono::steady_clock::time_point m_chunkDeadline;

    // Guards the queue, its file and the two flags below.
    std::mutex m_notifyMutex;
    std::deque<json> pendingNotifications;
    // A thread is sending the queue; another asked for a send meanwhile.
    bool m_notifySending = false;
    bool m_notifyAgain = false;

    // Shared by the firmware and the software source.
    static std::atomic<int> m_requestId;

    // Declared last: destroyed first, waiting for its thread, while the
    // state it touches is still there.
    Timer m_chunkTimer;
};

} // namespace Sources
} // namespace Update

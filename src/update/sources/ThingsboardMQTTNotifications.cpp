// The state telemetry of ThingsboardMQTT: one object per step of an update,
// queued, mirrored in ".notifications.json" and sent in order while the
// server link is up.

#include "update/sources/ThingsboardMQTT.h"

#include "Json.h"
#include "Log.h"
#include "Utils.h"
#include "thingsboard/Connector.h"

#include <fstream>
#include <iterator>

namespace Update {
namespace Sources {

namespace {

// The queue's file is ours, but a file this large is no queue of ours.
const std::streamoff MaxFileBytes = 4 * 1024 * 1024;

std::string member(const nlohmann::json& object, const std::string& key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::atomic<void (*)()> ThingsboardMQTT::senderRoundHook{nullptr};

void ThingsboardMQTT::notifyDownloadStarted(std::shared_ptr<Package> current, std::shared_ptr<Package> target)
{
    notify("DOWNLOADING", current, target);
}

void ThingsboardMQTT::notifyDownloadFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                                             bool ok)
{
    notify(ok ? "DOWNLOADED" : "FAILED", current, target);
}

void ThingsboardMQTT::notifyVerifyFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                                           bool ok)
{
    notify(ok ? "VERIFIED" : "FAILED", current, target);
}

void ThingsboardMQTT::notifyUpdateStarted(std::shared_ptr<Package> current, std::shared_ptr<Package> target)
{
    notify("UPDATING", current, target);
}

void ThingsboardMQTT::notifyUpdateFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                                           bool ok)
{
    notify(ok ? "UPDATED" : "FAILED", current, target);
}

std::string ThingsboardMQTT::notificationsFile() const
{
    return notificationsIn(packageFolder());
}

std::string ThingsboardMQTT::notificationsIn(const std::string& folder)
{
    return Utils::combinePath(folder, ".notifications.json");
}

void ThingsboardMQTT::notify(const std::string& state, const std::shared_ptr<Package>& current,
                             const std::shared_ptr<Package>& target)
{
    const std::string p = prefix();
    json entry = json::object();
    entry[p + "state"] = state;
    entry["current_" + p + "title"] = current ? current->title() : std::string();
    entry["current_" + p + "version"] = current ? current->version() : std::string();
    entry["target_" + p + "title"] = target ? target->title() : std::string();
    entry["target_" + p + "version"] = target ? target->version() : std::string();
    {
        std::lock_guard<std::mutex> lock(m_notifyMutex);
        pendingNotifications.push_back(std::move(entry));
    }
    sendPendingNotifications();
}

void ThingsboardMQTT::sendPendingNotifications()
{
    const std::string p = prefix();
    // Read from the configuration before the queue's lock: the
    // configuration takes a lock of its own.
    const std::string folder = packageFolder();
    // One thread sends at a time, so the objects leave in order; the mutex
    // is not held across a send, which goes into the MQTT library. A thread
    // that finds the queue being sent leaves its wish to the sender, which
    // looks once more before it stops.
    {
        std::lock_guard<std::mutex> lock(m_notifyMutex);
        if (m_notifySending) {
            m_notifyAgain = true;
            return;
        }
        m_notifySending = true;
        m_notifyAgain = false;
    }
    // The mark goes in the same hold of the lock as the decision to stop,
    // so that no wish falls between them, and on a throw too: a mark left
    // set would hand every later send to a sender that is gone.
    struct Sending
    {
        ThingsboardMQTT& source;
        bool stopped = false;
        // With m_notifyMutex held: true for another round when a wish came
        // meanwhile, else the sender stops and the queue is saved as it is.
        bool another(const std::string& folder)
        {
            if (source.m_notifyAgain) {
                source.m_notifyAgain = false;
                return true;
            }
            source.m_notifySending = false;
            stopped = true;
            source.savePendingNotifications(folder);
            return false;
        }
        ~Sending()
        {
            if (stopped)
                return;
            std::lock_guard<std::mutex> lock(source.m_notifyMutex);
            source.m_notifySending = false;
        }
    } sending{*this, false};
    for (;;) {
        if (const auto hook = senderRoundHook.load())
            hook();
        // Asked again at every round: whoever left a wish to the sender may
        // have come from a link that is up where the one seen before was not.
        std::shared_ptr<Thingsboard::Connector> link = connector();
        bool up = false;
        try {
            up = link && link->isConnected();
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Could not ask the server link : %s", e.what());
        }
        json entry;
        {
            std::lock_guard<std::mutex> lock(m_notifyMutex);
            if (!up || pendingNotifications.empty()) {
                if (sending.another(folder))
                    continue;
                return;
            }
            // Only this thread takes entries out: the front stays the same
            // until the send below is done.
            entry = pendingNotifications.front();
        }
        bool done = false;
        if (!entry.is_object() || entry.empty()) {
            log(Log::Warning, "WARN: Dropping a queued notification that is no object : %s",
                Json::forLog(entry).c_str());
            done = true;
        } else {
            log(Log::Info, "Sending update notification : %s (current=%s, target=%s)",
                Log::cut(member(entry, p + "state"), 64).c_str(),
                Log::cut(member(entry, "current_" + p + "version"), 64).c_str(),
                Log::cut(member(entry, "target_" + p + "version"), 64).c_str());
            try {
                done = link->sendTelemetry(entry);
            } catch (const std::exception& e) {
                log(Log::Error, "ERROR: Could not send update notification : %s", e.what());
            }
        }
        std::lock_guard<std::mutex> lock(m_notifyMutex);
        if (done) {
            pendingNotifications.pop_front();
            continue;
        }
        // Not taken: it stays first in the queue and in its file, for the
        // next connection or the next wish.
        log(Log::Warning, "WARN: Update notification not sent, kept for the next connection");
        if (!sending.another(folder))
            return;
    }
}

void ThingsboardMQTT::savePendingNotifications(const std::string& folder)
{
    const std::string path = notificationsIn(folder);
    json document = nullptr;
    if (!pendingNotifications.empty()) {
        document = json::array();
        for (const json& entry : pendingNotifications)
            document.push_back(entry);
    }
    Utils::makePath(folder);
    if (!Utils::writeFileAtomic(path, document.dump(4, ' ', false, json::error_handler_t::replace) + "\n", true))
        log(Log::Error, "ERROR: Could not save file : %s", path.c_str());
}

void ThingsboardMQTT::loadPendingNotifications(const std::string& folder)
{
    const std::string path = notificationsIn(folder);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open())
        return;
    const std::streamoff size = in.tellg();
    if (size > MaxFileBytes) {
        log(Log::Warning, "WARN: Could not parse JSON file : %s", path.c_str());
        return;
    }
    in.seekg(0);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json document;
    if (!Json::parse(text, document)) {
        log(Log::Warning, "WARN: Could not parse JSON file : %s", path.c_str());
        return;
    }
    if (document.is_array() || document.is_object()) {
        for (auto& value : document)
            pendingNotifications.push_back(std::move(value));
    } else if (!document.is_null()) {
        pendingNotifications.push_back(std::move(document));
    }
}

} // namespace Sources
} // namespace Update

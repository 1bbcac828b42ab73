// Update orchestration: when the updaters check and install, what local
// software is told of each step, and the reboot after an update. Checks and
// installations run on the update thread: a check may wait minutes for a
// server, and an installation for its script, while the manager's thread
// goes on answering.
#include "Manager.h"

#include "update/Jobs.h"
#include "update/Package.h"
#include "update/Updater.h"

#include <stdexcept>

namespace vorn {

namespace {

constexpr int SoftwareDue = 1;
constexpr int FirmwareDue = 2;

int dueMask(int type)
{
    return type == 1 ? SoftwareDue : type == 2 ? FirmwareDue : SoftwareDue | FirmwareDue;
}

int typeOfMask(int mask)
{
    return mask == SoftwareDue ? 1 : mask == FirmwareDue ? 2 : 0;
}

} // namespace

void Manager::handToUpdates(std::function<void()> job)
{
    std::string refusal;
    if (!m_updates->post(std::move(job), refusal))
        throw std::runtime_error(refusal);
}

void Manager::refuseWhileRebooting(const char* what) const
{
    if (rebooting)
        throw std::runtime_error(std::string("Reboot in progress: ") + what + " refused");
}

void Manager::checkForUpdates(int type)
{
    // Decided while this job waited in the queue.
    if (rebooting) {
        log(Log::Warning, "WARN: Reboot in progress. Aborting check.");
        return;
    }
    if (type == 0 || type == 1) {
        if (const auto updater = take(softwareUpdater))
            updater->check();
    }
    if (type == 0 || type == 2) {
        if (const auto updater = take(firmwareUpdater))
            updater->check();
    }
}

void Manager::installPendingUpdates(int type, bool requested)
{
    log(Log::Info, "Installing pending updates : type=%d", type);
    int skipped = 0;
    if ((type == 0 || type == 1) && !installPending(take(softwareUpdater), "SOFTWARE", requested))
        skipped |= SoftwareDue;
    if ((type == 0 || type == 2) && !installPending(take(firmwareUpdater), "FIRMWARE", requested))
        skipped |= FirmwareDue;
    // What the reboot was to make needless is due again once it failed; an
    // installation that decides on another reboot skips nothing more.
    if (m_rebootDecided.exchange(false) && !rebootAfterUpdate() && skipped != 0)
        installPendingUpdates(typeOfMask(skipped), requested);
}

bool Manager::installPending(const std::shared_ptr<Update::Updater>& updater, const char* kind, bool requested)
{
    if (!updater)
        return true;
    const auto pending = updater->pending();
    if (!pending)
        return true;
    if (rebooting) {
        log(Log::Warning, "WARN: Reboot in progress. Aborting installation of pending %s update : %s", kind,
            pending->version().c_str());
        return false;
    }
    updater->install(requested);
    return true;
}

bool Manager::rebootAfterUpdate()
{
    // The delay lets the installation's documents reach their readers. An
    // agent stopped meanwhile keeps the decision on record for its next
    // start.
    if (!m_updates->pause(RebootDelaySec * 1000))
        return true;
    std::string error;
    const bool rebooted = runReboot(error);
    if (!rebooted) {
        // Nothing takes the system down: updates go on, and whoever asked
        // learns why the device still runs the old system.
        rebooting = false;
        log(Log::Error, "ERROR: Could not reboot : %s", error.c_str());
        publish("error", json{{"code", -1}, {"desc", "Could not reboot after the update : " + error}}, false);
    }
    // Carried out or reported: a later start must not reboot for it.
    for (const auto& updater : {take(softwareUpdater), take(firmwareUpdater)}) {
        if (updater)
            updater->clearReboot();
    }
    return rebooted;
}

void Manager::resumeRecordedReboot()
{
    std::string decided;
    for (const auto& updater : {take(softwareUpdater), take(firmwareUpdater)}) {
        if (updater && decided.empty())
            decided = updater->recordedReboot();
    }
    if (decided.empty())
        return;
    log(Log::Warning, "WARN: A reboot decided after the update of %s did not happen. Rebooting system in %d seconds",
        decided.c_str(), RebootDelaySec);
    rebooting = true;
    // An outcome found at start may have decided the same reboot again: it
    // is carried out once, here.
    m_rebootDecided = false;
    std::string refusal;
    if (!m_updates->post([this] { rebootAfterUpdate(); }, refusal)) {
        rebooting = false;
        log(Log::Error, "ERROR: Could not reboot : %s", refusal.c_str());
    }
}

void Manager::requestInstall(int type, const char* kind)
{
    const int mask = dueMask(type);
    // A second request behind the first (or behind a check or a download
    // wait that the first waits for too) would find nothing pending once the
    // first one's installation ended: its done answer would stand for
    // nothing.
    if (m_installRequested.fetch_or(mask) & mask)
        throw std::runtime_error(std::string("An installation of the pending ") + kind +
                                 " update is already requested");
    // Let go once the job is done with, or dropped without running, or not
    // taken at all.
    const std::shared_ptr<void> ticket(nullptr, [this, mask](void*) { m_installRequested &= ~mask; });
    handToUpdates([this, type, ticket] { installPendingUpdates(type, true); });
}

void Manager::markInstallDue(int type)
{
    m_installDue |= dueMask(type);
    wake();
}

void Manager::drainInstallDue()
{
    const int due = m_installDue.exchange(0);
    if (due == 0)
        return;
    std::string refusal;
    const int type = typeOfMask(due);
    if (!m_updates->post([this, type] { installPendingUpdates(type, false); }, refusal))
        // Kept for the next idle step or message.
        m_installDue |= due;
}

void Manager::stopUpdates()
{
    const auto software = take(softwareUpdater);
    const auto firmware = take(firmwareUpdater);
    // A running check ends its waits at once; an installation runs to its
    // script's end, which nothing may cut short.
    m_updates->stop([&] {
        if (software)
            software->cancelWaits();
        if (firmware)
            firmware->cancelWaits();
    });
}

void Manager::onUpdateAvailable(std::shared_ptr<Update::Package> package)
{
    if (!package)
        return;
    publishUpdateProgress(package, 100, "Ready To Install");
    deferUpdateStatus(package->type());
    if (package->properties().installOnDownload) {
        log(Log::Warning, "WARN: Installing update immediatelly (reason=update.properties).");
        markInstallDue(package->type());
    }
    if (config.update().installOnDownload) {
        log(Log::Warning, "WARN: Installing update immediatelly (reason=configuration).");
        markInstallDue(package->type());
    }
}

void Manager::deferUpdateStatus(int type)
{
    deferPublish("update/status", false, [this, type] {
        publishUpdateStatus(type);
        publishStatus();
    });
}

void Manager::onUpdateProgress(std::shared_ptr<Update::Package> package, int percent, const std::string& text)
{
    publishUpdateProgress(package, percent, text);
}

void Manager::onUpdateComplete(std::shared_ptr<Update::Package> package, bool ok, const std::string& message)
{
    if (!package)
        return;
    publishUpdateProgress(package, 100, message);
    deferUpdateStatus(package->type());
    // The updater has put the reboot on record already, before it let the
    // pending installation's record go.
    const auto updater = take(package->type() == Update::Package::Firmware ? firmwareUpdater : softwareUpdater);
    if (ok && updater && updater->rebootWanted(package)) {
        // The steps behind this one in the same job see the flag at once;
        // the job reboots once they are done.
        rebooting = true;
        m_rebootDecided = true;
        log(Log::Warning, "WARN: Rebooting system in %d seconds", RebootDelaySec);
    }
}

} // namespace vorn

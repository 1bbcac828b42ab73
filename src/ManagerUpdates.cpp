// Update orchestration: when the updaters check and install, what local
// software is told of each step, and the reboot after an update.
#include "Manager.h"

#include "update/Package.h"
#include "update/Updater.h"

namespace vorn {

void Manager::onMessage(const CheckForUpdates& request)
{
    if (rebooting) {
        log(Log::Warning, "WARN: Reboot in progress. Aborting check.");
        return;
    }
    if (request.type == 0 || request.type == 1) {
        if (const auto updater = take(softwareUpdater))
            updater->check();
    }
    if (request.type == 0 || request.type == 2) {
        if (const auto updater = take(firmwareUpdater))
            updater->check();
    }
}

void Manager::onMessage(const InstallPendingUpdates& request)
{
    log(Log::Info, "Installing pending updates : type=%d", request.type);
    if (request.type == 0 || request.type == 1)
        installPending(take(softwareUpdater), "SOFTWARE");
    if (request.type == 0 || request.type == 2)
        installPending(take(firmwareUpdater), "FIRMWARE");
}

void Manager::installPending(const std::shared_ptr<Update::Updater>& updater, const char* kind)
{
    if (!updater)
        return;
    const auto pending = updater->pending();
    if (!pending)
        return;
    if (rebooting) {
        log(Log::Warning, "WARN: Reboot in progress. Aborting installation of pending %s update : %s", kind,
            pending->version().c_str());
        return;
    }
    updater->install();
}

void Manager::onUpdateAvailable(std::shared_ptr<Update::Package> package)
{
    if (!package)
        return;
    publishUpdateProgress(package, 100, "Ready To Install");
    publishUpdateStatus(package->type());
    publishStatus();
    if (package->properties().installOnDownload) {
        log(Log::Warning, "WARN: Installing update immediatelly (reason=update.properties).");
        sendMsg(InstallPendingUpdates{package->type()});
    }
    if (config.update().installOnDownload) {
        log(Log::Warning, "WARN: Installing update immediatelly (reason=configuration).");
        sendMsg(InstallPendingUpdates{package->type()});
    }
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
    publishUpdateStatus(package->type());
    publishStatus();
    if (ok && (package->properties().rebootAfterUpdate || config.update().rebootAfterUpdate)) {
        rebooting = true;
        rebootLater("WARN: Rebooting system in 5 seconds");
    }
}

} // namespace vorn

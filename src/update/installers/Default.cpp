#include "update/installers/Default.h"

#include "DateTime.h"
#include "Utils.h"
#include "update/Package.h"
#include "update/PackageCheck.h"

#include <cstdlib>

namespace Update {
namespace Installers {

namespace {

const char* const InstallerName = "Update::Installer";

} // namespace

Default::Default() : Installer(InstallerName) {}

Default::~Default() = default;

void Default::install(std::shared_ptr<Package> package, const std::string& stagePath)
{
    if (!package) {
        log(Log::Error, "ERROR: No package to install");
        return;
    }
    log(Log::Debug, "Installing update v%s : %s", Log::cut(package->version()).c_str(),
        Log::cut(package->filepath()).c_str());

    // Test and take in one step: two callers that both saw the lock free
    // would otherwise run two scripts over one staging folder.
    std::unique_lock<std::mutex> lock(m_operationLock, std::try_to_lock);
    if (!lock.owns_lock()) {
        log(Log::Warning, "WARN: Another operation is in progress. Aborting.");
        return;
    }

    const std::string filePath = package->filepath();
    auto fail = [this, &package](const std::string& message) {
        package->setStatus(Package::Failed);
        finished.emit(package, false, message);
    };

    package->setInstallDate(DateTime::currentDateTime());
    package->setStatus(Package::Updating);
    progress.emit(package, 10, "Verifying");

    // The package's folder, its file name, the stage path and the log path
    // all end up on command lines. Quoting keeps them single words, but a
    // package that is not sound, or a folder with quotes that would have to
    // survive the nested "bash -c '...'", is not worth the risk.
    const std::string problem = PackageCheck::problem(*package);
    if (!problem.empty()) {
        log(Log::Error, "ERROR: Invalid package (%s) : %s", problem.c_str(), Log::cut(filePath).c_str());
        return fail("Invalid package");
    }
    if (!PackageCheck::isFolder(stagePath)) {
        log(Log::Error, "ERROR: Invalid stage path : %s", Log::cut(stagePath).c_str());
        return fail("Invalid stage path");
    }
    const std::string logFile = logPath();
    if (!logFile.empty() && !PackageCheck::isFolder(logFile)) {
        log(Log::Error, "ERROR: Invalid log path : %s", Log::cut(logFile).c_str());
        return fail("Invalid log path");
    }

    if (!Utils::fileExists(filePath)) {
        log(Log::Error, "ERROR: File does not exist : %s", filePath.c_str());
        return fail("File does not exist");
    }
    if (!verifyPackage(package)) {
        log(Log::Error, "ERROR: Pacakage verification failed");
        return fail("Package verification failed");
    }

    const std::string staging = Utils::combinePath(stagePath, "staging");
    if (Utils::pathExists(staging)) {
        log(Log::Debug, "Staging path exists. Removing.");
        Utils::removePath(staging);
    }

    progress.emit(package, 20, "Decompressing");
    Utils::makePath(staging);
    if (!decompress(filePath, staging)) {
        log(Log::Error, "ERROR: Could not unzip : %s", filePath.c_str());
        return fail("Could not unzip");
    }

    progress.emit(package, 30, "Installing");
    const std::string script = Utils::combinePath(staging, "install.sh");
    if (!Utils::fileExists(script)) {
        log(Log::Error, "ERROR: Install script does not exist : %s", script.c_str());
        return fail("Install script does not exist");
    }

    // "&&" after cd: a staging folder that cannot be entered must not run
    // some other "install.sh" from the agent's working folder.
    std::string command = "cd " + PackageCheck::shellPath(staging) + " && chmod +x ./install.sh && ./install.sh";
    if (!logFile.empty()) {
        // The output goes to the log as well, while the script's own status
        // (not tee's) stays the command's result.
        command += " 2>&1 | tee " + PackageCheck::shellPath(logFile) + "; exit ${PIPESTATUS[0]}";
    }
    log(Log::Debug, "Executing installation script : %s", command.c_str());
    if (!executeCommand(command)) {
        log(Log::Error, "ERROR: Could not install : %s", filePath.c_str());
        return fail("Could not install");
    }

    log(Log::Debug, "Cleaning-up. Removing stage folder.");
    Utils::removePath(staging);
    package->setStatus(Package::Updated);
    log(Log::Debug, "Installation complete");
    finished.emit(package, true, "Success");
}

bool Default::decompress(const std::string& file, const std::string& destination)
{
    log(Log::Debug, "Extracting '%s' to : %s", file.c_str(), destination.c_str());
    const std::string fileWord = PackageCheck::shellPath(file);
    const std::string destinationWord = PackageCheck::shellPath(destination);
    std::string command;
    if (Utils::getFileExtension(file) == ".gz")
        command = "tar -xzf " + fileWord + " -C " + destinationWord;
    else
        command = "unzip -o -d " + destinationWord + " " + fileWord;
    return executeCommand(command);
}

bool Default::executeCommand(const std::string& command)
{
    // The command's words are quoted already; the whole command is quoted
    // once more as the one argument of "bash -c", so that nothing in it is
    // read by the outer shell that system() starts.
    const std::string full = "bash -c " + Utils::shellQuote(command);
    log(Log::Debug, "Executing : %s", full.c_str());
    const int status = ::system(full.c_str());
    if (status != 0) {
        log(Log::Error, "ERROR: Command failed : %s", full.c_str());
        log(Log::Error, "ERROR: Return code    : %d", status);
        return false;
    }
    return true;
}

} // namespace Installers
} // namespace Update

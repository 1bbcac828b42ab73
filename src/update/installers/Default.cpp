#include "update/installers/Default.h"

#include "DateTime.h"
#include "Log.h"
#include "Shell.h"
#include "Utils.h"
#include "update/Package.h"
#include "update/PackageCheck.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Update {
namespace Installers {

namespace {

const char* const InstallerName = "Update::Installer";
const char* const StagingName = "staging";

// The folder a path lies in; "." for a bare name.
std::string parentOf(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : trimmed.substr(0, slash);
}

// The parent of the stage folder is shared (/dev/shm by default). Others may
// create names in it, but must not be able to move or remove ours: it
// belongs to root or to us, and is either closed to others or sticky.
std::string parentProblem(const std::string& folder)
{
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0)
        return std::string("cannot be read (") + std::strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode))
        return "is no folder";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "is writable by other users and not sticky";
    return std::string();
}

// The stage folder itself: ours alone, as this agent makes it. A folder
// that anybody else made or can write may have its content swapped between
// the unpacking and the script's run, and the script runs as root.
std::string folderProblem(const std::string& folder)
{
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        return std::string("cannot be read (") + std::strerror(errno) + ")";
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "is no folder";
    if (st.st_uid != ::geteuid())
        return "belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by other users";
    return std::string();
}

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

    std::string staging;
    const std::string problemWithStage = prepareStaging(stagePath, staging);
    if (!problemWithStage.empty()) {
        log(Log::Error, "ERROR: Invalid stage path : %s (%s)", Log::cut(stagePath).c_str(), problemWithStage.c_str());
        return fail("Invalid stage path");
    }

    progress.emit(package, 20, "Decompressing");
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

std::string Default::prepareStaging(const std::string& stagePath, std::string& staging)
{
    std::string folder = stagePath;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string parent = parentOf(folder);
    if (!Utils::pathExists(parent))
        Utils::makePath(parent);
    std::string problem = parentProblem(parent);
    if (!problem.empty())
        return "its folder " + problem;

    if (::mkdir(folder.c_str(), 0700) == 0) {
        // The umask can only narrow the mode; this makes it exact.
        if (::chmod(folder.c_str(), 0700) != 0)
            return std::string("cannot be made private (") + std::strerror(errno) + ")";
    } else if (errno != EEXIST) {
        return std::string("cannot be created (") + std::strerror(errno) + ")";
    }
    // Judged after the mkdir: a folder that somebody else made first is
    // found here, and refused.
    problem = folderProblem(folder);
    if (!problem.empty())
        return problem;

    // Left by earlier installations that failed (kept for a look at what
    // went wrong), or by an agent that staged under a fixed name.
    if (DIR* dir = ::opendir(folder.c_str())) {
        std::vector<std::string> leftOvers;
        while (struct dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == StagingName || name.rfind(std::string(StagingName) + ".", 0) == 0)
                leftOvers.push_back(name);
        }
        ::closedir(dir);
        for (const auto& name : leftOvers) {
            log(Log::Debug, "Staging path exists. Removing.");
            Utils::removePath(Utils::combinePath(folder, name));
        }
    }

    // A fresh folder of a name nobody can know beforehand, mode 0700.
    std::string pattern = Utils::combinePath(folder, std::string(StagingName) + ".XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        return std::string("no staging folder can be made in it (") + std::strerror(errno) + ")";
    staging = buffer.data();
    return std::string();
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
    // Bounded, unlike the install script: a hung archive tool must not hold
    // the updater for ever.
    std::string output;
    const int status = Shell::execute(command, output, Package::extractLimitMs());
    if (status != 0) {
        log(Log::Error, "ERROR: Command failed : %s", command.c_str());
        log(Log::Error, "ERROR: Return code    : %d : %s", status, Log::cut(output).c_str());
        return false;
    }
    return true;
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

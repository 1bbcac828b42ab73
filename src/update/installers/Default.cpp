#include "update/installers/Default.h"

#include "BusyFlag.h"
#include "DateTime.h"
#include "HeldFolder.h"
#include "Log.h"
#include "Shell.h"
#include "Utils.h"
#include "update/Package.h"
#include "update/PackageCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// The last part of a path: the stage folder's name in its folder.
std::string nameOf(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The tools run in the staging folder, so a relative path must be made
// whole here, where it still means what the agent meant by it.
std::string wholePath(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    const std::string current = Utils::getCurrPath();
    return current.empty() ? path : Utils::combinePath(current, path);
}

// Where the install script's output goes when no install log is set: a file
// of the staging folder, made new; a name the package brought along is left
// to it.
const char* const ScriptOutputName = ".install-output";
constexpr int ScriptOutputNames = 16;

// Runs the script, then keeps its exit status in the file named by its first
// argument, in the folder named by its second: a new file for root alone,
// flushed and renamed into place, so that a reader finds a whole number or
// nothing. Only the two paths, as arguments, and numbers reach this shell.
const char* const StatusKeeper =
    "./install.sh; s=$?; umask 077; t=\"$1.new\"; rm -f -- \"$t\" && (set -C; printf \"%d\\n\" \"$s\" >\"$t\") && "
    "sync -- \"$t\" && mv -f -- \"$t\" \"$1\" && sync -- \"$2\"; exit \"$s\"";

// What the command wrote to the file, up to the cap the shell keeps of output.
std::string readBack(int fd)
{
    std::string text;
    char buffer[4096];
    while (text.size() < Shell::OutputLimit) {
        const ssize_t n = ::pread(fd, buffer, std::min(sizeof(buffer), Shell::OutputLimit - text.size()),
                                  static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

} // namespace

// Where one installation works, every folder held by descriptor once checked.
struct Default::Staging
{
    // The folder the stage folder lies in (/dev/shm by default).
    std::unique_ptr<HeldFolder> shared;
    // The stage folder, or a fresh folder beside it that serves instead.
    std::unique_ptr<HeldFolder> stage;
    bool freshStage = false;
    // The fresh folder the package is unpacked and run in.
    std::unique_ptr<HeldFolder> staging;

    // A fresh stage folder goes whatever the outcome: no later installation
    // would find it again to clean it up.
    ~Staging()
    {
        if (freshStage && shared && stage)
            shared->remove(stage->name());
    }
};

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
    BusyFlag busy(m_operationBusy);
    if (!busy.taken()) {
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

    Staging work;
    const std::string problemWithStage = prepareStaging(stagePath, work);
    if (!problemWithStage.empty()) {
        log(Log::Error, "ERROR: Invalid stage path : %s (%s)", Log::cut(stagePath).c_str(), problemWithStage.c_str());
        return fail("Invalid stage path");
    }
    const HeldFolder& staging = *work.staging;

    progress.emit(package, 20, "Decompressing");
    if (!decompress(filePath, staging)) {
        log(Log::Error, "ERROR: Could not unzip : %s", filePath.c_str());
        return fail("Could not unzip");
    }

    progress.emit(package, 30, "Installing");
    if (::faccessat(staging.fd(), "install.sh", F_OK, 0) != 0) {
        log(Log::Error, "ERROR: Install script does not exist : %s",
            Utils::combinePath(staging.path(), "install.sh").c_str());
        return fail("Install script does not exist");
    }

    // The script runs in the staging folder, entered by its descriptor. Its
    // output goes to a file, never to a pipe: a program it leaves running
    // would die of SIGPIPE at its first line once nobody reads the pipe, and
    // would keep a tee, and so the installation, from ever ending. The file
    // is the install log when there is one, else a file of the staging
    // folder; either is read back for the agent's log.
    //
    // The script runs in a process group of its own and outlives the agent
    // when the agent dies. Its lock tells a later run of the agent that it
    // still runs, and keeps a second one from starting beside it: the lock
    // tool holds it for as long as the script runs and keeps it from the
    // script, so that a program the script leaves running holds nothing that
    // stops a later installation. Its exit status is kept in a file once it
    // has ended, for an agent that is no longer there to take it.
    std::string script = "./install.sh";
    const std::string statusFile = statusPath();
    if (!statusFile.empty()) {
        if (!PackageCheck::isFolder(statusFile)) {
            log(Log::Error, "ERROR: Invalid status file path : %s", Log::cut(statusFile).c_str());
            return fail("Invalid status file path");
        }
        script = "bash -c " + Utils::shellQuote(StatusKeeper) + " install " +
                 PackageCheck::shellPath(wholePath(statusFile)) + " " +
                 PackageCheck::shellPath(wholePath(parentOf(statusFile)));
    }
    const std::string runLock = runLockPath();
    if (!runLock.empty()) {
        if (!PackageCheck::isFolder(runLock)) {
            log(Log::Error, "ERROR: Invalid run lock path : %s", Log::cut(runLock).c_str());
            return fail("Invalid run lock path");
        }
        script = "flock --nonblock --close " + PackageCheck::shellPath(wholePath(runLock)) + " " + script;
    }
    std::string command = "chmod +x ./install.sh && " + script;
    int outputFd = -1;
    if (!logFile.empty()) {
        // Made here as tee made it, for the agent to read back.
        const std::string logPath = wholePath(logFile);
        // The script may print what it was given: the log is root's alone.
        outputFd = ::open(logPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (outputFd >= 0)
            command += " >" + PackageCheck::shellPath(logPath) + " 2>&1";
        else
            log(Log::Warning, "WARN: Could not open the install log %s : %s", Log::cut(logPath).c_str(),
                std::strerror(errno));
    }
    if (outputFd < 0) {
        for (int i = 0; i < ScriptOutputNames && outputFd < 0; ++i) {
            const std::string name =
                i == 0 ? std::string(ScriptOutputName) : std::string(ScriptOutputName) + "." + std::to_string(i);
            const int created = staging.createFile(name);
            if (created < 0)
                continue;
            ::close(created);
            outputFd = ::openat(staging.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (outputFd >= 0)
                command += " >" + name + " 2>&1";
        }
        if (outputFd < 0) {
            log(Log::Error, "ERROR: Could not make a file for the script's output in %s : %s", staging.path().c_str(),
                std::strerror(errno));
            return fail("Could not install");
        }
    }
    log(Log::Debug, "Executing installation script : %s", command.c_str());
    const bool installed = executeCommand(command, staging, outputFd);
    if (outputFd >= 0)
        ::close(outputFd);
    if (!installed) {
        log(Log::Error, "ERROR: Could not install : %s", filePath.c_str());
        return fail("Could not install");
    }

    log(Log::Debug, "Cleaning-up. Removing stage folder.");
    if (!work.stage->remove(staging.name()))
        log(Log::Warning, "WARN: Could not remove the staging folder %s : %s", staging.path().c_str(),
            std::strerror(errno));
    package->setStatus(Package::Updated);
    log(Log::Debug, "Installation complete");
    finished.emit(package, true, "Success");
}

std::string Default::prepareStaging(const std::string& stagePath, Staging& work)
{
    std::string folder = stagePath;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string parent = parentOf(folder);
    const std::string name = nameOf(folder);
    if (!Utils::pathExists(parent))
        Utils::makePath(parent);
    // The parent is shared (/dev/shm by default): others may create names in
    // it, but must not be able to move or remove ours.
    std::string problem;
    work.shared = HeldFolder::openShared(parent, problem);
    if (!work.shared)
        return "its folder " + problem;

    // A folder that anybody else made or can write may have its content
    // swapped between the unpacking and the script's run, and the script
    // runs as root. Such a folder is left to its owner, and a fresh one
    // serves instead: a local user who takes the name first must not keep
    // every installation off until the next boot.
    work.stage = work.shared->openOwn(name, problem);
    if (!work.stage) {
        log(Log::Warning, "WARN: Stage path %s %s : staging in a fresh folder beside it", Log::cut(stagePath).c_str(),
            problem.c_str());
        work.stage = work.shared->makeFresh(name + ".", problem);
        if (!work.stage)
            return "its folder: " + problem;
        work.freshStage = true;
    }

    // Left by earlier installations that failed (kept for a look at what
    // went wrong), or by an agent that staged under a fixed name.
    for (const std::string& entry : work.stage->names()) {
        if (entry != StagingName && entry.rfind(std::string(StagingName) + ".", 0) != 0)
            continue;
        log(Log::Debug, "Staging path exists. Removing.");
        if (!work.stage->remove(entry))
            log(Log::Warning, "WARN: Could not remove %s : %s", Utils::combinePath(work.stage->path(), entry).c_str(),
                std::strerror(errno));
    }

    // A fresh folder of a name nobody can know beforehand, mode 0700.
    work.staging = work.stage->makeFresh(std::string(StagingName) + ".", problem);
    if (!work.staging)
        return problem;
    return std::string();
}

bool Default::decompress(const std::string& file, const HeldFolder& destination)
{
    log(Log::Debug, "Extracting '%s' to : %s", file.c_str(), destination.path().c_str());
    // The tool runs in the destination, entered by its descriptor, and
    // unpacks where it stands: no name above the folder is looked up again.
    const std::string fileWord = PackageCheck::shellPath(wholePath(file));
    std::string command;
    if (Utils::getFileExtension(file) == ".gz")
        command = "tar -xzf " + fileWord;
    else
        command = "unzip -o " + fileWord;
    // Bounded, unlike the install script: a hung archive tool must not hold
    // the updater for ever.
    std::string output;
    const int status = Shell::execute(command, output, Package::extractLimitMs(), Shell::OutputLimit, destination.fd());
    if (status != 0) {
        log(Log::Error, "ERROR: Command failed : %s", command.c_str());
        log(Log::Error, "ERROR: Return code    : %d : %s", status, Log::cut(output).c_str());
        return false;
    }
    return true;
}

bool Default::executeCommand(const std::string& command, const HeldFolder& folder, int outputFd)
{
    // The command's words are quoted already; the whole command is quoted
    // once more as the one argument of "bash -c", so that nothing in it is
    // read by the outer shell that runs it.
    const std::string full = "bash -c " + Utils::shellQuote(command);
    log(Log::Debug, "Executing in %s : %s", folder.path().c_str(), full.c_str());
    // No time limit: an installation takes as long as it takes.
    std::string output;
    const int status = Shell::execute(full, output, Shell::NoLimit, Shell::OutputLimit, folder.fd());
    if (outputFd >= 0)
        output += readBack(outputFd);
    if (!output.empty())
        log(Log::Debug, "Installation script said : %s", Log::cut(output).c_str());
    if (status != 0) {
        log(Log::Error, "ERROR: Command failed : %s", full.c_str());
        log(Log::Error, "ERROR: Return code    : %d", status);
        return false;
    }
    return true;
}

} // namespace Installers
} // namespace Update

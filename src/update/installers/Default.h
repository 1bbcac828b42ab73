#pragma once

#include "update/Installer.h"

#include <atomic>
#include <memory>
#include <string>

class HeldFolder;

namespace Update {
namespace Installers {

// The agent's installer: checks the package file and its checksum, unpacks
// the archive (tar.gz by name, zip otherwise) into a fresh private staging
// folder ("staging.XXXXXX") in the stage path and runs its "install.sh"
// there through bash, as root. The staging folder is held by descriptor
// from its making to its removal, and the tools and the script are started
// in it through that descriptor. When the stage path is not a folder only
// this agent can write, a fresh folder beside it serves instead; when the
// folder it lies in lets others move what is made there, nothing is
// installed. With a run lock set, the lock tool holds it for the script's
// life (and keeps it from the script and what it starts); with a status file
// set, the script's exit status is written there once it ends, whether or
// not the agent still runs. Works synchronously on
// the caller of install(). One installation at a time per instance: a second
// caller is turned away at once with a warning and no signal.
class Default : public Installer
{
public:
    Default();
    ~Default() override;

    void install(std::shared_ptr<Package> package, const std::string& stagePath) override;

    using Installer::verifyPackage;
    // Unpacks the archive into destination; false when the tool fails.
    bool decompress(const std::string& file, const HeldFolder& destination);
    // Runs the command through "bash -c" in the folder; false for any status
    // but 0. What the command wrote to the file open at outputFd is logged
    // with what it printed.
    bool executeCommand(const std::string& command, const HeldFolder& folder, int outputFd = -1);

private:
    struct Staging;

    // Opens the stage folder's folder (which may be shared, as /dev/shm is,
    // but must keep others from moving what the agent makes there), takes
    // the stage folder when it is the agent's own (made here with mode 0700
    // when missing) or else a fresh one beside it, removes left-over staging
    // folders and makes a fresh one. Why the stage path cannot be used, or
    // the empty text with every folder held in work.
    std::string prepareStaging(const std::string& stagePath, Staging& work);

    // One installation at a time; a second one gives up at once.
    std::atomic<bool> m_operationBusy{false};
};

} // namespace Installers
} // namespace Update

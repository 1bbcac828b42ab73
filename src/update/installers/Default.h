#pragma once

#include "update/Installer.h"

#include <memory>
#include <mutex>
#include <string>

namespace Update {
namespace Installers {

// The agent's installer: checks the package file and its checksum, unpacks
// the archive (tar.gz by name, zip otherwise) into a fresh private staging
// folder ("staging.XXXXXX") in the stage path and runs its "install.sh"
// there through bash, as root: so the stage path must be a folder that only
// this agent can write, or nothing is installed. Works synchronously on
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
    bool decompress(const std::string& file, const std::string& destination);
    // Runs the command through "bash -c"; false for any status but 0.
    bool executeCommand(const std::string& command);

private:
    // Makes sure the stage folder is the agent's own (created here with mode
    // 0700 when missing), removes left-over staging folders and makes a
    // fresh one in it. Why the stage folder cannot be used, or the empty
    // text with the new staging folder's path in staging.
    std::string prepareStaging(const std::string& stagePath, std::string& staging);

    std::mutex m_operationLock;
};

} // namespace Installers
} // namespace Update

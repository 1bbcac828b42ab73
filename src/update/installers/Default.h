#pragma once

#include "update/Installer.h"

#include <memory>
#include <mutex>
#include <string>

namespace Update {
namespace Installers {

// The agent's installer: checks the package file and its checksum, unpacks
// the archive (tar.gz by name, zip otherwise) into "staging" under the stage
// path and runs its "install.sh" there through bash. Works synchronously on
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
    std::mutex m_operationLock;
};

} // namespace Installers
} // namespace Update

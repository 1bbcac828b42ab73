#pragma once

#include "Logger.h"
#include "Signal.h"

#include <memory>
#include <mutex>
#include <string>

namespace Update {

class Package;

// Installs one downloaded package. An installation that runs emits progress
// any number of times and then one finished; an installer that refuses to
// start (busy) emits nothing. The installer sets the package's status
// (Updating, then Updated or Failed) and its install date.
class Installer : public Oskel::Core::Logger
{
public:
    explicit Installer(const std::string& name);
    ~Installer() override;

    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    // The package, percent, the stage ("Verifying", "Decompressing", "Installing").
    Signal<std::shared_ptr<Package>, int, const std::string&> progress;
    // The package, success, a message.
    Signal<std::shared_ptr<Package>, bool, const std::string&> finished;

    const std::string& name() const { return m_name; }

    // Where the installation's output is copied; empty for none. The
    // updater sets it before each installation.
    void setLogPath(const std::string& path);
    std::string logPath() const;
    // A file that the installation's script is to hold locked for as long
    // as it, or anything it leaves behind, runs; empty for none. The
    // updater sets it before each installation.
    void setRunLockPath(const std::string& path);
    std::string runLockPath() const;
    // A file that receives the script's exit status, written whole once the
    // script has ended, whether or not the agent still runs; empty for none.
    // The updater sets it before each installation, beside the run lock.
    void setStatusPath(const std::string& path);
    std::string statusPath() const;

    // Unpacks the package under stagePath and installs it.
    virtual void install(std::shared_ptr<Package> package, const std::string& stagePath) = 0;

protected:
    // The checksum test (PackageCheck::verify), logged under this
    // installer's name. False for an empty pointer.
    bool verifyPackage(const std::shared_ptr<Package>& package) const;

private:
    const std::string m_name;
    mutable std::mutex m_mutex;
    std::string m_logPath;
    std::string m_runLockPath;
    std::string m_statusPath;
};

} // namespace Update

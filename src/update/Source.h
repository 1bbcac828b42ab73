#pragma once

#include "Logger.h"
#include "Signal.h"

#include <memory>
#include <string>

namespace Update {

class Package;

// A place update packages come from. A check ends in exactly one
// checkComplete (also when it cannot be carried out), a download in exactly
// one downloadComplete (also when refused): the updater holds its operation
// lock until then. download() is called from inside this source's own
// checkComplete emission, so it must not emit checkComplete before it
// returns. The notify operations report what happens to a package later;
// they must return promptly and do nothing here.
class Source : public Oskel::Core::Logger
{
public:
    explicit Source(const std::string& name);
    ~Source() override;

    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // This source, the package found (or empty), update available, a text.
    Signal<Source*, std::shared_ptr<Package>, bool, const std::string&> checkComplete;
    // This source, the package, percent (0..100), a text.
    Signal<Source*, std::shared_ptr<Package>, int, const std::string&> downloadProgress;
    // This source, the package, downloaded and verified, a text.
    Signal<Source*, std::shared_ptr<Package>, bool, const std::string&> downloadComplete;

    // "FTP", "Thingsboard".
    const std::string& name() const { return m_name; }

    virtual void check() = 0;
    virtual void download(std::shared_ptr<Package> package) = 0;

    virtual void notifyDownloadStarted(std::shared_ptr<Package> current, std::shared_ptr<Package> target);
    virtual void notifyDownloadFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                                        bool ok);
    virtual void notifyVerifyFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                                      bool ok);
    virtual void notifyUpdateStarted(std::shared_ptr<Package> current, std::shared_ptr<Package> target);
    virtual void notifyUpdateFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                                      bool ok);

protected:
    // The checksum test every source uses (PackageCheck::verify), logged
    // under this source's name. False for an empty pointer.
    bool verifyPackage(const std::shared_ptr<Package>& package) const;

private:
    const std::string m_name;
};

} // namespace Update

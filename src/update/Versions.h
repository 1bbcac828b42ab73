#pragma once

#include <memory>
#include <string>

namespace Oskel {
namespace Core {
class Logger;
}
} // namespace Oskel

namespace Update {

class Package;
class PackageList;

// How an updater decides whether an offered package is worth downloading.
class Versions
{
public:
    // A package that failed to install more often than this is not taken again.
    static constexpr int MaxFailedInstalls = 3;

    // -1, 0 or 1. Versions are cut at "." and "_", each piece read as an
    // integer whose base follows its prefix ("0x" hex, "0" octal), the
    // shorter list padded with zeros: 1.2 == 1.2.0, 1.10 > 1.9,
    // 1.2.3-rc1 == 1.2.3. An empty pointer has the empty version.
    static int compareVersions(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b);
    static int compareVersions(const std::string& a, const std::string& b);

    // Whether the remote package should be downloaded, given the installed
    // and the pending package (either may be empty), the downgrade switch
    // and the history's entries. Logs its reasons through the logger.
    static bool checkVersion(const Oskel::Core::Logger& logger, const std::shared_ptr<Package>& remote,
                             const std::shared_ptr<Package>& current,
                             const std::shared_ptr<Package>& pending, bool allowDowngrade,
                             const PackageList& history);
};

} // namespace Update

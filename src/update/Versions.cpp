#include "update/Versions.h"

#include "Logger.h"
#include "String.h"
#include "update/Package.h"
#include "update/PackageList.h"

#include <algorithm>
#include <vector>

namespace Update {

namespace {

std::vector<int> versionNumbers(const std::string& version)
{
    std::vector<int> numbers;
    for (const auto& piece : String::tokenizeV(version, "._"))
        numbers.push_back(static_cast<int>(String::toInteger(piece, 0)));
    return numbers;
}

const std::string& versionOf(const std::shared_ptr<Package>& package)
{
    static const std::string none;
    return package ? package->version() : none;
}

} // namespace

int Versions::compareVersions(const std::string& a, const std::string& b)
{
    std::vector<int> left = versionNumbers(a);
    std::vector<int> right = versionNumbers(b);
    const size_t length = std::max(left.size(), right.size());
    left.resize(length, 0);
    right.resize(length, 0);
    for (size_t i = 0; i < length; ++i) {
        if (left[i] < right[i])
            return -1;
        if (left[i] > right[i])
            return 1;
    }
    return 0;
}

int Versions::compareVersions(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b)
{
    return compareVersions(versionOf(a), versionOf(b));
}

bool Versions::checkVersion(const Oskel::Core::Logger& logger, const std::shared_ptr<Package>& remote,
                            const std::shared_ptr<Package>& current, const std::shared_ptr<Package>& pending,
                            bool allowDowngrade, const PackageList& history)
{
    logger.log(Log::Info, "Update available : current=%s, pending=%s, remote=%s, downgrade=%s",
               versionOf(current).c_str(), versionOf(pending).c_str(), versionOf(remote).c_str(),
               allowDowngrade ? "allowed" : "not-allowed");

    // With downgrades allowed any other version is taken; without, only a
    // newer one.
    auto alreadyThere = [allowDowngrade](int comparison) {
        return allowDowngrade ? comparison == 0 : comparison >= 0;
    };
    if (current && alreadyThere(compareVersions(current, remote))) {
        logger.log(Log::Info, "No update required.");
        return false;
    }
    if (pending && alreadyThere(compareVersions(pending, remote))) {
        logger.log(Log::Info, "An update is already pending for installation : pending=%s, remote=%s",
                   versionOf(pending).c_str(), versionOf(remote).c_str());
        return false;
    }
    const size_t failures = history.findByVersion(versionOf(remote)).findByStatus(Package::Failed).size();
    if (failures > static_cast<size_t>(MaxFailedInstalls)) {
        logger.log(Log::Warning, "WARN: Installation of this update has already failed %d time(s). Skipping.",
                   static_cast<int>(failures));
        return false;
    }
    return true;
}

} // namespace Update

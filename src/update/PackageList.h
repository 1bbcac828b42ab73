#pragma once

#include "update/Package.h"

#include <memory>
#include <string>
#include <vector>

class DateTime;

namespace Update {

// An ordered list of shared packages. The filters return new lists that
// point to the same package objects.
class PackageList
{
public:
    PackageList() = default;

    void add(std::shared_ptr<Package> package);
    void clear();
    size_t size() const;
    // The entry added last, or empty.
    std::shared_ptr<Package> latest() const;
    const std::vector<std::shared_ptr<Package>>& items() const;

    PackageList findByStatus(Package::Status status) const;
    PackageList findByType(Package::Type type) const;
    // Exact, case-sensitive version text.
    PackageList findByVersion(const std::string& version) const;
    // Install date strictly earlier than the time.
    PackageList findBefore(const DateTime& time) const;

private:
    std::vector<std::shared_ptr<Package>> m_packages;
};

} // namespace Update

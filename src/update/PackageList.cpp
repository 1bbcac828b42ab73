#include "update/PackageList.h"

#include "DateTime.h"

namespace Update {

namespace {

template <class Keep>
PackageList filter(const std::vector<std::shared_ptr<Package>>& packages, Keep keep)
{
    PackageList result;
    for (const auto& package : packages) {
        if (package && keep(*package))
            result.add(package);
    }
    return result;
}

} // namespace

void PackageList::add(std::shared_ptr<Package> package)
{
    m_packages.push_back(std::move(package));
}

void PackageList::clear()
{
    m_packages.clear();
}

size_t PackageList::size() const
{
    return m_packages.size();
}

std::shared_ptr<Package> PackageList::latest() const
{
    return m_packages.empty() ? std::shared_ptr<Package>() : m_packages.back();
}

const std::vector<std::shared_ptr<Package>>& PackageList::items() const
{
    return m_packages;
}

PackageList PackageList::findByStatus(Package::Status status) const
{
    return filter(m_packages, [status](const Package& p) { return p.status() == status; });
}

PackageList PackageList::findByType(Package::Type type) const
{
    return filter(m_packages, [type](const Package& p) { return p.type() == type; });
}

PackageList PackageList::findByVersion(const std::string& version) const
{
    return filter(m_packages, [&version](const Package& p) { return p.version() == version; });
}

PackageList PackageList::findBefore(const DateTime& time) const
{
    return filter(m_packages, [&time](const Package& p) { return p.installDate() < time; });
}

} // namespace Update

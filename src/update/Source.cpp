#include "update/Source.h"

#include "update/Package.h"
#include "update/PackageCheck.h"

namespace Update {

Source::Source(const std::string& name) : Oskel::Core::Logger("Update::Source::" + name), m_name(name) {}

Source::~Source() = default;

void Source::notifyDownloadStarted(std::shared_ptr<Package>, std::shared_ptr<Package>) {}

void Source::notifyDownloadFinished(std::shared_ptr<Package>, std::shared_ptr<Package>, bool) {}

void Source::notifyVerifyFinished(std::shared_ptr<Package>, std::shared_ptr<Package>, bool) {}

void Source::notifyUpdateStarted(std::shared_ptr<Package>, std::shared_ptr<Package>) {}

void Source::notifyUpdateFinished(std::shared_ptr<Package>, std::shared_ptr<Package>, bool) {}

bool Source::verifyPackage(const std::shared_ptr<Package>& package) const
{
    return package && PackageCheck::verify(*package, *this);
}

} // namespace Update

#include "update/Installer.h"

#include "update/Package.h"
#include "update/PackageCheck.h"

namespace Update {

Installer::Installer(const std::string& name) : Oskel::Core::Logger(name), m_name(name) {}

Installer::~Installer() = default;

void Installer::setLogPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logPath = path;
}

std::string Installer::logPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logPath;
}

void Installer::setRunLockPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runLockPath = path;
}

std::string Installer::runLockPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runLockPath;
}

void Installer::setStatusPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statusPath = path;
}

std::string Installer::statusPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statusPath;
}

bool Installer::verifyPackage(const std::shared_ptr<Package>& package) const
{
    return package && PackageCheck::verify(*package, *this);
}

} // namespace Update

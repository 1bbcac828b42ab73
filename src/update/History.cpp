#include "update/History.h"

#include "DateTime.h"
#include "String.h"
#include "Utils.h"
#include "update/PackageCheck.h"

#include <fstream>

namespace Update {

namespace {
const char* const DateFormat = "%Y-%m-%d %H:%M:%S";
}

History::History(const std::string& path) : Oskel::Core::Logger("Update::History"), m_path(path)
{
    load();
    print();
    clean();
}

void History::load()
{
    log(Log::Info, "Loading updated history from : %s", m_path.c_str());
    std::ifstream in(m_path);
    if (!in.is_open()) {
        log(Log::Warning, "WARN: Could not open history file: %s", m_path.c_str());
        return;
    }
    // Older versions left the links it holds readable by all.
    Utils::closeToOthers(m_path);
    PackageList loaded;
    std::string line;
    while (std::getline(in, line)) {
        auto package = std::make_shared<Package>();
        package->fromCSV(line);
        if (package->isValid())
            loaded.add(package);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packages = loaded;
    log(Log::Info, "Loaded update history : %d entries", static_cast<int>(m_packages.size()));
}

bool History::save()
{
    log(Log::Info, "Saving Update history to : %s", m_path.c_str());
    // Saves land in the order they were taken: two threads that each took
    // a copy must not leave the older one on disk.
    std::lock_guard<std::mutex> order(m_saveMutex);
    std::string content;
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& package : m_packages.items())
            content += package->toCSV() + "\n";
        count = static_cast<int>(m_packages.size());
    }
    // Its lines hold the packages' direct links, which may carry a password.
    if (!Utils::writeFileAtomic(m_path, content, true)) {
        log(Log::Error, "ERROR: Could not open file: %s", m_path.c_str());
        return false;
    }
    log(Log::Info, "Saved update history : %d entries", count);
    return true;
}

void History::print() const
{
    const PackageList entries = packages();
    if (entries.size() == 0)
        return;
    const std::string line(99, '-');
    log(Log::Info, "%s", line.c_str());
    log(Log::Info, "| %-95s |", "Update History");
    log(Log::Info, "%s", line.c_str());
    log(Log::Info, "|   # | Version | Status     | Title                | Downloaded           | Installed            |");
    log(Log::Info, "%s", line.c_str());
    int number = 1;
    const auto& items = entries.items();
    for (auto it = items.rbegin(); it != items.rend(); ++it, ++number) {
        const Package& package = **it;
        log(Log::Info, "| % 3d | %-7s | %-10s | %-20s | %-20s | %-20s |", number, package.version().c_str(),
            package.statusStr().c_str(), package.title().c_str(),
            package.downloadDate().toString(DateFormat).c_str(),
            package.installDate().toString(DateFormat).c_str());
    }
    log(Log::Info, "%s", line.c_str());
    log(Log::Info, "| %-95s |", String::format("Total : %d ", static_cast<int>(entries.size())).c_str());
    log(Log::Info, "%s", line.c_str());
}

int History::clean()
{
    return clean(DateTime::currentDateTime().addDays(-KeepDays));
}

int History::clean(const DateTime& cutOff)
{
    log(Log::Info, "Cleaning previous update packages before (keepDays=%d) : %s", KeepDays,
        cutOff.toString(DateFormat).c_str());
    // The entries are read back from a file on disk: a package file is
    // deleted only when it lies in the history's own folder, never wherever
    // a tampered line points.
    const std::string folder =
        m_path.find_first_of("/\\") == std::string::npos ? std::string(".") : Utils::getPathFromFilepath(m_path);
    int count = 0;
    const PackageList old = packages().findBefore(cutOff);
    for (const auto& package : old.items()) {
        const std::string file = package->filepath();
        if (!Utils::fileExists(file))
            continue;
        if (!PackageCheck::isInFolder(file, folder)) {
            log(Log::Warning, "WARN: Not deleting a file outside the storage folder : %s", file.c_str());
            continue;
        }
        log(Log::Info, "Deleting : %s", file.c_str());
        Utils::deleteFile(file);
        ++count;
    }
    log(Log::Info, "Cleaned %d file(s)", count);
    return count;
}

bool History::add(std::shared_ptr<Package> package)
{
    if (!package)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packages.add(std::move(package));
    }
    return save();
}

std::shared_ptr<Package> History::current(Package::Type type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packages.findByType(type).findByStatus(Package::Updated).latest();
}

PackageList History::packages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packages;
}

} // namespace Update

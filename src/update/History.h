#pragma once

#include "Logger.h"
#include "update/PackageList.h"

#include <memory>
#include <mutex>
#include <string>

namespace Update {

// The record of installed and failed packages of one updater, kept in
// "bundles.ini" (one package line per entry, oldest first). Creating it
// loads the file, prints it and deletes the package files of installations
// older than 30 days.
class History : public Oskel::Core::Logger
{
public:
    static constexpr int KeepDays = 30;

    explicit History(const std::string& path);

    void load();
    // Writes the whole file atomically; false when it could not be written
    // (the entries stay in memory for the next save).
    bool save();
    void print() const;
    // Deletes package files of entries installed before the cut-off; only
    // files that lie in the history's own folder are touched. Returns how
    // many were deleted.
    int clean();
    int clean(const DateTime& cutOff);

    // Adds the entry and saves the file; false when the file could not be
    // written (the entry stays in memory and goes with the next save).
    bool add(std::shared_ptr<Package> package);
    // The latest entry of the type with status Updated, or empty.
    std::shared_ptr<Package> current(Package::Type type) const;
    // A snapshot of the entries: additions and readings come from different
    // threads, so no reference to the list itself is handed out.
    PackageList packages() const;

    const std::string& path() const { return m_path; }

private:
    const std::string m_path;
    mutable std::mutex m_mutex;
    std::mutex m_saveMutex;
    PackageList m_packages;
};

} // namespace Update

#pragma once

#include "TestSupport.h"

#include <algorithm>
#include <dirent.h>
#include <string>
#include <vector>

// What the inspector's tests look at: folders the uploads leave behind and
// the fake commands they ran.
namespace testsupport {

// Sorted names in a folder; none for a missing folder.
inline std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The logged command lines of the fake command name, in order.
inline std::vector<std::string> commandsNamed(const std::string& name)
{
    std::vector<std::string> out;
    for (const std::string& line : fakeCommandLog())
        if (line == name || line.rfind(name + " ", 0) == 0)
            out.push_back(line);
    return out;
}

inline int journalctlRuns()
{
    return static_cast<int>(commandsNamed("journalctl").size());
}

// timedatectl's answer to one subcommand from a fixture file.
inline void answerTimedatectl(const std::string& subcommand, const std::string& fixtureName)
{
    setFakeSubcommand("timedatectl", subcommand, readFile(fixturesDir() + "/timedatectl/" + fixtureName));
}

} // namespace testsupport

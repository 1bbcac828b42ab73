#pragma once

#include "TestSupport.h"

#include <string>
#include <vector>

// What the inspector's tests look at: folders the uploads leave behind and
// the fake commands they ran.
namespace testsupport {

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
    setFakeSubcommand("timedatectl", subcommand, readFixture("timedatectl/" + fixtureName));
}

} // namespace testsupport

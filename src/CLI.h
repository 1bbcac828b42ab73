#pragma once

#include <string>

// The command line of the kelmon program.
namespace CLI {

struct Options
{
    // The number of -v options, at most 5.
    int logLevel = 0;
    bool logToStderr = false;
    bool logColor = false;
    // Points into the process arguments, or at the built-in default. A
    // relative path resolves in the executable's folder.
    const char* confFile = nullptr;
};

// "kelmon v<version> (<build date>, <build time>)" and a newline.
std::string appInfo();
std::string appUsage();

// Ends the process for -h (after the usage) and -V; throws
// std::runtime_error("Could not parse arguments") for an unknown option or a
// missing argument.
Options parse(int argc, char** argv);

} // namespace CLI

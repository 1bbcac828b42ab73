#include "CLI.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <stdexcept>

namespace CLI {

namespace {
constexpr const char* AppName = "kelmon";
constexpr const char* AppVersion = KELMON_VERSION;
constexpr const char* DefaultConfFile = "kelmon.conf";
constexpr int MaxLogLevel = 5;
} // namespace

std::string appInfo()
{
    return std::string(AppName) + " v" + AppVersion + " (" + __DATE__ + ", " + __TIME__ + ")\n";
}

std::string appUsage()
{
    return "Usage:\n"
           "  kelmon [options]\n"
           "Options:\n"
           "  -h, --help    : Print this screen and exit.\n"
           "  -V, --version : Print version and exit.\n"
           "  -v, --verbose : Increases verbosity level of log messages.\n"
           "  -e, --stderr  : Print messages to stderr as well as syslog.\n"
           "  -c, --color   : Use VT100 terminal color codes for messages.\n"
           "  -f, --conf    : Configuration file. Default is 'kelmon.conf'.\n"
           "Example:\n"
           "  kelmon -ecvv --conf kelmon.conf\n"
           "\n";
}

Options parse(int argc, char** argv)
{
    static const struct option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, 'v'},
        {"stderr", no_argument, nullptr, 'e'},
        {"color", no_argument, nullptr, 'c'},
        {"conf", required_argument, nullptr, 'f'},
        {nullptr, 0, nullptr, 0},
    };

    Options options;
    options.confFile = DefaultConfFile;
    // getopt_long keeps its place in globals: start from the first argument
    // whoever parsed before.
    optind = 1;
    for (;;) {
        const int letter = getopt_long(argc, argv, "hVvecf:", longOptions, nullptr);
        if (letter == -1)
            break;
        switch (letter) {
        case 'h':
            std::fputs(appUsage().c_str(), stdout);
            std::fflush(stdout);
            std::exit(0);
        case 'V':
            std::fflush(stdout);
            std::exit(0);
        case 'v':
            if (options.logLevel < MaxLogLevel)
                ++options.logLevel;
            break;
        case 'e':
            options.logToStderr = true;
            break;
        case 'c':
            options.logColor = true;
            break;
        case 'f':
            options.confFile = optarg;
            break;
        default:
            throw std::runtime_error("Could not parse arguments");
        }
    }
    return options;
}

} // namespace CLI

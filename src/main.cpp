#include "CLI.h"
#include "Log.h"
#include "Manager.h"
#include "Utils.h"

#include <cstdio>
#include <exception>
#include <memory>

// The one manager of the process. Its deleter waits for the service to stop.
std::shared_ptr<vorn::Manager> manager;

int main(int argc, char** argv)
{
    std::fputs(CLI::appInfo().c_str(), stdout);
    std::fflush(stdout);
    try {
        const CLI::Options options = CLI::parse(argc, argv);
        Log::open("kelmon", options.logToStderr, options.logColor);
        Log::setLevel(static_cast<Log::Level>(options.logLevel));
        Log::info("%s v%s started", "kelmon", KELMON_VERSION);
        Log::info("Log level is : %d", options.logLevel);
        // Every relative path, the configuration file's included, resolves in
        // the executable's folder from here on.
        const std::string appPath = Utils::changeToAppPath();
        Log::info("App path is  : %s", appPath.c_str());
        manager = vorn::Manager::create(options.confFile);
        manager->run(true);
    } catch (const std::exception& e) {
        std::printf("ERROR: %s\n", e.what());
        std::fflush(stdout);
        return 1;
    } catch (...) {
        std::printf("ERROR: unknown failure\n");
        std::fflush(stdout);
        return 1;
    }
    return 0;
}

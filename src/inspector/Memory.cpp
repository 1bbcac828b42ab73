#include "inspector/Memory.h"

#include "inspector/Units.h"

#include "Log.h"
#include "String.h"
#include "SystemPaths.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace Memory {

namespace {

// The number after the line's first word, which the kernel gives in kB.
uint64_t bytesOf(const std::string& line)
{
    std::vector<std::string> words = String::split(line, " \t");
    return words.size() < 2 ? 0 : Inspector::bytesFromKiB(words[1]);
}

} // namespace

float Stats::usage() const
{
    return Inspector::percentOf(used, total);
}

nlohmann::json Stats::toJson() const
{
    return nlohmann::json{
        {"total", total}, {"free", free}, {"used", used}, {"usage", static_cast<double>(usage())}};
}

Stats stats()
{
    Log::debug("[Inspector::Memory] Reading /proc/meminfo ...");
    Stats result;
    std::ifstream in(SystemPaths::proc("meminfo"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("MemTotal") != std::string::npos)
            result.total = bytesOf(line);
        else if (line.find("MemAvailable") != std::string::npos)
            result.free = bytesOf(line);
    }
    // A file without MemTotal must not make "used" wrap around.
    result.used = result.total > result.free ? result.total - result.free : 0;
    return result;
}

} // namespace Memory

#include "inspector/Memory.h"

#include "Log.h"
#include "String.h"
#include "SystemPaths.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace Memory {

namespace {

// The number after the line's first word, in kB as the kernel lists it.
uint64_t kilobytes(const std::string& line)
{
    std::vector<std::string> words = String::split(line, " \t");
    if (words.size() < 2)
        return 0;
    long long value = String::toInteger(words[1], 10);
    // Kept small enough to turn into bytes.
    if (value <= 0 || static_cast<uint64_t>(value) > UINT64_MAX / 1024)
        return 0;
    return static_cast<uint64_t>(value);
}

} // namespace

float Stats::usage() const
{
    if (total == 0)
        return 0;
    return static_cast<float>(static_cast<double>(used) * 100.0 / static_cast<double>(total));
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
            result.total = kilobytes(line);
        else if (line.find("MemAvailable") != std::string::npos)
            result.free = kilobytes(line);
    }
    // A file without MemTotal must not make "used" wrap around.
    result.used = result.total > result.free ? result.total - result.free : 0;
    result.used *= 1024;
    result.total *= 1024;
    result.free *= 1024;
    return result;
}

} // namespace Memory

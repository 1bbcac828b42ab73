#include "inspector/CPU.h"

#include "String.h"
#include "SystemPaths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// The counters in /proc/stat order.
unsigned long CPU::CpuInfoLine::* const g_counters[] = {
    &CPU::CpuInfoLine::user,    &CPU::CpuInfoLine::nice,   &CPU::CpuInfoLine::system,
    &CPU::CpuInfoLine::idle,    &CPU::CpuInfoLine::iowait, &CPU::CpuInfoLine::irq,
    &CPU::CpuInfoLine::softirq, &CPU::CpuInfoLine::steal,  &CPU::CpuInfoLine::guest,
    &CPU::CpuInfoLine::guest_nice,
};

// A decimal counter, or 0 for a word that is not one.
unsigned long readCounter(const std::string& word)
{
    if (word.empty() || word[0] < '0' || word[0] > '9')
        return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(word.c_str(), &end, 10);
    return errno == 0 && *end == '\0' ? value : 0;
}

// The kernel's counters grow without bound; the sums and differences are
// taken modulo 2^32 so that a sum passing that limit between the readings
// still gives the right difference.
uint32_t busyTicks(const CPU::CpuInfoLine& l)
{
    return static_cast<uint32_t>(l.user) + static_cast<uint32_t>(l.nice) + static_cast<uint32_t>(l.system)
           + static_cast<uint32_t>(l.irq) + static_cast<uint32_t>(l.softirq) + static_cast<uint32_t>(l.steal)
           + static_cast<uint32_t>(l.guest) + static_cast<uint32_t>(l.guest_nice);
}

uint32_t idleTicks(const CPU::CpuInfoLine& l)
{
    return static_cast<uint32_t>(l.idle) + static_cast<uint32_t>(l.iowait);
}

} // namespace

CPU::CPU()
{
    m_name = readName();
    updateUsage();
    m_coreCount = static_cast<int64_t>(coreUsage.size());
}

CPU& CPU::updateUsage()
{
    log(Log::Debug, "Updating usage...");
    previous = takeSnapshot();
    if (sampleIntervalMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sampleIntervalMs));
    current = takeSnapshot();
    std::vector<float> percentages = compare(previous, current);
    if (!percentages.empty()) {
        // /proc/stat lists the line of all processors first.
        m_usage = percentages.front();
        coreUsage.assign(percentages.begin() + 1, percentages.end());
    }
    return *this;
}

nlohmann::json CPU::toJson() const
{
    nlohmann::json cores = nlohmann::json::array();
    for (float value : coreUsage)
        cores.push_back(static_cast<double>(value));
    return nlohmann::json{{"name", m_name}, {"usage", static_cast<double>(m_usage)}, {"cores", cores}};
}

std::string CPU::readName()
{
    log(Log::Debug, "Reading model name...");
    std::ifstream in(SystemPaths::proc("cpuinfo"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("model name") == std::string::npos)
            continue;
        std::string::size_type colon = line.find(':');
        if (colon == std::string::npos)
            break;
        return colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
    }
    return "Undefined";
}

std::vector<CPU::CpuInfoLine> CPU::takeSnapshot()
{
    log(Log::Debug, "Taking cpu snapshot...");
    std::vector<CpuInfoLine> lines;
    std::ifstream in(SystemPaths::proc("stat"));
    std::string text;
    while (std::getline(in, text)) {
        if (text.find("cpu") == std::string::npos)
            continue;
        std::vector<std::string> words = String::split(text, " \t");
        if (words.empty())
            continue;
        CpuInfoLine line;
        line.name = words[0] == "cpu" ? "total" : words[0].substr(std::min<std::size_t>(3, words[0].size()));
        for (std::size_t i = 0; i < std::size(g_counters) && i + 1 < words.size(); ++i)
            line.*g_counters[i] = readCounter(words[i + 1]);
        lines.push_back(line);
    }
    return lines;
}

std::vector<float> CPU::compare(const std::vector<CpuInfoLine>& first, const std::vector<CpuInfoLine>& second)
{
    const std::size_t common = std::min(first.size(), second.size());
    std::vector<float> result;
    result.reserve(common);
    for (std::size_t i = 0; i < common; ++i) {
        const float busy = static_cast<float>(static_cast<uint32_t>(busyTicks(second[i]) - busyTicks(first[i])));
        const float idle = static_cast<float>(static_cast<uint32_t>(idleTicks(second[i]) - idleTicks(first[i])));
        result.push_back(busy * 100.0f / (idle + busy));
    }
    return result;
}

void CPU::log(Log::Level level, const char* format, ...)
{
    if (!Log::enabled(level))
        return;
    std::string prefixed = std::string("[Inspector::CPU] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

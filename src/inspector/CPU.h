#pragma once

#include "Log.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The processor's model name and how busy it is, in total and per core, from
// two readings of the kernel's cpu counters (/proc/stat below
// SystemPaths::Proc) taken sampleIntervalMs apart.
//
// No lock: the owner serialises updates and hands out copies.
class CPU
{
public:
    // One cpu line of /proc/stat; counters the line lacks are 0.
    struct CpuInfoLine
    {
        std::string name;   // "total" for the "cpu" line, else the core number
        unsigned long user = 0;
        unsigned long nice = 0;
        unsigned long system = 0;
        unsigned long idle = 0;
        unsigned long iowait = 0;
        unsigned long irq = 0;
        unsigned long softirq = 0;
        unsigned long steal = 0;
        unsigned long guest = 0;
        unsigned long guest_nice = 0;
    };

    // Reads the model name and takes a first sample, so it blocks for
    // sampleIntervalMs.
    CPU();
    virtual ~CPU() = default;
    CPU(const CPU&) = default;
    CPU& operator=(const CPU&) = default;

    // Takes two readings sampleIntervalMs apart and recomputes the usage.
    // Without a readable cpu line the last values stay.
    CPU& updateUsage();

    float usage() const { return m_usage; }
    int64_t coreCount() const { return m_coreCount; }
    std::string name() const { return m_name; }
    // {"name", "usage", "cores": [per-core percent]}; a percentage over a
    // period in which no counter moved is NaN and shows as null.
    nlohmann::json toJson() const;

    static std::string readName();
    static std::vector<CpuInfoLine> takeSnapshot();
    // Busy share in percent of each line of first against the line at the same
    // position of second. Only the lines both readings have are compared: a
    // core that went offline in between makes the second reading shorter.
    static std::vector<float> compare(const std::vector<CpuInfoLine>& first,
                                      const std::vector<CpuInfoLine>& second);

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    int64_t sampleIntervalMs = 100;
    std::vector<CpuInfoLine> previous;
    std::vector<CpuInfoLine> current;
    std::vector<float> coreUsage;

private:
    float m_usage = 0;
    int64_t m_coreCount = 0;
    std::string m_name;
};

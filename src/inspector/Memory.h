#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

// Total and available memory from the kernel's /proc/meminfo (below
// SystemPaths::Proc).
namespace Memory {

// All in bytes.
struct Stats
{
    uint64_t total = 0;   // MemTotal
    uint64_t free = 0;    // MemAvailable
    uint64_t used = 0;    // MemTotal - MemAvailable

    // Percent of total in use; 0 when total is 0.
    float usage() const;
    // {"total", "free", "used", "usage"}
    nlohmann::json toJson() const;
};

// One reading; all zeros when the file cannot be read.
Stats stats();

} // namespace Memory

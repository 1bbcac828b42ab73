#pragma once

#include "inspector/CPU.h"
#include "inspector/Disks.h"
#include "inspector/Memory.h"

#include <nlohmann/json.hpp>

namespace Inspector {

// The inspector's last CPU, disk and memory sample. A new value samples the
// CPU, so building one blocks for the CPU's sample interval.
struct Statistics
{
    CPU cpu;
    Disks::List disks;
    Memory::Stats memory;

    // {"cpu", "disks", "memory"}
    nlohmann::json toJson() const;
};

} // namespace Inspector

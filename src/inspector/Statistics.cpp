#include "inspector/Statistics.h"

namespace Inspector {

nlohmann::json Statistics::toJson() const
{
    return nlohmann::json{{"cpu", cpu.toJson()}, {"disks", disks.toJson()}, {"memory", memory.toJson()}};
}

} // namespace Inspector

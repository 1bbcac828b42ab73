#pragma once

#include "String.h"

#include <cstdint>
#include <string>

// The arithmetic the probes share on the kernel's and df's figures.
namespace Inspector {

// part × 100 / whole in double precision, as the single-precision value the
// documents carry; 0 for an empty whole rather than a division by zero.
inline float percentOf(uint64_t part, uint64_t whole)
{
    if (whole == 0)
        return 0;
    return static_cast<float>(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

// A count of 1024-byte units in text, in bytes; 0 for text that is not a
// positive number or too large to hold in bytes.
inline uint64_t bytesFromKiB(const std::string& text)
{
    long long units = String::toInteger(text, 10);
    if (units <= 0 || static_cast<uint64_t>(units) > UINT64_MAX / 1024)
        return 0;
    return static_cast<uint64_t>(units) * 1024;
}

} // namespace Inspector

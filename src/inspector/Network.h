#pragma once

#include "DateTime.h"

#include <cstdint>
#include <map>
#include <string>

// Bytes received and sent per network interface, from the counters under
// /sys/class/net (SystemPaths::SysClassNet). The set of interfaces is fixed
// when the probe is built; loopback, dummy, peer-to-peer, modem-data, tunnel
// and bridge interfaces are left out.
//
// No lock: one thread at a time uses it.
class Network
{
public:
    struct Stats
    {
        // The counters themselves in the stored map, the bytes over the
        // period [from, to] in a result of update().
        uint64_t rxBytes = 0;
        uint64_t txBytes = 0;
        DateTime from;
        DateTime to;
    };

    Network();

    void init();
    // Per watched interface, the bytes since the previous reading. A counter
    // lower than before (interface removed or recreated, counter reset) counts
    // from zero: its current value is the difference.
    std::map<std::string, Stats> update();
    Stats readStats(const std::string& name);

    static int64_t readInt(const std::string& path);
    // Whole seconds since boot; 0 when unknown.
    static uint64_t readUptime();
    static bool inBlacklist(const std::string& name);

    DateTime bootTime;
    std::map<std::string, Stats> interfaces;
};

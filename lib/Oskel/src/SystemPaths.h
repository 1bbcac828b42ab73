#pragma once

#include <string>

// Locations of the system files and folders the agent reads or edits. They are
// process-wide settings with the real paths as defaults so that tests can point
// them at fixture trees instead of the machine's own /proc, /sys and /etc.
class SystemPaths
{
public:
    enum Path
    {
        Proc,            // "/proc"
        SysClassNet,     // "/sys/class/net"
        Timezone,        // "/etc/timezone"
        TimesyncdConf,   // "/etc/systemd/timesyncd.conf"
        Scratch,         // "/tmp"
        Count
    };

    static std::string get(Path which);
    static void set(Path which, const std::string& value);
    static void reset();

    // Convenience: the path of a file below the configured /proc.
    static std::string proc(const std::string& relative);
};

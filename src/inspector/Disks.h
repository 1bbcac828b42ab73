#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The device's local file systems as "df" lists them, asked afresh at each
// call.
namespace Disks {

// One file system; sizes in bytes.
struct Stats
{
    std::string name;    // source, such as a device path
    std::string mount;   // mount point
    std::string type;    // file-system type
    uint64_t total = 0;
    uint64_t free = 0;   // available to ordinary users
    uint64_t used = 0;

    // Percent of total in use; 0 when total is 0.
    float usage() const;
    // {"name", "mount", "type", "total", "free", "used", "usage"}
    nlohmann::json toJson() const;
};

// The file systems in the order df printed them.
class List : public std::vector<Stats>
{
public:
    using std::vector<Stats>::vector;

    // The first entry mounted on "/", or an empty record.
    Stats rootfs() const;
    // An array of the entries, or null for an empty list.
    nlohmann::json toJson() const;
};

// Runs "df" and parses its lines; an empty list when it gives nothing usable.
List mounts();

} // namespace Disks

#include "inspector/Disks.h"

#include "inspector/Units.h"

#include "Log.h"
#include "Shell.h"
#include "String.h"

namespace Disks {

namespace {

// --sync waits for pending writes to reach the storage.
constexpr int DfLimitMs = 30000;

// Memory-backed and read-only image file systems say nothing about storage.
bool skippedType(const std::string& type)
{
    return type == "devtmpfs" || type == "tmpfs" || type == "squashfs";
}

} // namespace

float Stats::usage() const
{
    return Inspector::percentOf(used, total);
}

nlohmann::json Stats::toJson() const
{
    return nlohmann::json{{"name", name}, {"mount", mount}, {"type", type}, {"total", total},
                          {"free", free}, {"used", used},   {"usage", static_cast<double>(usage())}};
}

Stats List::rootfs() const
{
    for (const Stats& disk : *this)
        if (disk.mount == "/")
            return disk;
    return Stats();
}

nlohmann::json List::toJson() const
{
    if (empty())
        return nullptr;
    nlohmann::json array = nlohmann::json::array();
    for (const Stats& disk : *this)
        array.push_back(disk.toJson());
    return array;
}

List mounts()
{
    // --sync flushes pending writes first so that the figures are current;
    // --local leaves network file systems out. Its complaints about single
    // mounts are no table rows. The limit keeps a storage that no longer
    // answers from holding the statistics pass.
    std::string output;
    List list;
    if (Shell::execute("df --print-type --local --sync 2>/dev/null", output, DfLimitMs) == -1) {
        Log::error("[Inspector::Disks] ERROR: df : %s", Log::cut(output).c_str());
        return list;
    }
    for (const std::string& line : String::split(output, "\n")) {
        std::vector<std::string> words = String::split(line, " \t");
        if (words.size() < 7 || words[0].find("Filesystem") != std::string::npos)
            continue;
        if (skippedType(words[1]))
            continue;
        Stats disk;
        disk.name = words[0];
        disk.type = words[1];
        disk.total = Inspector::bytesFromKiB(words[2]);
        disk.used = Inspector::bytesFromKiB(words[3]);
        disk.free = Inspector::bytesFromKiB(words[4]);
        disk.mount = words[6];
        list.push_back(disk);
    }
    return list;
}

} // namespace Disks

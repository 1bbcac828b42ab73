#include "inspector/Disks.h"

#include "String.h"
#include "Utils.h"

#include <cstdint>

namespace Disks {

namespace {

// df sizes are 1K blocks; a column that is not a number (such as "-") is 0.
uint64_t blockBytes(const std::string& word)
{
    long long blocks = String::toInteger(word, 10);
    if (blocks <= 0 || static_cast<uint64_t>(blocks) > UINT64_MAX / 1024)
        return 0;
    return static_cast<uint64_t>(blocks) * 1024;
}

// Memory-backed and read-only image file systems say nothing about storage.
bool skippedType(const std::string& type)
{
    return type == "devtmpfs" || type == "tmpfs" || type == "squashfs";
}

} // namespace

float Stats::usage() const
{
    if (total == 0)
        return 0;
    return static_cast<float>(static_cast<double>(used) * 100.0 / static_cast<double>(total));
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
    // --local leaves network file systems out.
    const std::string output = Utils::execute("df --print-type --local --sync");
    List list;
    for (const std::string& line : String::split(output, "\n")) {
        std::vector<std::string> words = String::split(line, " \t");
        if (words.size() < 7 || words[0].find("Filesystem") != std::string::npos)
            continue;
        if (skippedType(words[1]))
            continue;
        Stats disk;
        disk.name = words[0];
        disk.type = words[1];
        disk.total = blockBytes(words[2]);
        disk.used = blockBytes(words[3]);
        disk.free = blockBytes(words[4]);
        disk.mount = words[6];
        list.push_back(disk);
    }
    return list;
}

} // namespace Disks

#include "inspector/Network.h"

#include "String.h"
#include "SystemPaths.h"
#include "Utils.h"

#include <cmath>
#include <fstream>
#include <vector>

namespace {

// Interfaces whose traffic is not the device's own: loopback, dummies,
// peer-to-peer links, modem data channels, tunnels and bridges.
const std::vector<std::string>& Blacklist()
{
    static const std::vector<std::string> patterns = {"lo", "dummy*", "p2p*", "rmnet*", "sit*", "bridge*"};
    return patterns;
}

uint64_t sinceLast(uint64_t current, uint64_t previous)
{
    return current >= previous ? current - previous : current;
}

} // namespace

Network::Network()
{
    init();
}

void Network::init()
{
    const uint64_t uptime = readUptime();
    bootTime = DateTime::currentDateTime();
    // An uptime beyond the range of addSeconds is not a real one.
    if (uptime <= static_cast<uint64_t>(INT32_MAX))
        bootTime.addSeconds(-static_cast<int>(uptime));
    interfaces.clear();
    for (const std::string& path : Utils::listDirectories(SystemPaths::get(SystemPaths::SysClassNet))) {
        const std::string name = Utils::getFilenameFromFilepath(path);
        if (!inBlacklist(name))
            interfaces[name] = readStats(name);
    }
}

std::map<std::string, Network::Stats> Network::update()
{
    std::map<std::string, Stats> result;
    for (auto& [name, stored] : interfaces) {
        const Stats current = readStats(name);
        Stats& delta = result[name];
        delta.rxBytes = sinceLast(current.rxBytes, stored.rxBytes);
        delta.txBytes = sinceLast(current.txBytes, stored.txBytes);
        delta.from = stored.to;
        delta.to = current.to;
        stored.rxBytes = current.rxBytes;
        stored.txBytes = current.txBytes;
        stored.to = current.to;
    }
    return result;
}

Network::Stats Network::readStats(const std::string& name)
{
    const std::string folder = Utils::combinePath(SystemPaths::get(SystemPaths::SysClassNet), name);
    Stats stats;
    const int64_t rx = readInt(folder + "/statistics/rx_bytes");
    const int64_t tx = readInt(folder + "/statistics/tx_bytes");
    stats.rxBytes = rx > 0 ? static_cast<uint64_t>(rx) : 0;
    stats.txBytes = tx > 0 ? static_cast<uint64_t>(tx) : 0;
    stats.from = bootTime;
    stats.to = DateTime::currentDateTime();
    return stats;
}

int64_t Network::readInt(const std::string& path)
{
    const std::vector<unsigned char> bytes = Utils::readFile(path);
    return String::toInteger(std::string(bytes.begin(), bytes.end()), 10);
}

uint64_t Network::readUptime()
{
    std::ifstream in(SystemPaths::proc("uptime"));
    std::string line;
    if (!std::getline(in, line))
        return 0;
    const std::vector<std::string> words = String::split(line, " ");
    if (words.empty())
        return 0;
    const double seconds = String::toDouble(words[0]);
    // Also keeps NaN and negative text out of the conversion.
    if (!(seconds >= 0) || seconds >= 18446744073709551616.0)
        return 0;
    return static_cast<uint64_t>(seconds);
}

bool Network::inBlacklist(const std::string& name)
{
    for (const std::string& pattern : Blacklist())
        if (Utils::match(name, pattern))
            return true;
    return false;
}

// The probes against the machine's own /proc and /sys/class/net, read only:
// the fixtures must not drift from what a real kernel prints.

#include "inspector/CPU.h"
#include "inspector/Memory.h"
#include "inspector/Network.h"

#include "SystemPaths.h"
#include "Utils.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

class ProbesSmokeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SystemPaths::set(SystemPaths::Proc, "/proc");
        SystemPaths::set(SystemPaths::SysClassNet, "/sys/class/net");
    }
};

} // namespace

TEST_F(ProbesSmokeTest, RealProcFiles)
{
    CPU cpu;
    EXPECT_FALSE(cpu.name().empty());
    EXPECT_GE(cpu.coreCount(), 1);
    EXPECT_EQ(cpu.coreUsage.size(), static_cast<std::size_t>(cpu.coreCount()));
    EXPECT_EQ(cpu.current.front().name, "total");
    EXPECT_EQ(cpu.current.back().name, std::to_string(cpu.coreCount() - 1));
    // 100 ms of a running machine moves the counters of all processors.
    EXPECT_FALSE(std::isnan(cpu.usage()));
    EXPECT_GE(cpu.usage(), 0);
    EXPECT_LE(cpu.usage(), 100);

    Memory::Stats memory = Memory::stats();
    EXPECT_GT(memory.total, 0u);
    EXPECT_GT(memory.free, 0u);
    EXPECT_EQ(memory.used + memory.free, memory.total);
    EXPECT_GT(memory.usage(), 0);
    EXPECT_LT(memory.usage(), 100);

    EXPECT_GT(Network::readUptime(), 0u);
}

TEST_F(ProbesSmokeTest, RealNetworkInterfaces)
{
    Network network;
    std::size_t watched = 0;
    for (const std::string& path : Utils::listDirectories("/sys/class/net")) {
        const std::string name = Utils::getFilenameFromFilepath(path);
        SCOPED_TRACE(name);
        EXPECT_EQ(network.interfaces.count(name), Network::inBlacklist(name) ? 0u : 1u);
        watched += Network::inBlacklist(name) ? 0 : 1;
    }
    EXPECT_EQ(network.interfaces.size(), watched);
    EXPECT_EQ(network.interfaces.count("lo"), 0u);
    EXPECT_TRUE(network.bootTime < DateTime::currentDateTime());

    std::map<std::string, Network::Stats> result = network.update();
    EXPECT_EQ(result.size(), network.interfaces.size());
}

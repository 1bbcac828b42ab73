#include "inspector/Network.h"

#include "ProbeFixture.h"

#include <cstdint>
#include <vector>

using namespace testsupport;

namespace {

class NetworkTest : public ProbeTest
{
protected:
    void setCounters(const std::string& name, uint64_t rx, uint64_t tx)
    {
        ASSERT_TRUE(Utils::makePath(netPath(name + "/statistics")));
        writeFile(netPath(name + "/statistics/rx_bytes"), std::to_string(rx) + "\n");
        writeFile(netPath(name + "/statistics/tx_bytes"), std::to_string(tx) + "\n");
    }

    static std::vector<std::string> names(const std::map<std::string, Network::Stats>& map)
    {
        std::vector<std::string> keys;
        for (const auto& entry : map)
            keys.push_back(entry.first);
        return keys;
    }
};

} // namespace

TEST_F(NetworkTest, BlacklistedInterfacesAreNotWatched)
{
    struct Row { const char* name; bool blacklisted; } rows[] = {
        {"lo", true},          {"dummy0", true},   {"sit0", true},      {"p2p-dev-wlan0", true},
        {"rmnet_data0", true}, {"bridge0", true},  {"dummy", true},     {"eth0", false},
        {"wlan0", false},      {"br0", false},     {"lo0", false},      {"usb0", false},
        {"wwan0", false},      {"tun0", false},    {"xsit0", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Network::inBlacklist(r.name), r.blacklisted);
        setCounters(r.name, 1, 2);
    }
    // A file beside the interfaces and a hidden folder are not interfaces.
    writeFile(netPath("bonding_masters"), "\n");
    ASSERT_TRUE(Utils::makePath(netPath(".hidden/statistics")));

    Network network;
    EXPECT_EQ(names(network.interfaces),
              (std::vector<std::string>{"br0", "eth0", "lo0", "tun0", "usb0", "wlan0", "wwan0", "xsit0"}));
    EXPECT_EQ(names(network.update()), names(network.interfaces));
}

TEST_F(NetworkTest, UpdateReportsBytesSinceThePreviousReading)
{
    struct Step { uint64_t rx, tx; uint64_t rxDelta, txDelta; };
    struct Row { const char* name; uint64_t rx, tx; std::vector<Step> steps; } rows[] = {
        {"growing", 1000, 500, {{1500, 800, 500, 300}, {1600, 800, 100, 0}}},
        {"idle", 70, 80, {{70, 80, 0, 0}, {70, 80, 0, 0}}},
        // A counter lower than before started again from zero: what it holds
        // now is what was counted since.
        {"counter reset", 5000000, 9000, {{1200, 9500, 1200, 500}, {1300, 9600, 100, 100}}},
        {"beyond 32 bits", 4294967000ull, 1, {{4294968000ull, 1, 1000, 0}}},
    };
    for (const Row& r : rows)
        setCounters(r.name, r.rx, r.tx);
    Network network;
    for (std::size_t step = 0; step < 2; ++step) {
        for (const Row& r : rows)
            if (step < r.steps.size())
                setCounters(r.name, r.steps[step].rx, r.steps[step].tx);
        std::map<std::string, Network::Stats> previous = network.interfaces;
        std::map<std::string, Network::Stats> result = network.update();
        for (const Row& r : rows) {
            if (step >= r.steps.size())
                continue;
            SCOPED_TRACE(std::string(r.name) + " step " + std::to_string(step));
            const Step& s = r.steps[step];
            EXPECT_EQ(result[r.name].rxBytes, s.rxDelta);
            EXPECT_EQ(result[r.name].txBytes, s.txDelta);
            // Adjacent periods: each starts where the previous reading ended.
            EXPECT_TRUE(result[r.name].from == previous[r.name].to);
            EXPECT_TRUE(result[r.name].to == network.interfaces[r.name].to);
            EXPECT_EQ(network.interfaces[r.name].rxBytes, s.rx);
            EXPECT_EQ(network.interfaces[r.name].txBytes, s.tx);
            EXPECT_TRUE(network.interfaces[r.name].from == network.bootTime);
        }
    }
}

TEST_F(NetworkTest, RemovedAndAddedInterfaces)
{
    setCounters("eth0", 1000, 2000);
    setCounters("wlan0", 10, 20);
    Network network;
    ASSERT_TRUE(Utils::removePath(netPath("wlan0")));
    setCounters("usb0", 5, 5);

    // A removed interface keeps its entry and reads 0 from then on.
    std::map<std::string, Network::Stats> result = network.update();
    EXPECT_EQ(names(result), (std::vector<std::string>{"eth0", "wlan0"}));
    EXPECT_EQ(result["wlan0"].rxBytes, 0u);
    EXPECT_EQ(result["wlan0"].txBytes, 0u);
    EXPECT_EQ(network.interfaces["wlan0"].rxBytes, 0u);

    // Back with fresh counters: counted from zero.
    setCounters("wlan0", 300, 400);
    result = network.update();
    EXPECT_EQ(result["wlan0"].rxBytes, 300u);
    EXPECT_EQ(result["wlan0"].txBytes, 400u);
}

TEST_F(NetworkTest, BootTimeFromUptime)
{
    struct Row { const char* uptime; bool present; uint64_t seconds; } rows[] = {
        {"3600.57 14000.21\n", true, 3600},
        {"  42 1\n", true, 42},
        {"", true, 0},
        {"garbage\n", true, 0},
        {"-5.0 1\n", true, 0},
        {"", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.uptime);
        Utils::deleteFile(procPath("uptime"));
        if (r.present)
            writeFile(procPath("uptime"), r.uptime);
        EXPECT_EQ(Network::readUptime(), r.seconds);
        DateTime before = DateTime::currentDateTime();
        Network network;
        DateTime after = DateTime::currentDateTime();
        const double back = DateTime::diff(before, network.bootTime);
        EXPECT_LE(back, static_cast<double>(r.seconds));
        EXPECT_GE(back, static_cast<double>(r.seconds) - DateTime::diff(after, before) - 1);
    }
}

TEST_F(NetworkTest, ReadIntTakesTheLeadingNumber)
{
    struct Row { const char* text; bool present; int64_t value; } rows[] = {
        {"123456789012\n", true, 123456789012},
        {"  77", true, 77},
        {"12abc", true, 12},
        {"abc", true, 0},
        {"", true, 0},
        {"", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        Utils::deleteFile(tempPath("value"));
        if (r.present)
            writeFile(tempPath("value"), r.text);
        EXPECT_EQ(Network::readInt(tempPath("value")), r.value);
    }
}

TEST_F(NetworkTest, NoInterfaceFolder)
{
    ASSERT_TRUE(Utils::removePath(netPath("")));
    Network network;
    EXPECT_TRUE(network.interfaces.empty());
    EXPECT_TRUE(network.update().empty());
}

#include "inspector/Statistics.h"

#include "ProbeFixture.h"

using namespace testsupport;

namespace {

using InspectorStatisticsTest = ProbeTest;

} // namespace

TEST_F(InspectorStatisticsTest, DocumentHoldsTheThreeSamples)
{
    procFromFixture("cpuinfo", "cpuinfo-x86");
    procFromFixture("stat", "stat-4core-a");
    procFromFixture("meminfo", "meminfo");
    setFakeCommand("df", fixture("df"));

    Inspector::Statistics stats;
    stats.disks = Disks::mounts();
    stats.memory = Memory::stats();
    const nlohmann::json doc = stats.toJson();
    EXPECT_EQ(doc.size(), 3u);
    // Both readings were the same file: the percentages are NaN, which only
    // compare equal as text.
    EXPECT_EQ(doc["cpu"].dump(), stats.cpu.toJson().dump());
    EXPECT_EQ(doc["cpu"]["name"], "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
    EXPECT_EQ(doc["cpu"]["cores"].size(), 4u);
    EXPECT_EQ(doc["memory"], stats.memory.toJson());
    EXPECT_EQ(doc["memory"]["total"], 3884096ull * 1024);
    EXPECT_EQ(doc["disks"], stats.disks.toJson());
    EXPECT_EQ(doc["disks"].size(), 3u);

    // A copy carries the same sample.
    Inspector::Statistics copy = stats;
    EXPECT_EQ(copy.toJson().dump(), doc.dump());

    stats.disks.clear();
    EXPECT_TRUE(stats.toJson()["disks"].is_null());
}

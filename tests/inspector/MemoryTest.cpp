#include "inspector/Memory.h"

#include "ProbeFixture.h"

using namespace testsupport;

namespace {

using MemoryTest = ProbeTest;

} // namespace

TEST_F(MemoryTest, TotalsAndUsageFromMeminfo)
{
    struct Row { const char* name; std::string text; bool present; uint64_t total, free, used; float usage; } rows[] = {
        {"real file", fixture("meminfo"), true, 3884096ull * 1024, 2913072ull * 1024, 971024ull * 1024,
         25.0000f},
        {"quarter free", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n", true, 1024000, 256000, 768000, 75},
        // A later matching line overrides an earlier one.
        {"repeated lines", "MemTotal: 10 kB\nMemAvailable: 1 kB\nMemTotal: 1000 kB\n", true, 1024000, 1024,
         1022976, 99.9f},
        {"no MemAvailable", "MemTotal: 1000 kB\nMemFree: 250 kB\n", true, 1024000, 0, 1024000, 100},
        // "used" must not wrap around when MemTotal is missing.
        {"no MemTotal", "MemAvailable: 250 kB\n", true, 0, 256000, 0, 0},
        {"garbage", "MemTotal: lots\nMemAvailable: -5 kB\n", true, 0, 0, 0, 0},
        {"missing file", "", false, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Utils::deleteFile(procPath("meminfo"));
        if (r.present)
            writeFile(procPath("meminfo"), r.text);
        Memory::Stats stats = Memory::stats();
        EXPECT_EQ(stats.total, r.total);
        EXPECT_EQ(stats.free, r.free);
        EXPECT_EQ(stats.used, r.used);
        EXPECT_NEAR(stats.usage(), r.usage, 0.01);
    }
}

TEST_F(MemoryTest, DocumentCarriesBytesAndSinglePrecisionUsage)
{
    Memory::Stats stats;
    stats.total = 3 * 1024;
    stats.used = 1024;
    stats.free = 2 * 1024;
    // One third as a float, widened: the decimal text of the float's value.
    EXPECT_EQ(stats.toJson().dump(), R"({"free":2048,"total":3072,"usage":33.33333206176758,"used":1024})");
    EXPECT_EQ(Memory::Stats().toJson().dump(), R"({"free":0,"total":0,"usage":0.0,"used":0})");
}

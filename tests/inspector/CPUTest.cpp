#include "inspector/CPU.h"

#include "ProbeFixture.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

namespace {

using Percentages = std::vector<float>;

class CpuTest : public ProbeTest
{
protected:
    // Lets the probe's next update see `next` as its second reading: /proc/stat
    // is replaced the moment the first reading has closed the file, well
    // inside the probe's sample interval.
    void swapStatAfterFirstReading(CPU& cpu, const std::string& next)
    {
        const std::string stat = procPath("stat");
        writeFile(stat + ".next", next);
        int fd = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GE(::inotify_add_watch(fd, stat.c_str(), IN_CLOSE_NOWRITE), 0);
        bool swapped = false;
        std::thread swapper([&] {
            struct pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) == 1)
                swapped = std::rename((stat + ".next").c_str(), stat.c_str()) == 0;
        });
        cpu.sampleIntervalMs = 1000;
        cpu.updateUsage();
        swapper.join();
        ::close(fd);
        ASSERT_TRUE(swapped);
    }
};

std::string describe(const Percentages& values)
{
    std::string text;
    for (float v : values)
        text += std::to_string(v) + " ";
    return text;
}

std::string withoutLine(const std::string& text, const std::string& prefix)
{
    std::string::size_type start = text.find("\n" + prefix);
    if (start == std::string::npos)
        return text;
    return text.substr(0, start) + text.substr(text.find('\n', start + 1));
}

// NaN (no tick at all in the period) compares equal to NaN here.
void expectPercentages(const Percentages& actual, const Percentages& expected)
{
    ASSERT_EQ(actual.size(), expected.size()) << describe(actual);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(actual[i])) << "line " << i << ": " << actual[i];
        else
            EXPECT_FLOAT_EQ(actual[i], expected[i]) << "line " << i;
    }
}

} // namespace

TEST_F(CpuTest, ModelNameIsTheFirstModelNameLine)
{
    struct Row { const char* fixture; const char* text; const char* name; } rows[] = {
        {"cpuinfo-arm", nullptr, "ARMv8 Processor rev 4 (v8l)"},   // the second processor's line is not read
        {"cpuinfo-x86", nullptr, "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"},
        {"cpuinfo-nomodel", nullptr, "Undefined"},
        {nullptr, "model name\t: \n", ""},
        {nullptr, "model name:\n", ""},
        {nullptr, "", "Undefined"},
        {nullptr, nullptr, "Undefined"},   // no /proc/cpuinfo
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fixture ? r.fixture : r.text ? r.text : "missing");
        Utils::deleteFile(procPath("cpuinfo"));
        if (r.fixture)
            procFromFixture("cpuinfo", r.fixture);
        else if (r.text)
            writeFile(procPath("cpuinfo"), r.text);
        EXPECT_EQ(CPU::readName(), r.name);
    }
}

TEST_F(CpuTest, SnapshotTakesEveryCpuLineWithItsCounters)
{
    writeFile(procPath("stat"), "cpu  1 2 3 4 5 6 7 8 9 10\n"
                                "cpu0 11 12 13 14\n"            // an old kernel's four counters
                                "cpu1 21 x 23 4294967296 25\n"  // an unreadable counter stays 0
                                "intr 5 6 7\nctxt 99\n");
    std::vector<CPU::CpuInfoLine> lines = CPU::takeSnapshot();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].name, "total");
    EXPECT_EQ(lines[1].name, "0");
    EXPECT_EQ(lines[2].name, "1");
    const CPU::CpuInfoLine& t = lines[0];
    EXPECT_EQ(std::vector<unsigned long>({t.user, t.nice, t.system, t.idle, t.iowait, t.irq, t.softirq,
                                          t.steal, t.guest, t.guest_nice}),
              std::vector<unsigned long>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(lines[1].idle, 14u);
    EXPECT_EQ(lines[1].iowait, 0u);
    EXPECT_EQ(lines[2].nice, 0u);
    EXPECT_EQ(lines[2].idle, 4294967296u);

    Utils::deleteFile(procPath("stat"));
    EXPECT_TRUE(CPU::takeSnapshot().empty());
}

TEST_F(CpuTest, PercentagesComparePairsOfReadingsLineByLine)
{
    const float nan = std::nanf("");
    struct Row { const char* name; std::string first; std::string second; Percentages expected; } rows[] = {
        // The total comes from the "cpu" line, not from the mean of the cores.
        {"four cores", fixture("stat-4core-a"), fixture("stat-4core-b"), {30, 50, 0, 75, 12.5}},
        // Core 3 went offline: only the lines both readings have are compared.
        {"shorter second reading", fixture("stat-4core-a"), fixture("stat-3core-b"), {30, 50, 0, 75}},
        {"longer second reading", withoutLine(fixture("stat-4core-a"), "cpu3 "), fixture("stat-4core-b"),
         {30, 50, 0, 75}},
        {"no tick moved", fixture("stat-4core-a"), fixture("stat-4core-a"), {nan, nan, nan, nan, nan}},
        {"four counters", "cpu 10 0 10 80\n", "cpu 20 0 10 90\n", {50}},
        // A sum passing 2^32 between the readings still gives the difference.
        {"sum passes 2^32", "cpu 4294967290 0 0 100\n", "cpu 4294967300 0 0 130\n", {25}},
        {"no second reading", fixture("stat-4core-a"), "", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        writeFile(procPath("stat"), r.first);
        std::vector<CPU::CpuInfoLine> first = CPU::takeSnapshot();
        writeFile(procPath("stat"), r.second);
        std::vector<CPU::CpuInfoLine> second = CPU::takeSnapshot();
        // Exact-size copies, so that a read past the end is caught.
        expectPercentages(CPU::compare(std::vector<CPU::CpuInfoLine>(first.begin(), first.end()),
                                       std::vector<CPU::CpuInfoLine>(second.begin(), second.end())),
                          r.expected);
    }
}

TEST_F(CpuTest, UpdateTakesTotalAndCoresFromTwoReadings)
{
    procFromFixture("cpuinfo", "cpuinfo-arm");
    procFromFixture("stat", "stat-4core-a");
    CPU cpu;
    EXPECT_EQ(cpu.name(), "ARMv8 Processor rev 4 (v8l)");
    EXPECT_EQ(cpu.coreCount(), 4);
    // Both readings were equal: no share can be told, and the document says so.
    EXPECT_EQ(cpu.toJson().dump(),
              R"js({"cores":[null,null,null,null],"name":"ARMv8 Processor rev 4 (v8l)","usage":null})js");

    swapStatAfterFirstReading(cpu, fixture("stat-4core-b"));
    EXPECT_FLOAT_EQ(cpu.usage(), 30);
    expectPercentages(cpu.coreUsage, {50, 0, 75, 12.5});
    EXPECT_EQ(cpu.toJson().dump(),
              R"js({"cores":[50.0,0.0,75.0,12.5],"name":"ARMv8 Processor rev 4 (v8l)","usage":30.0})js");
    EXPECT_EQ(cpu.previous.size(), 5u);
    EXPECT_EQ(cpu.current.size(), 5u);

    // A core going offline shortens the list but not the count of cores.
    procFromFixture("stat", "stat-4core-a");
    swapStatAfterFirstReading(cpu, fixture("stat-3core-b"));
    expectPercentages(cpu.coreUsage, {50, 0, 75});
    EXPECT_EQ(cpu.coreCount(), 4);

    // Without a readable /proc/stat the last values stay.
    Utils::deleteFile(procPath("stat"));
    cpu.sampleIntervalMs = 0;
    cpu.updateUsage();
    EXPECT_FLOAT_EQ(cpu.usage(), 30);
    expectPercentages(cpu.coreUsage, {50, 0, 75});
}

TEST_F(CpuTest, WithoutProcFilesTheProbeHasFallbackValues)
{
    CPU cpu;
    EXPECT_EQ(cpu.name(), "Undefined");
    EXPECT_EQ(cpu.coreCount(), 0);
    EXPECT_EQ(cpu.usage(), 0);
    EXPECT_EQ(cpu.toJson().dump(), R"js({"cores":[],"name":"Undefined","usage":0.0})js");
}

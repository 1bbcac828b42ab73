#include "inspector/Disks.h"

#include "ProbeFixture.h"

using namespace testsupport;

namespace {

Disks::Stats disk(const char* name, const char* type, uint64_t totalKb, uint64_t usedKb, uint64_t freeKb,
                  const char* mount)
{
    Disks::Stats d;
    d.name = name;
    d.type = type;
    d.mount = mount;
    d.total = totalKb * 1024;
    d.used = usedKb * 1024;
    d.free = freeKb * 1024;
    return d;
}

void expectDisks(const Disks::List& actual, const std::vector<Disks::Stats>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(actual[i].name, expected[i].name);
        EXPECT_EQ(actual[i].type, expected[i].type);
        EXPECT_EQ(actual[i].mount, expected[i].mount);
        EXPECT_EQ(actual[i].total, expected[i].total);
        EXPECT_EQ(actual[i].used, expected[i].used);
        EXPECT_EQ(actual[i].free, expected[i].free);
    }
}

class DisksTest : public ProbeTest
{
protected:
    void SetUp() override
    {
        ProbeTest::SetUp();
        // df --sync flushes the machine's disks when real: the fake must answer.
        ASSERT_EQ(Utils::execute("command -v df"), fakesBinDir() + "/df\n");
    }
};

} // namespace

TEST_F(DisksTest, LocalFileSystemsFromDfLines)
{
    const std::string header = "Filesystem     Type 1K-blocks    Used Available Use% Mounted on\n";
    struct Row { const char* name; std::string output; int status; std::vector<Disks::Stats> disks; } rows[] = {
        // Memory-backed and image file systems are left out; a mount point
        // with a blank keeps only its first word.
        {"real output", fixture("df"), 0,
         {disk("/dev/root", "ext4", 15023184, 6184028, 8195356, "/"),
          disk("/dev/mmcblk0p1", "vfat", 258095, 50356, 207739, "/boot"),
          disk("/dev/sda1", "ext4", 122030352, 7245464, 108544372, "/media/USB")}},
        {"sizes that are no numbers", header + "/dev/x ext4 - 12 -3 - /data\n", 0,
         {disk("/dev/x", "ext4", 0, 12, 0, "/data")}},
        {"tabs and short lines", "/dev/y\tbtrfs\t100\t50\t50\t50%\t/\n/dev/z ext4 1 2 3 /short\n", 0,
         {disk("/dev/y", "btrfs", 100, 50, 50, "/")}},
        {"only the header", header, 0, {}},
        {"only skipped types", header + "tmpfs tmpfs 10 0 10 0% /run\nudev devtmpfs 5 0 5 0% /dev\n", 0, {}},
        {"df failing", "", 1, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        setFakeCommand("df", r.output, r.status, "df: cannot read table of mounted file systems\n");
        expectDisks(Disks::mounts(), r.disks);
    }
    for (const std::string& line : fakeCommandLog())
        EXPECT_EQ(line, "df --print-type --local --sync");
    EXPECT_EQ(fakeCommandLog().size(), std::size(rows));
}

TEST_F(DisksTest, RootFileSystemAndDocuments)
{
    Disks::List list = {disk("/dev/sda1", "vfat", 100, 10, 90, "/boot"),
                        disk("overlay", "overlay", 3, 1, 2, "/"),
                        disk("/dev/root", "ext4", 1000, 250, 700, "/")};
    // Two entries on "/": the first printed one counts.
    EXPECT_EQ(list.rootfs().name, "overlay");
    EXPECT_EQ(list.toJson().dump(),
              R"([{"free":92160,"mount":"/boot","name":"/dev/sda1","total":102400,"type":"vfat","usage":10.0,"used":10240},)"
              R"({"free":2048,"mount":"/","name":"overlay","total":3072,"type":"overlay","usage":33.33333206176758,"used":1024},)"
              R"({"free":716800,"mount":"/","name":"/dev/root","total":1024000,"type":"ext4","usage":25.0,"used":256000}])");

    Disks::List noRoot = {disk("/dev/sda1", "vfat", 100, 10, 90, "/boot")};
    Disks::Stats none = noRoot.rootfs();
    EXPECT_EQ(none.name, "");
    EXPECT_EQ(none.mount, "");
    EXPECT_EQ(none.total, 0u);
    EXPECT_EQ(none.usage(), 0);   // size 0: no division

    EXPECT_TRUE(Disks::List().toJson().is_null());
}

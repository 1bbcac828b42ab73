#include "update/Package.h"

#include "DateTime.h"
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

using namespace testsupport;
using Update::Package;

namespace {

const char* const Format = "%Y-%m-%d %H:%M:%S";
const std::string Md5 = "0123456789abcdef0123456789abcdef";

Package fromLine(const std::string& line)
{
    Package package;
    package.fromCSV(line);
    return package;
}

void expectSameFields(const Package& a, const Package& b)
{
    EXPECT_EQ(a.version(), b.version());
    EXPECT_EQ(a.status(), b.status());
    EXPECT_EQ(a.title(), b.title());
    EXPECT_EQ(a.downloadDate().toString(Format), b.downloadDate().toString(Format));
    EXPECT_EQ(a.installDate().toString(Format), b.installDate().toString(Format));
    EXPECT_EQ(a.algorithm(), b.algorithm());
    EXPECT_EQ(a.checksum(), b.checksum());
    EXPECT_EQ(a.filepath(), b.filepath());
    EXPECT_EQ(a.type(), b.type());
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.url(), b.url());
}

} // namespace

TEST(PackageTest, ValidityNeedsAVersionASizeOrALink)
{
    EXPECT_FALSE(Package().isValid());
    EXPECT_TRUE(fromLine("1.0,Pending,,,,,,,software,0").isValid());
    EXPECT_TRUE(fromLine(",Pending,,,,,,,software,12").isValid());
    EXPECT_TRUE(fromLine(",Pending,,,,,,p.zip,software,0,http://h/p.zip").isValid());
}

TEST(PackageTest, CsvLinesRoundTrip)
{
    struct Case
    {
        const char* name;
        std::string line;
    };
    const Case cases[] = {
        {"empty url", "1.4.2,Updated,Release v1.4.2,2024-05-01 14:03:09,2024-05-02 08:00:00,MD5," + Md5 +
                          ",/data/sw/1.4.2_" + Md5 + ".sys,software,1234,"},
        {"empty title", "2.0.0,Failed,,2024-05-01 14:03:09,1970-01-01 00:00:00,SHA256,abcdef,/data/fw/f.zip,"
                        "firmware,99,"},
        {"with url", "3.1,Pending,T,2024-05-01 14:03:09,1970-01-01 00:00:00,MD5,,/data/sw/x.zip,software,0,"
                     "http://h/a,b/x.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Package first = fromLine(c.line);
        ASSERT_TRUE(first.isValid());
        EXPECT_EQ(first.toCSV(), c.line);
        expectSameFields(first, fromLine(first.toCSV()));
    }
    EXPECT_EQ(fromLine(cases[2].line).url(), "http://h/a,b/x.zip");
    EXPECT_EQ(fromLine(cases[1].line).title(), "");
    EXPECT_EQ(fromLine(cases[1].line).type(), Package::Firmware);
    EXPECT_EQ(fromLine(cases[0].line).path(), "/data/sw");
}

TEST(PackageTest, CsvReadsUnknownNamesAsDefaults)
{
    Package package = fromLine("1.0,Exploded,t,,,MD5,ab,/d/f.sys,FIRMWARE,0x10,");
    EXPECT_EQ(package.status(), Package::Pending);
    EXPECT_EQ(package.type(), Package::Software);
    EXPECT_EQ(package.size(), 16u);

    // A line of too few fields leaves the package as it was.
    Package kept = fromLine("1.0,Pending,t,,,MD5,ab,/d/f.sys,software,5");
    kept.fromCSV("9.9,Updated");
    kept.fromCSV("   ");
    EXPECT_EQ(kept.version(), "1.0");
    EXPECT_EQ(kept.size(), 5u);

    EXPECT_EQ(Package::statusToString(static_cast<Package::Status>(42)), "<unknown>");
    EXPECT_EQ(Package::typeToString(static_cast<Package::Type>(0)), "<unknown>");
}

// A title from the server with a comma or a line break must not shift the
// fields of the state files: the type and the status would be read wrong.
TEST(PackageTest, TextFieldsCannotShiftTheLine)
{
    nlohmann::json attributes = {{"fw_version", "2.1.0"},
                                 {"fw_title", "Fix, then\nreboot,\r\nnow"},
                                 {"fw_checksum_algorithm", "SHA256"},
                                 {"fw_checksum", Md5},
                                 {"fw_size", 2048}};
    Package package;
    package.fromJson(attributes, Package::Firmware);
    package.setPath("/data/fw");
    package.setStatus(Package::Updated);
    ASSERT_TRUE(package.isValid());

    const std::string line = package.toCSV();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    Package back = fromLine(line);
    EXPECT_EQ(back.type(), Package::Firmware);
    EXPECT_EQ(back.status(), Package::Updated);
    EXPECT_EQ(back.size(), 2048u);
    EXPECT_EQ(back.checksum(), Md5);
    EXPECT_EQ(back.filepath(), "/data/fw/2.1.0_" + Md5 + ".sys");
    EXPECT_EQ(back.url(), "");
    EXPECT_EQ(back.title().find(','), std::string::npos);
    EXPECT_NE(back.title().find("Fix"), std::string::npos);
    EXPECT_NE(back.title().find("now"), std::string::npos);
}

TEST(PackageTest, FromFileReadsVersionAndChecksumFromTheName)
{
    writeFile(tempPath("2.10.3_abc.sys"), "12345");
    Package package;
    package.fromFile(tempPath("2.10.3_abc.sys"), 0);
    EXPECT_EQ(package.version(), "2.10.3");
    EXPECT_EQ(package.checksum(), "abc");
    EXPECT_EQ(package.algorithm(), "MD5");
    EXPECT_EQ(package.title(), "Release v2.10.3");
    EXPECT_EQ(package.path(), tempDir());
    EXPECT_EQ(package.size(), 5u);
    EXPECT_TRUE(package.isValid());

    Package remote;
    remote.fromFile("/data/sw/1.4.2_" + Md5 + ".sys", 700);
    EXPECT_EQ(remote.size(), 700u);
    EXPECT_EQ(remote.filename(), "1.4.2_" + Md5 + ".sys");

    Package bad;
    bad.fromFile("/data/sw/latest.sys", 10);
    EXPECT_FALSE(bad.isValid());
}

TEST(PackageTest, FromJsonCases)
{
    Package software;
    software.fromJson({{"sw_version", "v1.2.0"},
                       {"sw_title", "t"},
                       {"sw_url", "http://h/d/1.2.0_" + Md5 + ".zip"},
                       {"sw_checksum_algorithm", "SHA512"},
                       {"sw_checksum", "ff"},
                       {"sw_size", 77}},
                      Package::Software);
    EXPECT_EQ(software.version(), "1.2.0");
    EXPECT_EQ(software.algorithm(), "MD5");
    EXPECT_EQ(software.size(), 0u);
    EXPECT_EQ(software.filename(), "1.2.0_" + Md5 + ".zip");
    EXPECT_EQ(software.checksum(), Md5);
    EXPECT_TRUE(software.isValid());

    Package firmware;
    firmware.fromJson({{"fw_version", "3.0"},
                       {"fw_title", "t"},
                       {"fw_checksum_algorithm", "SHA256"},
                       {"fw_checksum", "beef"},
                       {"fw_size", "big"}},
                      Package::Firmware);
    EXPECT_EQ(firmware.version(), "3.0");
    EXPECT_EQ(firmware.checksum(), "beef");
    EXPECT_EQ(firmware.filename(), "3.0_beef.sys");
    EXPECT_EQ(firmware.size(), 0u);
    EXPECT_TRUE(firmware.isValid());

    Package none;
    none.fromJson({{"fw_title", "t"}}, Package::Firmware);
    EXPECT_FALSE(none.isValid());
}

// The offered size is read without any cast that could wrap or overflow:
// only 0 .. 2^31 - 1 makes a package, either type.
TEST(PackageTest, FromJsonSizes)
{
    const struct
    {
        nlohmann::json size;
        bool valid;
        uint64_t expected;
    } cases[] = {
        {0, true, 0},
        {1234, true, 1234},
        {2147483647, true, 2147483647u},
        {2147483647.0, true, 2147483647u},
        {2147483647.9, true, 2147483647u},
        {2147483648.0, false, 0},
        {2147483648.5, false, 0},
        {12.7, true, 12},
        {true, true, 1},
        {-1, false, 0},
        {-0.5, true, 0},
        {2147483648LL, false, 0},
        {3000000000u, false, 0},
        {1e20, false, 0},
        {-1e20, false, 0},
        {std::numeric_limits<double>::infinity(), false, 0},
        {std::numeric_limits<double>::quiet_NaN(), false, 0},
        {18446744073709551615u, false, 0},
    };
    for (const char* p : {"sw_", "fw_"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(p) + c.size.dump());
            const std::string prefix = p;
            Package package;
            package.fromJson({{prefix + "version", "1.0.0"},
                              {prefix + "title", "t"},
                              {prefix + "checksum_algorithm", "SHA256"},
                              {prefix + "checksum", "beef"},
                              {prefix + "size", c.size}},
                             prefix == "fw_" ? Package::Firmware : Package::Software);
            EXPECT_EQ(package.isValid(), c.valid);
            if (c.valid) {
                EXPECT_EQ(package.size(), c.expected);
            }
            // A copy and a package line keep the verdict.
            Package copy(package);
            EXPECT_EQ(copy.isValid(), c.valid);
        }
    }
}

TEST(PackageTest, DescriptionNamesTheFields)
{
    Package package = fromLine("1.0,Updated,Title,2024-05-01 14:03:09,,MD5,ab,/d/f.sys,firmware,2500000,");
    const std::string text = package.toString();
    EXPECT_NE(text.find(" Update Package (FIRMWARE)\n"), std::string::npos);
    EXPECT_NE(text.find(" Status        : Updated\n"), std::string::npos);
    EXPECT_NE(text.find(" Size          : 2.5 MB\n"), std::string::npos);
    EXPECT_NE(text.find(" Checksum      : (MD5) ab\n"), std::string::npos);
}

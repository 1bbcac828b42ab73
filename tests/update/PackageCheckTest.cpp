#include "update/PackageCheck.h"

#include "Crypto.h"
#include "FakeTools.h"
#include "Logger.h"
#include "PackageFixtures.h"
#include "String.h"
#include "SystemPaths.h"
#include "TestSupport.h"
#include "Utils.h"
#include "update/History.h"
#include "update/Package.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace testsupport;
using namespace updatetest;
using Update::Package;
using Update::PackageCheck;

namespace {

const Oskel::Core::Logger logger("Update::Test");

// A package file in the storage folder with the given content.
std::shared_ptr<Package> stored(const std::string& name, const std::string& content,
                                const std::string& algorithm, const std::string& checksum)
{
    const std::string folder = tempPath("storage/software");
    Utils::makePath(folder);
    writeFile(Utils::combinePath(folder, name), content);
    auto package = std::make_shared<Package>();
    package->fromCSV(String::format("1.0,Pending,t,,,%s,%s,%s,software,1,", algorithm.c_str(), checksum.c_str(),
                                    Utils::combinePath(folder, name).c_str()));
    return package;
}

} // namespace

TEST(PackageCheckTest, FieldRules)
{
    for (const char* good : {"1.2.3", "2.0.0-rc1", "1.0+build.7", "v1_2"})
        EXPECT_TRUE(PackageCheck::isVersion(good)) << good;
    for (const char* bad : {"", "1.0;touch${IFS}X", "../../x", "1/2", "1 2", "$(id)", "1'2", "1,2"})
        EXPECT_FALSE(PackageCheck::isVersion(bad)) << bad;
    EXPECT_FALSE(PackageCheck::isVersion(std::string(65, '1')));

    EXPECT_TRUE(PackageCheck::isChecksum("0123456789abcdefABCDEF"));
    EXPECT_TRUE(PackageCheck::isChecksum(""));
    for (const char* bad : {"$(id)", "ab cd", "abcg", "`id`"})
        EXPECT_FALSE(PackageCheck::isChecksum(bad)) << bad;

    for (const char* good : {"1.2.3_abc.sys", "fw-2.tar.gz", "a+b.zip"})
        EXPECT_TRUE(PackageCheck::isFileName(good)) << good;
    for (const char* bad : {"", ".hidden", "-rf", "..", "a..b", "a/b", "a\\b", "a;b.zip", "a b", "a'b", "a\nb"})
        EXPECT_FALSE(PackageCheck::isFileName(bad)) << bad;

    EXPECT_TRUE(PackageCheck::isFolder("/data/storage/software"));
    for (const char* bad : {"", "/data/it's", "/data/\"x\"", "/data/`id`", "/data/a\nb"})
        EXPECT_FALSE(PackageCheck::isFolder(bad)) << bad;

    EXPECT_FALSE(PackageCheck::isUrl("http://h/a b.zip"));
    // Algorithm names are data: only text that would forge a log line or
    // swell it is refused here; support is the checksum test's concern.
    for (const char* good : {"", "SHA256", "SHA-256", "MURMUR3_32", "MD5;touch X", "sha 1"})
        EXPECT_TRUE(PackageCheck::isAlgorithm(good)) << good;
    for (const std::string& bad : {std::string("MD5\nX"), std::string("\x7f"), std::string(65, 'A')})
        EXPECT_FALSE(PackageCheck::isAlgorithm(bad)) << bad;
}

// Package data from the server, an FTP listing or a state file that would
// become shell syntax or a path outside the storage folder makes the
// package invalid, and nothing built from it runs.
TEST(PackageCheckTest, HostilePackagesAreInvalidAndRunNothing)
{
    std::vector<std::shared_ptr<Package>> packages;
    auto fromJson = [&packages](const nlohmann::json& attributes) {
        auto package = std::make_shared<Package>();
        package->fromJson(attributes, Package::Firmware);
        package->setPath(tempPath("storage/firmware"));
        packages.push_back(package);
    };
    const std::string md5(32, 'a');
    fromJson({{"fw_version", "1.0;touch${IFS}X"}, {"fw_title", "t"}, {"fw_checksum_algorithm", "MD5"},
              {"fw_checksum", md5}, {"fw_size", 10}});
    fromJson({{"fw_version", "../../x"}, {"fw_title", "t"}, {"fw_checksum_algorithm", "MD5"},
              {"fw_checksum", md5}, {"fw_size", 10}});
    fromJson({{"fw_version", "1.0"}, {"fw_title", "t"}, {"fw_checksum_algorithm", "MD5"},
              {"fw_checksum", "$(id)"}, {"fw_size", 10}});
    fromJson({{"fw_version", "1.0"}, {"fw_title", "t"}, {"fw_checksum_algorithm", "MD5\ntouch X"},
              {"fw_checksum", md5}, {"fw_size", 10}});
    fromJson({{"fw_version", "1.0"}, {"fw_title", "t"}, {"fw_url", "http://h/a;touch${IFS}X;.zip"}});
    fromJson({{"fw_version", "1.0"}, {"fw_title", "t"}, {"fw_url", "http://h/.."}});
    fromJson({{"fw_version", "1.0"}, {"fw_title", "t"}, {"fw_url", "http://h/"}});

    auto fromFile = [&packages](const std::string& name) {
        auto package = std::make_shared<Package>();
        package->fromFile(Utils::combinePath(tempPath("storage/software"), name), 10);
        packages.push_back(package);
    };
    fromFile("1.2.3_$(touch X).sys");
    fromFile("1.2.3_abc;touch X;.sys");

    auto fromLine = [&packages](const std::string& line) {
        auto package = std::make_shared<Package>();
        package->fromCSV(line);
        packages.push_back(package);
    };
    const std::string data = tempPath("storage/software");
    fromLine("1.0;touch${IFS}X,Pending,t,,,MD5,aa," + data + "/f.zip,software,1,");
    fromLine("1.0,Pending,t,,,MD5,aa," + data + "/../../x;touch X,software,1,");
    fromLine("1.0,Pending,t,,,MD5,aa," + data + "/it's/f.zip,software,1,");
    fromLine("1.0,Pending,t,,,MD5,$(touch X)," + data + "/f.zip,software,1,");

    for (size_t i = 0; i < packages.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& package = packages[i];
        EXPECT_FALSE(package->isValid());
        EXPECT_FALSE(PackageCheck::problem(*package).empty());
        // What the installer and the updater do with a package may not run
        // anything either.
        if (!package->filename().empty() && package->filename() != ".." &&
            package->filepath().rfind(tempPath("storage/"), 0) == 0) {
            Utils::makePath(package->path());
            writeFile(package->filepath(), "data");
        }
        EXPECT_FALSE(PackageCheck::verify(*package, logger));
        package->properties();
        Update::History history(tempPath("bundles.ini"));
        history.add(package);
    }
    EXPECT_FALSE(anythingNamedX());
}

TEST(PackageCheckTest, VerifyNeedsBothSidesOfTheChecksum)
{
    const std::string content = "package bytes";
    const std::string md5 = Crypto::hash("MD5", tempPath("x")); // a missing file hashes to ""
    EXPECT_EQ(md5, "");

    writeFile(tempPath("reference"), content);
    const std::string sum = Crypto::hash("MD5", tempPath("reference"));
    const std::string sha = Crypto::hash("SHA256", tempPath("reference"));
    ASSERT_EQ(sum.size(), 32u);

    struct Case
    {
        const char* name;
        std::string algorithm;
        std::string checksum;
        bool removeFile;
        bool expected;
    };
    const Case cases[] = {
        {"matching MD5", "MD5", sum, false, true},
        {"lower-case algorithm name", "sha256", sha, false, true},
        {"mismatching", "MD5", std::string(32, '0'), false, false},
        {"upper-case checksum", "MD5", String::toUpper(sum), false, false},
        {"unsupported algorithm", "SHA1", sum, false, false},
        {"algorithm with a dash", "SHA-256", sha, false, false},
        {"algorithm with shell text", "MD5;touch X", sum, false, false},
        {"no checksum", "MD5", "", false, false},
        {"no file, no checksum", "MD5", "", true, false},
        {"no file", "MD5", sum, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto package = stored("1.0_pkg.zip", content, c.algorithm, c.checksum);
        if (c.removeFile)
            Utils::deleteFile(package->filepath());
        EXPECT_EQ(PackageCheck::verify(*package, logger), c.expected);
    }
    Package unnamed;
    EXPECT_FALSE(PackageCheck::verify(unnamed, logger));
}

TEST(PackageCheckTest, IsInFolderResolvesThePath)
{
    Utils::makePath(tempPath("store/sub"));
    writeFile(tempPath("store/f.zip"), "x");
    EXPECT_TRUE(PackageCheck::isInFolder(tempPath("store/f.zip"), tempPath("store")));
    EXPECT_TRUE(PackageCheck::isInFolder(tempPath("store/sub/../f.zip"), tempPath("store")));
    EXPECT_FALSE(PackageCheck::isInFolder(tempPath("store/sub/f.zip"), tempPath("store")));
    EXPECT_FALSE(PackageCheck::isInFolder(tempPath("store/../f.zip"), tempPath("store")));
    EXPECT_FALSE(PackageCheck::isInFolder(tempPath("store/.."), tempPath("store")));
    EXPECT_FALSE(PackageCheck::isInFolder("f.zip", tempPath("store")));
}

TEST(PackagePropertiesTest, ReadFromZipAndTarArchives)
{
    const std::string folder = tempPath("storage/software");
    Utils::makePath(tempPath("content/sub"));
    Utils::makePath(folder);
    writeFile(tempPath("content/install.sh"), "#!/bin/bash\nexit 0\n");

    // A zip may hold the file in a sub-folder.
    writeFile(tempPath("content/sub/update.properties"), "# options\n  rebootAfterUpdate = no  \n"
                                                         "installOnDownload\nunknown=1\n");
    run("cd " + Utils::shellQuote(tempPath("content")) + " && zip -qr " +
        Utils::shellQuote(folder + "/1.0.0_aa.sys") + " .");
    auto zip = std::make_shared<Package>();
    zip->fromFile(folder + "/1.0.0_aa.sys", 0);
    ASSERT_TRUE(zip->isValid());

    // A planted options file in the scratch folder is nobody's options.
    writeFile(Utils::combinePath(SystemPaths::get(SystemPaths::Scratch), "update.properties"),
              "installOnDownload=yes\nrebootAfterUpdate=yes\n");

    Package::Properties options = zip->properties();
    EXPECT_TRUE(options.loaded);
    EXPECT_FALSE(options.rebootAfterUpdate);
    EXPECT_FALSE(options.installOnDownload);

    // A tar.gz holds it at the top as "./update.properties".
    Utils::removePath(tempPath("content/sub"));
    writeFile(tempPath("content/update.properties"), "INSTALLONDOWNLOAD: yes\nREBOOTAFTERUPDATE=0\n");
    run("tar -czf " + Utils::shellQuote(folder + "/2.0.0_bb.tar.gz") + " -C " +
        Utils::shellQuote(tempPath("content")) + " .");
    auto tar = std::make_shared<Package>();
    tar->fromCSV("2.0.0,Pending,t,,,MD5,bb," + folder + "/2.0.0_bb.tar.gz,software,1,");
    options = tar->properties();
    EXPECT_TRUE(options.loaded);
    EXPECT_TRUE(options.installOnDownload);
    EXPECT_FALSE(options.rebootAfterUpdate);

    // Nothing is left behind in the scratch folder but the planted file.
    std::vector<std::string> names;
    collectNames(SystemPaths::get(SystemPaths::Scratch), names);
    EXPECT_EQ(names, std::vector<std::string>{"update.properties"});
}

// The options are unpacked in a fresh folder of the scratch folder, which is
// shared (/tmp): one in which others could move that folder is not used.
TEST(PackagePropertiesTest, ScratchFolderOthersCanRenameInIsNotUsed)
{
    const std::string folder = tempPath("storage/software");
    Utils::makePath(tempPath("content"));
    Utils::makePath(folder);
    writeFile(tempPath("content/install.sh"), "#!/bin/bash\nexit 0\n");
    writeFile(tempPath("content/update.properties"), "installOnDownload=yes\n");
    run("cd " + Utils::shellQuote(tempPath("content")) + " && zip -qr " +
        Utils::shellQuote(folder + "/1.0.0_aa.sys") + " .");
    const std::string scratch = SystemPaths::get(SystemPaths::Scratch);
    struct Row
    {
        mode_t mode;
        bool read;
    } rows[] = {{0777, false}, {0770, false}, {01777, true}, {0755, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode);
        ASSERT_EQ(::chmod(scratch.c_str(), r.mode), 0);
        auto zip = std::make_shared<Package>();
        zip->fromFile(folder + "/1.0.0_aa.sys", 0);
        ASSERT_TRUE(zip->isValid());
        const Package::Properties options = zip->properties();
        EXPECT_EQ(options.loaded, r.read);
        EXPECT_EQ(options.installOnDownload, r.read);
        EXPECT_EQ(listFolder(scratch), std::vector<std::string>{});
    }
}

TEST(PackagePropertiesTest, ArchiveWithoutOptionsGivesDefaultsAndTriesAgain)
{
    const std::string folder = tempPath("storage/software");
    Utils::makePath(tempPath("content"));
    Utils::makePath(folder);
    writeFile(tempPath("content/install.sh"), "exit 0\n");
    run("cd " + Utils::shellQuote(tempPath("content")) + " && zip -qr " +
        Utils::shellQuote(folder + "/1.0.0_aa.sys") + " .");
    auto package = std::make_shared<Package>();
    package->fromFile(folder + "/1.0.0_aa.sys", 0);

    Package::Properties options = package->properties();
    EXPECT_FALSE(options.loaded);
    EXPECT_FALSE(options.installOnDownload);
    EXPECT_TRUE(options.rebootAfterUpdate);

    // The options arrive with a later copy of the file.
    writeFile(tempPath("content/update.properties"), "installOnDownload=true\n");
    run("cd " + Utils::shellQuote(tempPath("content")) + " && zip -qr " +
        Utils::shellQuote(folder + "/1.0.0_aa.sys") + " .");
    options = package->properties();
    EXPECT_TRUE(options.loaded);
    EXPECT_TRUE(options.installOnDownload);
}

// An extraction killed at its time limit is a failure, and what it wrote of
// the file is not read as the package's options.
TEST(PackagePropertiesTest, HungExtractionIsGivenUpAndItsFileIgnored)
{
    const std::string folder = tempPath("storage/software");
    Utils::makePath(tempPath("content"));
    Utils::makePath(folder);
    writeFile(tempPath("content/update.properties"), "installOnDownload=no\n");
    run("cd " + Utils::shellQuote(tempPath("content")) + " && zip -qr " +
        Utils::shellQuote(folder + "/1.0.0_aa.sys") + " .");
    run("tar -czf " + Utils::shellQuote(folder + "/2.0.0_bb.tar.gz") + " -C " +
        Utils::shellQuote(tempPath("content")) + " .");

    // Both tools write a cut options file into their target folder and hang.
    FakeTools tools{};
    const std::string hang = "prev=\nfor a; do case $prev in -C|-d) dest=$a;; esac; prev=$a; done\n"
                             "printf 'installOnDownload=yes\\n' > \"$dest/update.properties\"\n"
                             "exec sleep 20\n";
    tools.script("unzip", hang);
    tools.script("tar", hang);
    ScopedLimit shortLimit(Package::setExtractLimitMs, 500, Package::extractLimitMs());
    for (const char* csv : {"1.0.0,Pending,t,,,MD5,aa,%s/1.0.0_aa.sys,software,1,",
                            "2.0.0,Pending,t,,,MD5,bb,%s/2.0.0_bb.tar.gz,software,1,"}) {
        auto package = std::make_shared<Package>();
        package->fromCSV(String::format(csv, folder.c_str()));
        ASSERT_TRUE(package->isValid()) << csv;
        {
            LimitWatch watch("extraction", std::chrono::milliseconds(500), std::string("hung unpacking of ") + csv);
            EXPECT_FALSE(package->extractFileTo("update.properties", tempPath("content")));
        }
        EXPECT_FALSE(Utils::fileExists(tempPath("content/update.properties"))) << csv;

        const Package::Properties options = package->properties();
        EXPECT_FALSE(options.loaded) << csv;
        EXPECT_FALSE(options.installOnDownload) << csv;
    }
    std::vector<std::string> names;
    collectNames(SystemPaths::get(SystemPaths::Scratch), names);
    EXPECT_EQ(names, std::vector<std::string>{});
}

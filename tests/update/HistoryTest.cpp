#include "update/History.h"

#include "DateTime.h"
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace testsupport;
using Update::History;
using Update::Package;
using Update::PackageList;

namespace {

const char* const Format = "%Y-%m-%d %H:%M:%S";

std::shared_ptr<Package> entry(const std::string& version, Package::Type type, Package::Status status,
                               const std::string& folder = "/data")
{
    auto package = std::make_shared<Package>();
    package->fromCSV(version + ",Pending,t,2024-01-01 00:00:00,,MD5,ab," + folder + "/" + version + ".zip," +
                     Package::typeToString(type) + ",1,");
    package->setStatus(status);
    return package;
}

std::string storage()
{
    std::string folder = tempPath("storage/software");
    Utils::makePath(folder);
    return folder;
}

} // namespace

TEST(PackageListTest, FiltersShareThePackages)
{
    PackageList list;
    EXPECT_EQ(list.latest(), nullptr);
    list.add(entry("1.0", Package::Software, Package::Updated));
    list.add(entry("1.0.0", Package::Firmware, Package::Failed));
    list.add(entry("1.0", Package::Firmware, Package::Failed));

    EXPECT_EQ(list.findByVersion("1.0").size(), 2u);
    EXPECT_EQ(list.findByType(Package::Firmware).findByStatus(Package::Failed).size(), 2u);
    EXPECT_EQ(list.latest()->type(), Package::Firmware);

    // A change through one list shows through the other.
    list.findByStatus(Package::Updated).latest()->setStatus(Package::Failed);
    EXPECT_EQ(list.items()[0]->status(), Package::Failed);

    DateTime cutOff = DateTime::currentDateTime();
    list.items()[2]->setInstallDate(DateTime::currentDateTime().addDays(1));
    EXPECT_EQ(list.findBefore(cutOff).size(), 2u);
}

TEST(HistoryTest, MissingFileLoadsEmptyAndAddCreatesIt)
{
    const std::string file = Utils::combinePath(storage(), "bundles.ini");
    History history(file);
    EXPECT_EQ(history.packages().size(), 0u);
    EXPECT_EQ(history.current(Package::Software), nullptr);

    auto first = entry("1.0", Package::Software, Package::Updated);
    history.add(first);
    history.add(entry("1.1", Package::Software, Package::Failed));
    EXPECT_EQ(readFile(file), first->toCSV() + "\n" + history.packages().latest()->toCSV() + "\n");

    History reloaded(file);
    ASSERT_EQ(reloaded.packages().size(), 2u);
    EXPECT_EQ(reloaded.packages().items()[0]->version(), "1.0");
    EXPECT_EQ(reloaded.packages().items()[1]->status(), Package::Failed);
}

TEST(HistoryTest, LoadSkipsLinesThatGiveNoValidPackage)
{
    const std::string file = Utils::combinePath(storage(), "bundles.ini");
    writeFile(file, entry("1.0", Package::Software, Package::Updated)->toCSV() + "\n" +
                        "1.1,Failed,t,x\n\n" + entry("1.2", Package::Software, Package::Failed)->toCSV() +
                        "\n" + entry("1.3", Package::Software, Package::Updated)->toCSV() + "\n" +
                        "../../x,Updated,t,,,MD5,ab,/data/f.zip,software,1,\n");
    History history(file);
    ASSERT_EQ(history.packages().size(), 3u);
    EXPECT_EQ(history.packages().items()[2]->version(), "1.3");
}

TEST(HistoryTest, CurrentIsTheLatestUpdatedOfTheType)
{
    History history(Utils::combinePath(storage(), "bundles.ini"));
    history.add(entry("1.0", Package::Software, Package::Updated));
    EXPECT_EQ(history.current(Package::Firmware), nullptr);
    history.add(entry("2.0", Package::Firmware, Package::Failed));
    history.add(entry("2.1", Package::Firmware, Package::Updated));
    history.add(entry("2.2", Package::Firmware, Package::Updated));
    history.add(entry("2.3", Package::Firmware, Package::Failed));
    ASSERT_NE(history.current(Package::Firmware), nullptr);
    EXPECT_EQ(history.current(Package::Firmware)->version(), "2.2");
    EXPECT_EQ(history.current(Package::Software)->version(), "1.0");
}

TEST(HistoryTest, CleanDeletesFilesOfOldInstallationsOnly)
{
    const std::string folder = storage();
    const std::string file = Utils::combinePath(folder, "bundles.ini");
    auto old = entry("1.0", Package::Software, Package::Updated, folder);
    old->setInstallDate(DateTime::currentDateTime().addDays(-31));
    auto recent = entry("1.1", Package::Software, Package::Updated, folder);
    recent->setInstallDate(DateTime::currentDateTime().addDays(-29));
    auto never = entry("1.2", Package::Software, Package::Failed, folder);
    // Outside the storage folder: a tampered line must not delete it.
    auto outside = entry("1.3", Package::Software, Package::Updated, tempDir());
    writeFile(file, old->toCSV() + "\n" + recent->toCSV() + "\n" + never->toCSV() + "\n" +
                        outside->toCSV() + "\n");
    for (const auto& p : {old, recent, never, outside})
        writeFile(p->filepath(), "archive");

    History history(file);
    EXPECT_FALSE(Utils::fileExists(old->filepath()));
    EXPECT_TRUE(Utils::fileExists(recent->filepath()));
    EXPECT_FALSE(Utils::fileExists(never->filepath()));
    EXPECT_TRUE(Utils::fileExists(outside->filepath()));
    // The record stays.
    EXPECT_EQ(history.packages().size(), 4u);
    EXPECT_EQ(history.clean(), 0);
}

TEST(HistoryTest, SavesWholeFilesOrNothing)
{
    const std::string file = Utils::combinePath(storage(), "bundles.ini");
    History history(file);
    history.add(entry("1.0", Package::Software, Package::Updated));
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    history.add(entry("1.1", Package::Software, Package::Updated));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A new file renamed into place, never the old one cut and rewritten.
    EXPECT_NE(before.st_ino, after.st_ino);

    History unwritable(tempPath("missing/bundles.ini"));
    unwritable.add(entry("1.0", Package::Software, Package::Updated));
    EXPECT_EQ(unwritable.packages().size(), 1u);
    EXPECT_FALSE(unwritable.save());
    EXPECT_FALSE(Utils::fileExists(tempPath("missing")));
}

#include "update/Versions.h"

#include "Logger.h"
#include "update/Package.h"
#include "update/PackageList.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using Update::Package;
using Update::PackageList;
using Update::Versions;

namespace {

std::shared_ptr<Package> package(const std::string& version, Package::Status status = Package::Pending)
{
    auto p = std::make_shared<Package>();
    p->fromCSV(version + ",Pending,t,,,MD5,ab,/d/f.zip,software,1,");
    p->setStatus(status);
    return p;
}

const Oskel::Core::Logger logger("Update::Test");

} // namespace

TEST(VersionsTest, CompareVersions)
{
    struct Case
    {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},     {"1.10", "1.9", 1},    {"2.0", "1.99.99", 1}, {"1.2.3_abc", "1.2.3", 0},
        {"1.010", "1.8", 0},     {"1.08", "1.7", -1},   {"", "", 0},           {"1.2.3-rc1", "1.2.3", 0},
        {"1.9", "1.10", -1},     {"0x10", "16", 0},     {"1.0.1", "1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Versions::compareVersions(std::string(c.a), std::string(c.b)), c.expected);
        EXPECT_EQ(Versions::compareVersions(std::string(c.b), std::string(c.a)), -c.expected);
    }
    EXPECT_EQ(Versions::compareVersions(std::shared_ptr<Package>(), package("0.0")), 0);
    EXPECT_EQ(Versions::compareVersions(package("1.0"), std::shared_ptr<Package>()), 1);
}

TEST(VersionsTest, CheckVersion)
{
    struct Case
    {
        const char* name;
        const char* remote;
        const char* current; // "" for none
        const char* pending; // "" for none
        bool allowDowngrade;
        bool expected;
    };
    const Case cases[] = {
        {"nothing installed", "1.0", "", "", false, true},
        {"equal to installed", "1.0", "1.0", "", false, false},
        {"older than installed", "0.9", "1.0", "", false, false},
        {"newer than installed", "1.1", "1.0", "", false, true},
        {"older, downgrade allowed", "0.9", "1.0", "", true, true},
        {"equal, downgrade allowed", "1.0.0", "1.0", "", true, false},
        {"equal to pending", "1.2", "1.0", "1.2", false, false},
        {"older than pending", "1.1", "1.0", "1.2", false, false},
        {"older than pending, downgrade allowed", "1.1", "1.0", "1.2", true, true},
        {"equal to pending, downgrade allowed", "1.2", "", "1.2", true, false},
        {"newer than both", "1.3", "1.0", "1.2", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto current = *c.current ? package(c.current, Package::Updated) : std::shared_ptr<Package>();
        auto pending = *c.pending ? package(c.pending) : std::shared_ptr<Package>();
        EXPECT_EQ(Versions::checkVersion(logger, package(c.remote), current, pending, c.allowDowngrade,
                                         PackageList()),
                  c.expected);
    }
}

TEST(VersionsTest, MoreThanThreeFailedInstallationsStopTheVersion)
{
    PackageList history;
    history.add(package("2.0", Package::Updated));
    history.add(package("2.1.0", Package::Failed)); // another version text
    for (int i = 0; i < 3; ++i)
        history.add(package("2.1", Package::Failed));
    EXPECT_TRUE(Versions::checkVersion(logger, package("2.1"), nullptr, nullptr, false, history));

    history.add(package("2.1", Package::Failed));
    EXPECT_FALSE(Versions::checkVersion(logger, package("2.1"), nullptr, nullptr, false, history));
    EXPECT_FALSE(Versions::checkVersion(logger, package("2.1"), nullptr, nullptr, true, history));
    EXPECT_TRUE(Versions::checkVersion(logger, package("2.1.0"), nullptr, nullptr, false, history));
}

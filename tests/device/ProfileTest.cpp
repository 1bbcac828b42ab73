#include "device/Profile.h"

#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <stdexcept>

using Device::Profile;
using nlohmann::json;
using testsupport::readFile;
using testsupport::tempPath;
using testsupport::writeFile;

namespace {

const char* const kGoldenRows = R"([
    ["telemetry", "temperature", "sensors/$deviceUuid/env", "env/temp"],
    ["shared_attribute", "setpoint", "hvac/$deviceUuid/config", "target/temp"],
    ["rpc", "reboot", "apps/$params.app/cmd", ""]
])";

json goldenProfile()
{
    json doc = json::object();
    doc["name"] = "Greenhouse";
    doc["deviceKey"] = "key-1";
    doc["deviceSecret"] = "secret-1";
    doc["updatePolicy"] = "on-change";
    doc["updateIntervalSec"] = 30;
    doc["data"] = json::parse(kGoldenRows);
    return doc;
}

bool exists(const std::string& path)
{
    return Utils::fileExists(path);
}

// Counts emissions of `changed` and what the file held at each of them.
struct ChangeWatch
{
    explicit ChangeWatch(Profile& profile) : path(tempPath("profile.json"))
    {
        profile.changed.connect([this, &profile]() {
            ++count;
            nameSeen = profile.name();
            fileAtEmit = exists(path) ? readFile(path) : std::string("<none>");
        });
    }
    std::string path;
    int count = 0;
    std::string nameSeen;
    std::string fileAtEmit;
};

} // namespace

TEST(ProfileFile, MissingFileKeepsDefaultsAndWritesNothing)
{
    Profile profile(tempPath("profile.json"), "D");
    EXPECT_EQ(profile.name(), "");
    EXPECT_EQ(profile.deviceKey(), "");
    EXPECT_EQ(profile.deviceSecret(), "");
    EXPECT_EQ(profile.updatePolicy(), "default");
    EXPECT_EQ(profile.updateIntervalSec(), 60);
    EXPECT_TRUE(profile.data().is_null());
    EXPECT_FALSE(profile.toJson().contains("data"));
    EXPECT_TRUE(profile.topics().empty());
    EXPECT_FALSE(exists(tempPath("profile.json")));
}

// Every member stands on its own: a bad one keeps its initial value, a bad
// row is skipped, and everything else in the file still loads.
TEST(ProfileFile, LoadTable)
{
    struct Case
    {
        const char* name;
        const char* file;
        const char* expected;   // toJson() after loading
    };
    const Case cases[] = {
        {"complete",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":15,
             "data":[["telemetry","t","a/b","x"]]})",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":15,
             "data":[["telemetry","t","a/b","x"]]})"},
        {"interval missing",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both",
             "data":[["telemetry","t","a/b","x"]]})",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":60,
             "data":[["telemetry","t","a/b","x"]]})"},
        {"short, long and bad rows",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":15,
             "data":[["telemetry","a","t"],["telemetry","b","t","p","extra"],["telemetry",5,"t","p"],
                     "row",["telemetry","c","t","q"]]})",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":15,
             "data":[["telemetry","b","t","p"],["telemetry","c","t","q"]]})"},
        {"wrong types",
         R"({"name":7,"deviceKey":"k","deviceSecret":null,"updatePolicy":"both","updateIntervalSec":"30",
             "data":{"a":1}})",
         R"({"name":"","deviceKey":"k","deviceSecret":"","updatePolicy":"both","updateIntervalSec":60})"},
        {"interval out of range",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":1e30})",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":60})"},
        {"interval negative",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":-5})",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":60})"},
        {"interval fraction and boolean",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":true})",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":1})"},
        {"not JSON",
         R"({"name":"n", oops})",
         R"({"name":"","deviceKey":"","deviceSecret":"","updatePolicy":"default","updateIntervalSec":60})"},
        {"text after the document",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"both","updateIntervalSec":1} x)",
         R"({"name":"","deviceKey":"","deviceSecret":"","updatePolicy":"default","updateIntervalSec":60})"},
        {"not an object",
         R"([["telemetry","t","a","b"]])",
         R"({"name":"","deviceKey":"","deviceSecret":"","updatePolicy":"default","updateIntervalSec":60})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tempPath("load.json");
        writeFile(path, c.file);
        Profile profile(path, "D");
        EXPECT_EQ(profile.toJson(), json::parse(c.expected));
        // Loading never writes the file.
        EXPECT_EQ(readFile(path), c.file);
    }
}

TEST(ProfileFile, SavedFileIsGoldenAndReloadsEqual)
{
    const std::string path = tempPath("profile.json");
    Profile profile(path, "D");
    profile.fromJson(goldenProfile());

    const std::string golden = readFile(testsupport::fixturesDir() + "/device/profile-saved.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(readFile(path), golden);

    Profile reloaded(path, "D");
    EXPECT_EQ(reloaded.toJson(), profile.toJson());
    EXPECT_EQ(reloaded.toJson(), goldenProfile());
    // Saving the reloaded profile again gives the same bytes.
    ASSERT_TRUE(reloaded.save());
    EXPECT_EQ(readFile(path), golden);
}

TEST(ProfileFile, SaveIntoMissingFolderFailsAndReportsIt)
{
    Profile profile(tempPath("no/such/folder/profile.json"), "D");
    EXPECT_FALSE(profile.save());
    EXPECT_FALSE(exists(tempPath("no")));
}

TEST(ProfileFromJson, ChangesSaveThenEmitOnce)
{
    struct Case
    {
        const char* name;
        std::string partial;
        int emissions;
        const char* expected;   // toJson() afterwards
    };
    // Every case starts from the golden profile.
    const Case cases[] = {
        {"null", "null", 0, nullptr},
        {"empty object", "{}", 0, nullptr},
        {"not an object", "[1,2]", 0, nullptr},
        {"equal values", R"({"name":"Greenhouse","updateIntervalSec":30})", 0, nullptr},
        {"wrong types ignored", R"({"name":5,"updateIntervalSec":"10","deviceKey":null,"data":{"a":1}})", 0,
         nullptr},
        {"interval as boolean ignored", R"({"updateIntervalSec":true})", 0, nullptr},
        {"interval out of range ignored", R"({"updateIntervalSec":4294967296})", 0, nullptr},
        {"interval fraction cut", R"({"updateIntervalSec":45.9})", 1, R"({"updateIntervalSec":45})"},
        {"new name, equal rows", std::string(R"({"name":"Shed","data":)") + kGoldenRows + "}",
         1, R"({"name":"Shed"})"},
        {"strings", R"({"deviceKey":"k2","deviceSecret":"s2","updatePolicy":"interval"})", 1,
         R"({"deviceKey":"k2","deviceSecret":"s2","updatePolicy":"interval"})"},
        {"rows replaced", R"({"data":[["telemetry","t","a","b"],["x"]]})", 1,
         R"({"data":[["telemetry","t","a","b"]]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tempPath("profile.json");
        Utils::deleteFile(path);
        Profile profile(path, "D");
        profile.fromJson(goldenProfile());
        Utils::deleteFile(path);

        ChangeWatch watch(profile);
        profile.fromJson(json::parse(c.partial));
        EXPECT_EQ(watch.count, c.emissions);

        json expected = goldenProfile();
        if (c.expected)
            expected.merge_patch(json::parse(c.expected));
        EXPECT_EQ(profile.toJson(), expected);
        if (c.emissions == 0) {
            EXPECT_FALSE(exists(path));
        } else {
            // The slot saw the new values, and the file already held them.
            EXPECT_EQ(watch.nameSeen, expected["name"]);
            EXPECT_EQ(json::parse(watch.fileAtEmit), expected);
            EXPECT_EQ(json::parse(readFile(path)), expected);
        }
    }
}

TEST(ProfileFromJson, EmptyRowsOnProfileWithoutRowsCountAsChange)
{
    const std::string path = tempPath("profile.json");
    Profile profile(path, "D");
    ChangeWatch watch(profile);
    profile.fromJson(json::parse(R"({"data":[]})"));
    EXPECT_EQ(watch.count, 1);
    ASSERT_TRUE(exists(path));
    EXPECT_FALSE(json::parse(readFile(path)).contains("data"));
    EXPECT_TRUE(profile.data().is_null());
}

// The caller gets the JSON library's type error; the profile, the file and
// the slots see nothing of the failed change, not even its other members.
TEST(ProfileFromJson, BadRowThrowsAndLeavesEverythingAsItWas)
{
    const std::string path = tempPath("profile.json");
    Profile profile(path, "D");
    profile.fromJson(goldenProfile());
    const std::string before = readFile(path);

    ChangeWatch watch(profile);
    const json partial = json::parse(
        R"({"name":"Other","data":[["telemetry","a","t","p"],["telemetry","b",7,"p"]]})");
    EXPECT_THROW(profile.fromJson(partial), json::type_error);
    EXPECT_EQ(watch.count, 0);
    EXPECT_EQ(profile.toJson(), goldenProfile());
    EXPECT_EQ(readFile(path), before);
}

// A change that cannot be saved throws, naming why, and is not made: the
// slots hear nothing and the profile reads as its file does.
TEST(ProfileFromJson, ChangeThatCannotBeSavedThrowsAndChangesNothing)
{
    const std::string path = tempPath(std::string(245, 'p') + ".json");
    writeFile(path, goldenProfile().dump(4));
    Profile profile(path, "D");
    const std::string before = readFile(path);

    ChangeWatch watch(profile);
    std::string refusal;
    try {
        profile.fromJson(json::parse(R"({"name":"Other","data":[["telemetry","a","t","p"]]})"));
    } catch (const std::runtime_error& e) {
        refusal = e.what();
    }
    EXPECT_EQ(refusal, "Profile not saved : File name too long");
    EXPECT_EQ(watch.count, 0);
    EXPECT_EQ(profile.toJson(), goldenProfile());
    EXPECT_EQ(readFile(path), before);
}

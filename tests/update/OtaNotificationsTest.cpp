#include "ThingsboardSourceSupport.h"

#include "Log.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace testsupport;
using json = nlohmann::json;

namespace {

std::shared_ptr<Package> released(const std::string& version)
{
    auto package = std::make_shared<Package>();
    package->fromJson({{"fw_title", "Release " + version},
                       {"fw_version", version},
                       {"fw_checksum_algorithm", "MD5"},
                       {"fw_checksum", std::string(32, 'c')},
                       {"fw_size", 10}},
                      Package::Firmware);
    return package;
}

json state(const std::string& s, const std::string& current, const std::string& target)
{
    return {{"fw_state", s},
            {"current_fw_title", current.empty() ? "" : "Release " + current},
            {"current_fw_version", current},
            {"target_fw_title", target.empty() ? "" : "Release " + target},
            {"target_fw_version", target}};
}

std::vector<json> telemetry(ThingsboardStandIn& server)
{
    std::vector<json> out;
    for (const auto& p : publishes(server, "v1/devices/me/telemetry"))
        out.push_back(json::parse(std::get<2>(p)));
    return out;
}

} // namespace

TEST(OtaNotifications, QueuedWhileDownSurviveTheSourceAndGoOutInOrder)
{
    TbSourceFixture f;
    const auto installed = released("1.0.0");
    const auto target = released("1.1.0");
    const std::vector<json> expected = {state("DOWNLOADING", "", "1.1.0"), state("FAILED", "1.0.0", "1.1.0"),
                                        state("UPDATED", "1.1.0", "")};
    {
        auto tb = f.source(Package::Firmware);
        tb->notifyDownloadStarted(nullptr, target);
        tb->notifyVerifyFinished(installed, target, false);
        tb->notifyUpdateFinished(target, nullptr, true);
        const json file = json::parse(readFile(tb->notificationsFile()));
        ASSERT_TRUE(file.is_array());
        EXPECT_EQ(std::vector<json>(file.begin(), file.end()), expected);
        EXPECT_EQ(tb->notificationsFile(), f.folder("firmware") + "/.notifications.json");
    }
    // Nothing else in the folder: the file was replaced whole.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(f.folder("firmware")))
        entries += entry.path().filename() == ".notifications.json" ? 0 : 1;
    EXPECT_EQ(entries, 0u);

    // The next source (as after a rebuilt link or a restart) sends them.
    auto tb = f.source(Package::Firmware);
    Log::open("kelmon-test", true, false);
    Log::setLevel(Log::Info);
    ::testing::internal::CaptureStderr();
    f.connect();
    ASSERT_TRUE(waitFor([&] { return telemetry(f.server).size() == 3; }));
    ASSERT_TRUE(waitFor([&] { return readFile(tb->notificationsFile()) == "null\n"; }));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(telemetry(f.server), expected);
    EXPECT_NE(log.find("Sending update notification : FAILED (current=1.0.0, target=1.1.0)"), std::string::npos)
        << log;

    // Connected, a hook sends at once; the software source has its own file.
    tb->notifyUpdateStarted(installed, target);
    ASSERT_TRUE(waitFor([&] { return telemetry(f.server).size() == 4; }));
    EXPECT_EQ(telemetry(f.server)[3], state("UPDATING", "1.0.0", "1.1.0"));
    EXPECT_FALSE(Utils::fileExists(f.folder("software") + "/.notifications.json"));
}

TEST(OtaNotifications, FileThatDoesNotParseGivesOneWarningAndAnEmptyQueue)
{
    TbSourceFixture f;
    for (const std::string& text : {std::string("{not json"), std::string(), std::string(5000, '[')}) {
        SCOPED_TRACE(text.substr(0, 20));
        Utils::makePath(f.folder());
        writeFile(f.folder() + "/.notifications.json", text);
        Log::open("kelmon-test", true, false);
        Log::setLevel(Log::Warning);
        ::testing::internal::CaptureStderr();
        auto tb = f.source();
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::string warning = "WARN: Could not parse JSON file : " + tb->notificationsFile();
        ASSERT_NE(log.find(warning), std::string::npos) << log;
        EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;
        // An empty queue: the next hook leaves exactly one entry.
        tb->notifyUpdateStarted(nullptr, nullptr);
        const json file = json::parse(readFile(tb->notificationsFile()));
        EXPECT_EQ(file.size(), 1u);
    }
}

TEST(OtaNotifications, NullOrObjectFilesLoadWithoutWarning)
{
    TbSourceFixture f;
    Utils::makePath(f.folder());
    writeFile(f.folder() + "/.notifications.json", "null\n");
    Log::open("kelmon-test", true, false);
    Log::setLevel(Log::Warning);
    ::testing::internal::CaptureStderr();
    auto empty = f.source();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    empty.reset();

    // Entries that are no objects are dropped when sending; the rest go.
    writeFile(f.folder() + "/.notifications.json",
              R"({"b":{"sw_state":"UPDATED"},"a":{"sw_state":"UPDATING"},"c":7})");
    auto tb = f.source();
    f.connect();
    ASSERT_TRUE(waitFor([&] { return readFile(tb->notificationsFile()) == "null\n"; }));
    ASSERT_TRUE(waitFor([&] { return telemetry(f.server).size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto sent = telemetry(f.server);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], json({{"sw_state", "UPDATING"}}));
    EXPECT_EQ(sent[1], json({{"sw_state", "UPDATED"}}));
}

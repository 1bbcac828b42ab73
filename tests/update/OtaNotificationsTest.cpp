#include "ThingsboardSourceSupport.h"

#include "Log.h"
#include "ScopedConnection.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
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

// The update states among the telemetry: the probes of a test are not.
std::vector<json> states(ThingsboardStandIn& server)
{
    std::vector<json> out;
    for (const json& value : telemetry(server))
        if (value.contains("fw_state"))
            out.push_back(value);
    return out;
}

// Holds the thread of a slot until opened (or for a bounded while, so that a
// failing test still ends).
class Gate
{
public:
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::minutes(2), [this] { return m_open; });
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_entered; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

// Opens the gate on every way out of a test, before the slot it holds is
// taken away (which waits for that slot).
struct OpenOnExit
{
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

// Sets the sender's hook for one test.
struct SenderHook
{
    explicit SenderHook(void (*hook)()) { ThingsboardMQTT::senderRoundHook = hook; }
    ~SenderHook() { ThingsboardMQTT::senderRoundHook = nullptr; }
};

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

// The connector learns of a lost link a moment after the MQTT library does;
// a state sent in that moment is refused. It must stay queued and saved, and
// go out once the link is back.
TEST(OtaNotifications, SendRefusedByTheLibraryStaysQueuedAndGoesAtTheNextConnection)
{
    TbSourceFixture f;
    auto tb = f.source(Package::Firmware);
    // The source's own slot runs first; this one then holds the connection's
    // event, and with it the news of the drop, which follows it in order.
    Gate gate;
    std::atomic<bool> first{true};
    ScopedConnection hold(f.connector->connected, [&] {
        if (first.exchange(false))
            gate.pass();
    });
    OpenOnExit opener{gate};
    f.connector->connect();
    ASSERT_TRUE(gate.waitEntered());
    f.server.withholdConnack();
    ASSERT_EQ(f.server.drop(), 1);
    int probe = 0;
    ASSERT_TRUE(waitFor([&] { return !f.connector->sendTelemetry({{"probe", ++probe}}); }));
    ASSERT_TRUE(f.connector->isConnected());

    tb->notifyUpdateStarted(released("1.0.0"), released("1.1.0"));
    const json expected = json::array({state("UPDATING", "1.0.0", "1.1.0")});
    EXPECT_EQ(json::parse(readFile(tb->notificationsFile())), expected);

    gate.open();
    f.server.normalConnack();
    f.server.releaseConnacks();
    ASSERT_TRUE(waitFor([&] { return !states(f.server).empty(); })) << readFile(tb->notificationsFile());
    EXPECT_EQ(json(states(f.server)), expected);
    EXPECT_TRUE(waitFor([&] { return readFile(tb->notificationsFile()) == "null\n"; }));
}

// A fault inside the sender must not leave the queue to a sender that is gone.
TEST(OtaNotifications, SenderThatThrowsLeavesTheQueueToTheNextSend)
{
    TbSourceFixture f;
    auto tb = f.source(Package::Firmware);
    f.connect();
    const auto installed = released("1.0.0");
    const auto target = released("1.1.0");
    {
        SenderHook failing([] { throw std::runtime_error("sender fault"); });
        EXPECT_THROW(tb->notifyUpdateStarted(installed, target), std::runtime_error);
    }
    tb->notifyUpdateFinished(target, nullptr, true);
    const std::vector<json> expected = {state("UPDATING", "1.0.0", "1.1.0"), state("UPDATED", "1.1.0", "")};
    ASSERT_TRUE(waitFor([&] { return states(f.server).size() >= 2; })) << readFile(tb->notificationsFile());
    EXPECT_EQ(states(f.server), expected);
    EXPECT_TRUE(waitFor([&] { return readFile(tb->notificationsFile()) == "null\n"; }));
}

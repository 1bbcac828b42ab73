// Races between the threads that use the device link at once. Most assert
// little by themselves; their value is in running clean under
// ThreadSanitizer (and AddressSanitizer in the normal test build).
#include "device/Client.h"
#include "device/Data.h"
#include "device/Profile.h"

#include "Mosquitto.h"
#include "TestHooks.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

json rowsFor(int variant)
{
    json rows = json::array();
    for (int i = 0; i < 20; ++i)
        rows.push_back({"telemetry", "k" + std::to_string(i) + "_" + std::to_string(variant),
                        "sensors/$deviceUuid/" + std::to_string(i), "v"});
    rows.push_back({"shared_attribute", "mode", "hvac/$deviceUuid", "mode"});
    rows.push_back({"rpc", "reboot", "apps/$params.app", ""});
    return rows;
}

// A device link whose connected flag is read by the test while its slots
// record, at each event, what the flag said and which link the event came from.
// The test replaces the link through replace() only.
struct FlappingLink
{
    struct Event
    {
        int link;   // 1 for the first link set up; 0 when it cannot be told
        bool up;    // 'connected', else 'disconnected'
        bool flag;  // what isConnected() said in the slot
    };

    testsupport::Mosquitto broker;
    std::shared_ptr<Device::Client> client = std::make_shared<Device::Client>();
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    // Twice the number of links set up, one more while a replacement is
    // under way.
    std::atomic<int> turn{0};

    FlappingLink()
    {
        auto profile = std::make_shared<Device::Profile>(testsupport::tempPath("profile.json"), "D");
        profile->fromJson(json{{"data", rowsFor(0)}});
        client->setProfile(profile);
        client->setBroker(broker.url());
        // Each slot runs in its event's turn: the flag must already say so.
        client->connected.connect([this]() {
            record(true);
            ++connects;
        });
        client->disconnected.connect([this]() {
            record(false);
            ++disconnects;
        });
    }

    void replace()
    {
        ++turn;
        client->connect();
        ++turn;
    }

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

    // Events whose link is known and where the flag did not say what the
    // event said.
    int wrongFlags() const
    {
        int wrong = 0;
        for (const Event& e : events())
            wrong += e.link > 0 && e.flag != e.up ? 1 : 0;
        return wrong;
    }

private:
    void record(bool up)
    {
        const bool flag = client->isConnected();
        // Read after the flag. A replacement waits for the threads of the
        // link it replaces, so it cannot end while this slot runs: with none
        // under way now, the event and the flag belong to the same link, the
        // current one, and the flag must say what the event says. With one
        // under way, the flag may already describe the new link.
        const int now = turn;
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(Event{now % 2 == 0 ? now / 2 : 0, up, flag});
    }

    mutable std::mutex mutex;
    std::vector<Event> recorded;
};

} // namespace

TEST(DeviceConcurrency, RowsReplacedWhileMessagesAreMapped)
{
    Device::Profile profile(testsupport::tempPath("profile.json"), "D");
    std::atomic<int> changes{0};
    profile.changed.connect([&]() { ++changes; });
    profile.fromJson(json{{"data", rowsFor(0)}});

    std::atomic<bool> stop{false};
    std::atomic<int> mapped{0};
    std::thread mapper([&]() {
        const json payload = {{"v", 1}};
        while (!stop) {
            const json doc = profile.transform("sensors/D/3", payload);
            // Always one whole row set: exactly one key from one variant.
            if (doc.is_object() && doc["telemetry"].size() == 1)
                ++mapped;
            profile.topics();
            profile.transform(json{{"mode", 1}});
            profile.transformRpc("reboot", "1", json{{"app", 2}});
        }
    });
    std::thread reader([&]() {
        while (!stop) {
            profile.toJson();
            profile.name();
            profile.updateIntervalSec();
        }
    });
    for (int i = 1; i <= 100; ++i)
        profile.fromJson(json{{"data", rowsFor(i % 2)}, {"name", "n" + std::to_string(i)}});
    stop = true;
    mapper.join();
    reader.join();
    EXPECT_EQ(changes, 101);
    EXPECT_GT(mapped, 0);
    EXPECT_EQ(profile.name(), "n100");
}

TEST(DeviceConcurrency, StoreReadWhileItIsSet)
{
    Device::Data data;
    std::atomic<int> emitted{0};
    data.changed.connect([&](const json& update) {
        // Slots read the store again, outside its lock.
        data.get();
        if (update.contains("telemetry"))
            ++emitted;
    });
    std::atomic<bool> stop{false};
    std::thread reader([&]() {
        while (!stop) {
            const json copy = data.get();
            if (copy.is_object())
                copy.dump();
            data.keys();
            data.contains("telemetry");
        }
    });
    for (int i = 0; i < 2000; ++i)
        data.set(json{{"telemetry", {{"t", i}, {"list", json::array({i, i + 1})}}}});
    stop = true;
    reader.join();
    EXPECT_EQ(emitted, 2000);
    EXPECT_EQ(data.get()["telemetry"]["t"], 1999);
}

// The link is replaced over and over while its events still arrive, and
// another thread reads the flag all the while: the flag ends as the last
// link says, and never says what a replaced link said.
TEST(DeviceClientLink, ConnectedFlagFollowsTheLinkThroughFlaps)
{
    FlappingLink link;
    std::atomic<bool> stop{false};
    std::thread reader([&]() {
        while (!stop)
            link.client->isConnected();
    });
    for (int i = 0; i < 20; ++i) {
        link.replace();
        // Some replacements land before the link is up, some after.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 150 : 5));
    }
    EXPECT_TRUE(testsupport::waitFor([&]() { return link.client->isConnected(); }));
    // A replacement is down until the new link says it is up.
    link.replace();
    const bool downAtOnce = !link.client->isConnected();
    EXPECT_TRUE(testsupport::waitFor([&]() { return link.client->isConnected(); }));
    link.broker.stop();
    EXPECT_TRUE(testsupport::waitFor([&]() { return !link.client->isConnected(); }));
    stop = true;
    reader.join();
    EXPECT_TRUE(downAtOnce);
    // The events come on the link's threads after the flag moved: wait for
    // the last link's loss before reading what the slots recorded.
    const int last = link.turn / 2;
    EXPECT_TRUE(testsupport::waitFor([&]() {
        const std::vector<FlappingLink::Event> events = link.events();
        return !events.empty() && events.back().link == last && !events.back().up;
    })) << link.connects << " connects, " << link.disconnects << " disconnects";
    EXPECT_GT(link.connects, 0);
    EXPECT_EQ(link.wrongFlags(), 0);
}

// A 'connected' event whose thread cannot start still reaches the link: the
// flag goes up and the owner hears of it.
TEST(DeviceClientLink, ConnectedEventWithoutAThreadStillArrives)
{
    FlappingLink link;
    // The connection attempt's thread starts; the event's does not.
    testsupport::limitThreadStarts(1);
    link.replace();
    EXPECT_TRUE(testsupport::waitFor([&]() { return link.connects.load() == 1; }));
    EXPECT_EQ(testsupport::refusedThreadStarts(), 1);
    EXPECT_TRUE(link.client->isConnected());
    EXPECT_EQ(link.wrongFlags(), 0);
    testsupport::limitThreadStarts(-1);
}

// Races between the threads that use the device link at once. They assert
// little by themselves; their value is in running clean under
// ThreadSanitizer (and AddressSanitizer in the normal test build).
#include "device/Data.h"
#include "device/Profile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

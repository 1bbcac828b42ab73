#include "device/Data.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using Device::Data;
using nlohmann::json;

namespace {

// Records every emission together with what get() showed inside the slot.
struct Emissions
{
    explicit Emissions(Data& data)
    {
        data.changed.connect([this, &data](const json& update) {
            updates.push_back(update);
            seen.push_back(data.get());
        });
    }
    std::vector<json> updates;
    std::vector<json> seen;
};

} // namespace

TEST(DeviceData, EmptyStore)
{
    Data data;
    EXPECT_TRUE(data.get().is_null());
    EXPECT_TRUE(data.keys().empty());
    EXPECT_FALSE(data.contains("telemetry"));
}

// Each step applies one update to the store as the steps before left it and
// says whether it is emitted (with exactly the update) and what the store
// then holds.
TEST(DeviceData, MergeThenDiffEmitsOnlyChanges)
{
    struct Step
    {
        const char* name;
        const char* update;
        bool emitted;
        const char* stored;
    };
    const Step steps[] = {
        {"first update becomes the document", R"({"telemetry":{"temperature":20,"humidity":40}})", true,
         R"({"telemetry":{"temperature":20,"humidity":40}})"},
        {"one key changes, the other stays", R"({"telemetry":{"temperature":21}})", true,
         R"({"telemetry":{"temperature":21,"humidity":40}})"},
        {"repeat", R"({"telemetry":{"temperature":21}})", false,
         R"({"telemetry":{"temperature":21,"humidity":40}})"},
        {"equal to what is stored", R"({"telemetry":{"temperature":21,"humidity":40}})", false,
         R"({"telemetry":{"temperature":21,"humidity":40}})"},
        {"removing an absent key", R"({"telemetry":{"pressure":null}})", false,
         R"({"telemetry":{"temperature":21,"humidity":40}})"},
        {"null removes", R"({"telemetry":{"humidity":null}})", true, R"({"telemetry":{"temperature":21}})"},
        {"absent kind is created even empty", R"({"client_attribute":{"model":null}})", true,
         R"({"telemetry":{"temperature":21},"client_attribute":{}})"},
        {"new kind", R"({"client_attribute":{"model":"X1"}})", true,
         R"({"telemetry":{"temperature":21},"client_attribute":{"model":"X1"}})"},
        {"array", R"({"telemetry":{"list":[1,2,3]}})", true,
         R"({"telemetry":{"temperature":21,"list":[1,2,3]},"client_attribute":{"model":"X1"}})"},
        {"array replaced whole", R"({"telemetry":{"list":[4]}})", true,
         R"({"telemetry":{"temperature":21,"list":[4]},"client_attribute":{"model":"X1"}})"},
    };
    Data data;
    Emissions emissions(data);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = emissions.updates.size();
        data.set(json::parse(step.update));
        ASSERT_EQ(emissions.updates.size(), before + (step.emitted ? 1 : 0));
        if (step.emitted) {
            EXPECT_EQ(emissions.updates.back(), json::parse(step.update));
            EXPECT_EQ(emissions.seen.back(), json::parse(step.stored));
        }
        EXPECT_EQ(data.get(), json::parse(step.stored));
    }
    EXPECT_EQ(data.keys(), (std::vector<std::string>{"client_attribute", "telemetry"}));
    EXPECT_TRUE(data.contains("client_attribute"));
    EXPECT_FALSE(data.contains("shared_attribute"));
}

TEST(DeviceData, CopiesStayWhenTheStoreChanges)
{
    Data data;
    data.set(json::parse(R"({"telemetry":{"t":1}})"));
    // Bound to a reference, as a caller may: only a returned copy keeps its
    // value; a reference into the store would show the next set().
    const json& got = data.get();
    data.set(json::parse(R"({"telemetry":{"t":2}})"));
    EXPECT_EQ(got, json::parse(R"({"telemetry":{"t":1}})"));
}

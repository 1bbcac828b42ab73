#include "device/Data.h"

#include "BoundedChild.h"
#include "Log.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

// The pieces of text between the separators, the last one too.
std::vector<std::string> splitAt(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (std::string::size_type at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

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

// Keys come from payloads: the store keeps a bounded number of them, and the
// keys it holds keep taking their latest values once it is full.
TEST(DeviceData, KeepsABoundedNumberOfKeys)
{
    struct Step
    {
        const char* update;
        const char* emitted;   // nullptr: nothing emitted
        const char* stored;
        bool warned;
    };
    // Every member counts, the kinds too: a bound of 4.
    const Step steps[] = {
        {R"({"telemetry":{"a":1,"b":2}})", R"({"telemetry":{"a":1,"b":2}})", R"({"telemetry":{"a":1,"b":2}})", false},
        {R"({"telemetry":{"c":3,"d":4}})", R"({"telemetry":{"c":3}})", R"({"telemetry":{"a":1,"b":2,"c":3}})", true},
        {R"({"telemetry":{"a":5}})", R"({"telemetry":{"a":5}})", R"({"telemetry":{"a":5,"b":2,"c":3}})", false},
        {R"({"telemetry":{"e":1}})", nullptr, R"({"telemetry":{"a":5,"b":2,"c":3}})", true},
        {R"({"client_attribute":{"m":1}})", nullptr, R"({"telemetry":{"a":5,"b":2,"c":3}})", true},
        // An object that grows under a key counts its members: none fits.
        {R"({"telemetry":{"a":{"x":1,"y":2}}})", R"({"telemetry":{"a":{}}})",
         R"({"telemetry":{"a":{},"b":2,"c":3}})", true},
        // Removed keys make room again.
        {R"({"telemetry":{"a":null,"b":null}})", R"({"telemetry":{"a":null,"b":null}})", R"({"telemetry":{"c":3}})",
         false},
        {R"({"client_attribute":{"m":1},"telemetry":{"d":{"z":0}}})", R"({"client_attribute":{"m":1}})",
         R"({"telemetry":{"c":3},"client_attribute":{"m":1}})", true},
        {R"({"telemetry":{"c":{"q":null}}})", R"({"telemetry":{"c":{"q":null}}})",
         R"({"telemetry":{"c":{}},"client_attribute":{"m":1}})", false},
        {R"({"telemetry":{"c":{"q":1}}})", nullptr, R"({"telemetry":{"c":{}},"client_attribute":{"m":1}})", true},
    };
    const testsupport::ChildOutcome outcome = testsupport::runBounded(
        [&steps] {
            Data data(4);
            Emissions emissions(data);
            int failures = 0;
            for (const Step& step : steps) {
                const std::size_t before = emissions.updates.size();
                data.set(json::parse(step.update));
                const bool emitted = emissions.updates.size() == before + 1;
                if (emitted != (step.emitted != nullptr) || (emitted && emissions.updates.back() != json::parse(step.emitted))
                    || data.get() != json::parse(step.stored)) {
                    std::fprintf(stdout, "step %s: stored %s\n", step.update, data.get().dump().c_str());
                    ++failures;
                }
                std::fprintf(stderr, "STEP-END\n");
                std::fflush(stderr);
            }
            return failures;
        },
        std::chrono::seconds(60), Log::Warning);
    ASSERT_TRUE(outcome.exited) << outcome.output;
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    // A warning in the first step that left a key out, before it ends; the
    // later ones are counted for a warning a minute later.
    const std::vector<std::string> parts = splitAt(outcome.output, "STEP-END\n");
    ASSERT_GE(parts.size(), sizeof steps / sizeof steps[0]) << outcome.output;
    bool warnedBefore = false;
    for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const bool warned = steps[i].warned && !warnedBefore;
        warnedBefore = warnedBefore || steps[i].warned;
        EXPECT_EQ(parts[i].find("[Data] WARN: Device data keeps at most 4 keys : 1 new key(s) dropped\n") !=
                      std::string::npos,
                  warned)
            << steps[i].update << "\n" << parts[i];
    }
}

// A publisher that makes a new key with every message costs a warning at
// the first key left out and then one at most every interval, which tells
// how many were left out since the last: not a line a message.
TEST(DeviceData, KeysLeftOutAreWarnedOfAtMostOnceAnInterval)
{
    const auto interval = std::chrono::milliseconds(1000);
    const testsupport::ChildOutcome outcome = testsupport::runBounded(
        [interval] {
            Data data(2, interval);
            data.set(json{{"a", 1}});
            // New keys until the interval has passed at least once.
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; std::chrono::steady_clock::now() - start < interval + interval / 2; ++i)
                data.set(json{{"k" + std::to_string(i), i}});
            return 0;
        },
        std::chrono::seconds(60), Log::Warning);
    ASSERT_TRUE(outcome.exited) << outcome.output.substr(0, 2000);
    const std::vector<std::string> lines = splitAt(outcome.output, "\n");
    std::vector<std::string> warnings;
    for (const std::string& line : lines)
        if (line.find("WARN: Device data keeps at most 2 keys") != std::string::npos)
            warnings.push_back(line);
    // A set that a busy machine holds up may pass the next interval too.
    ASSERT_GE(warnings.size(), 2u) << outcome.output.substr(0, 2000);
    EXPECT_LE(warnings.size(), 3u) << outcome.output.substr(0, 2000);
    EXPECT_NE(warnings[0].find(": 1 new key(s) dropped"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("since"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[1].find(": 1 new key(s) dropped"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[1].find(" new key(s) dropped since the last warning"), std::string::npos) << warnings[1];
}

// A publisher that sends a new key in every message: each message costs in
// proportion to itself, not to every key seen before, and the store stays
// bounded.
TEST(DeviceData, NewKeysInEveryMessageCostBoundedWork)
{
    const int messages = 20000;
    const testsupport::ChildOutcome outcome = testsupport::runBounded(
        [] {
            Data data;
            for (int i = 0; i < messages; ++i)
                data.set(json{{"telemetry", {{"k" + std::to_string(i), i}}}});
            // The first keys still take new values.
            data.set(json{{"telemetry", {{"k0", -1}}}});
            const json stored = data.get();
            const bool kept = stored["telemetry"]["k0"] == -1;
            return kept && stored["telemetry"].size() < Data::DefaultMaxKeys ? 0 : 1;
        },
        std::chrono::seconds(120), Log::Error, std::chrono::seconds(20));
    ASSERT_TRUE(outcome.exited) << outcome.output.substr(0, 2000);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_LT(outcome.cpuSeconds, 5.0);
}

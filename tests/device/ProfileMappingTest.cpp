#include "device/Profile.h"

#include "BoundedChild.h"
#include "Log.h"
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using Device::Profile;
using nlohmann::json;
using testsupport::tempPath;

namespace {

std::unique_ptr<Profile> profileWith(const char* rows)
{
    auto profile = std::make_unique<Profile>(tempPath("profile.json"), "D");
    profile->fromJson(json{{"data", json::parse(rows)}});
    return profile;
}

bool exists(const std::string& path)
{
    return Utils::fileExists(path);
}

const char* const kDataRows = R"js([
    ["telemetry", "temperature", "sensors/$deviceUuid/env", "env/temp"],
    ["client_attribute", "model", "sensors/$deviceUuid/env", "/info//model"],
    ["telemetry", "t_$params./id", "readings/+", "value"],
    ["telemetry", "slot_$(/slot)", "dev/$deviceUuid/$(slot)/state", "v"],
    ["telemetry", "all", "logs/#", ""],
    ["telemetry", "second", "list/topic", "list/1/v"],
    ["telemetry", "past", "list/topic", "list/5/v"],
    ["telemetry", "dup", "dup/t", "a"],
    ["telemetry", "dup", "dup/t", "b"],
    ["telemetry", "deep", "deep/t", "s/x"],
    ["telemetry", "ok", "deep/t", "n"],
    ["telemetry", "raw_$params.", "raw/t", ""],
    ["telemetry", "k_$(/cmd)", "cmd/t", "cmd"],
    ["shared_attribute", "mode", "hvac/$deviceUuid/config", "mode"],
    ["rpc", "reboot", "apps/$params.app/cmd", ""]
])js";

} // namespace

TEST(ProfileMapping, WithoutRowsNothingMaps)
{
    Profile profile(tempPath("none.json"), "D");
    EXPECT_TRUE(profile.topics().empty());
    EXPECT_TRUE(profile.transform("a/b", json{{"x", 1}}).is_null());
    EXPECT_TRUE(profile.transform(json{{"x", 1}}).is_null());
    EXPECT_TRUE(profile.transformRpc("reboot", "1", json::object()).is_null());
    EXPECT_TRUE(profile.matchAttrb("x").kind.empty());
    EXPECT_TRUE(profile.matchRpc("x").kind.empty());
}

TEST(ProfileMapping, SubscriptionList)
{
    struct Case
    {
        const char* rows;
        std::vector<std::string> topics;
    };
    const Case cases[] = {
        {R"([["telemetry","a","x/y","p"],["client_attribute","b","x/y","q"]])", {"x/y"}},
        {R"([["telemetry","a","x/y","p"],["rpc","b","x/y",""]])", {"x/y", "x/y/response/+"}},
        {R"([["telemetry","a","dev/$deviceUuid/$(slot)/state","p"]])", {"dev/D/+/state"}},
        {R"([["telemetry","a","app/x$id/state","p"]])", {"app/x+/state"}},
        {R"([["rpc","reboot","apps/$params.app/cmd",""],["telemetry","z","b/#","p"],["odd","k","a/+",""]])",
         {"a/+", "apps/+/cmd/response/+", "b/#"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(profileWith(c.rows)->topics(), c.topics);
    }
}

TEST(ProfileMapping, TopicMatching)
{
    struct Case
    {
        const char* rowTopic;
        std::string topic;
        bool matches;
    };
    const Case cases[] = {
        {"a/+/c", "a/x/c", true},
        {"a/+/c", "a/x/y/c", true},   // the wildcard is a glob star and crosses levels
        {"a/+/c", "a/c", false},
        {"a/+/+/d", "a/x/y/d", false},   // only the first "+" is a wildcard
        {"a/+/+/d", "a/x/+/d", true},
        {"a/#", "a/x/y", true},
        {"a/#", "b/x", false},
        {"sensors/$deviceUuid/env", "sensors/D/env", true},
        {"sensors/$deviceUuid/env", "sensors/E/env", false},
        {"dev/$deviceUuid/$(slot)/state", "dev/D/3/state", true},
        {"dev/$deviceUuid/$(slot)/state", "dev/E/3/state", false},
        // The "$" level is a wildcard of its own, beside the row's first "+".
        {"a/+/$(x)", "a/1/2", true},
        {"a/$(x)/+", "a/1/2", true},
        {"plain/topic", "plain/topic", true},
        {"plain/topic", "plain/topic/x", false},
        // Every level a wildcard: a topic of thousands of levels must not
        // make the match rescan it once per level.
        {"$a/+/#/z", std::string(4000, '/'), false},
        {"$a/+/#/z", std::string(4000, '/') + "z", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rowTopic) + " ~ " + Log::cut(c.topic, 64));
        const std::string rows = json::array({json::array({"telemetry", "k", c.rowTopic, "p"})}).dump();
        const auto profile = profileWith(rows.c_str());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(profile->matchTopic(c.topic).size(), c.matches ? 1u : 0u);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 100);
    }
}

TEST(ProfileMapping, DataTransformTable)
{
    struct Case
    {
        const char* topic;
        json payload;
        const char* expected;
    };
    const Case cases[] = {
        {"sensors/D/env", json::parse(R"({"env":{"temp":21.5},"info":{"model":"X1"}})"),
         R"({"telemetry":{"temperature":21.5},"client_attribute":{"model":"X1"}})"},
        // Not found: telemetry null (removes the key from the store), client attribute "".
        {"sensors/D/env", json::object(), R"({"telemetry":{"temperature":null},"client_attribute":{"model":""}})"},
        {"sensors/D/env", json(), R"({"telemetry":{"temperature":null},"client_attribute":{"model":""}})"},
        {"sensors/E/env", json::parse(R"({"env":{"temp":1}})"), "null"},
        {"readings/a", json::parse(R"({"id":4,"value":1})"), R"({"telemetry":{"t_4":1}})"},
        {"readings/a", json::parse(R"({"id":"x","value":1})"), R"({"telemetry":{"t_\"x\"":1}})"},
        {"dev/D/7/state", json::parse(R"({"slot":7,"v":true})"), R"({"telemetry":{"slot_7":true}})"},
        {"logs/x/y", json(42), R"({"telemetry":{"all":42}})"},
        {"list/topic", json::parse(R"({"list":[{"v":1},{"v":2}]})"), R"({"telemetry":{"second":2,"past":null}})"},
        {"dup/t", json::parse(R"({"a":1,"b":2})"), R"({"telemetry":{"dup":2}})"},
        // A path running into a string skips that row; the others still map.
        {"deep/t", json::parse(R"({"s":"text","n":1})"), R"({"telemetry":{"ok":1}})"},
        {"raw/t", json(), R"({"telemetry":{"raw_null":null}})"},
        {"hvac/D/config", json::parse(R"({"mode":2})"), R"({"shared_attribute":{"mode":2}})"},
        // Text from a payload is only ever text.
        {"cmd/t", json::parse(R"js({"cmd":"$(touch pwned)"})js"),
         R"js({"telemetry":{"k_\"$(touch pwned)\"":"$(touch pwned)"}})js"},
    };
    auto profile = profileWith(kDataRows);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.payload.dump());
        EXPECT_EQ(profile->transform(c.topic, c.payload), json::parse(c.expected));
    }
    EXPECT_FALSE(exists(tempPath("pwned")));
}

// Indices from outside are read against the array as it is, through const
// access: nothing grows, and under AddressSanitizer a huge allocation would
// abort the test.
TEST(ProfileMapping, ValueLookupBoundsEveryIndex)
{
    struct Case
    {
        const char* path;
        json expected;
    };
    const Case cases[] = {
        {"list/1", 20},
        {"list/0x2", 30},
        {"list/01", 20},
        {"list/x", 10},
        {"list/3", nullptr},
        {"list/4294967295", nullptr},
        {"list/99999999999", nullptr},
        {"list/18446744073709551615", nullptr},
        {"list/-1", nullptr},
        {"list/-4294967295", nullptr},
        {"missing/a/b", nullptr},
        {"obj/4294967295", nullptr},
        {"", json::parse(R"({"list":[10,20,30],"obj":{"a":1}})")},
    };
    Profile profile(tempPath("none.json"), "D");
    const json payload = json::parse(R"({"list":[10,20,30],"obj":{"a":1}})");
    const json original = payload;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(profile.dataValue(payload, c.path), c.expected);
    }
    EXPECT_EQ(payload, original);
    EXPECT_THROW(profile.dataValue(payload, "list/0/x"), json::type_error);
}

TEST(ProfileMapping, AttributeWrites)
{
    const char* rows = R"([
        ["shared_attribute", "setpoint", "hvac/$deviceUuid/config", "target/temp"],
        ["shared_attribute", "mode", "hvac/$deviceUuid/config", "mode"],
        ["shared_attribute", "fan", "fan/$deviceUuid", "/speed"],
        ["shared_attribute", "wild", "w/+/x", "p"],
        ["telemetry", "other", "hvac/$deviceUuid/config", "other"],
        ["shared_attribute", "a", "c/t", "x"],
        ["shared_attribute", "b", "c/t", "x/y"]
    ])";
    struct Case
    {
        const char* name;
        const char* attributes;
        const char* expected;
    };
    const Case cases[] = {
        {"two attributes, one topic", R"({"setpoint":22,"mode":1,"other":5})",
         R"({"hvac/D/config/set":{"mode":1,"target":{"temp":22}}})"},
        {"nested value", R"({"setpoint":{"a":1,"b":[1,2]}})",
         R"({"hvac/D/config/set":{"target":{"temp":{"a":1,"b":[1,2]}}}})"},
        {"long array", R"({"fan":[0,1,2,3,4,5,6,7,8,9,10,11]})",
         R"({"fan/D/set":{"speed":[0,1,2,3,4,5,6,7,8,9,10,11]}})"},
        {"empty object", R"({"setpoint":{}})", R"({"hvac/D/config/set":{"target":{"temp":null}}})"},
        {"wildcard row never written", R"({"wild":1})", "null"},
        {"nothing named", R"({"nobody":1})", "null"},
        {"not an object", "7", "null"},
        // A value that would grow an array to a huge index is refused for its
        // topic; the other topic is still written.
        {"hostile index", R"({"setpoint":{"0":1,"4294967295":2},"fan":3})", R"({"fan/D/set":{"speed":3}})"},
        {"colliding pointers", R"({"a":1,"b":2,"fan":4})", R"({"fan/D/set":{"speed":4}})"},
    };
    auto profile = profileWith(rows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(profile->transform(json::parse(c.attributes)), json::parse(c.expected));
    }
}

TEST(ProfileMapping, RpcRequests)
{
    const char* rows = R"js([
        ["rpc", "reboot", "apps/$params.app/cmd", ""],
        ["rpc", "wait", "timer/$(delay)", ""],
        ["rpc", "two", "x/$(a)/$(b)", ""],
        ["rpc", "uuid", "dev/$deviceUuid/cmd", "ignored"],
        ["telemetry", "notrpc", "t/t", ""]
    ])js";
    struct Case
    {
        const char* method;
        const char* params;
        const char* topic;   // nullptr: nothing is sent
    };
    const Case cases[] = {
        {"reboot", R"({"app":7,"delay":5})", "apps/7/cmd/request/12"},
        {"wait", R"({"delay":5})", "timer/5/request/12"},
        {"wait", R"({})", "timer/$(delay)/request/12"},
        {"two", R"({"a":1,"b":2})", "x/1/$(b)/request/12"},
        {"uuid", "null", "dev/D/cmd/request/12"},
        {"reboot", R"js({"app":"$(id)"})js", "apps/\"$(id)\"/cmd/request/12"},
        // Params must not put a wildcard into the topic we publish on.
        {"reboot", R"({"app":"#"})", nullptr},
        {"reboot", R"({"app":"a/+"})", nullptr},
        {"notrpc", "{}", nullptr},
        {"missing", "{}", nullptr},
    };
    auto profile = profileWith(rows);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        const json params = json::parse(c.params);
        const json doc = profile->transformRpc(c.method, "12", params);
        if (c.topic == nullptr) {
            EXPECT_TRUE(doc.is_null());
            continue;
        }
        EXPECT_EQ(doc, json({{c.topic, params}}));
    }

    // Params that would fill megabytes into the topic, to be looked through
    // again for every further member, are refused instead of worked through.
    json huge = {{"app", std::string(4u << 20, '$')}};
    for (int i = 0; i < 20; ++i)
        huge["b" + std::to_string(i)] = i;
    EXPECT_THROW(profile->replaceVariables("$params.app", huge), std::length_error);
    EXPECT_TRUE(profile->transformRpc("reboot", "12", huge).is_null());
}

TEST(ProfileMapping, VariablesAreFilledOnceFromTheirValues)
{
    Profile profile(tempPath("none.json"), "D");
    struct Case
    {
        const char* text;
        json values;
        const char* expected;
    };
    const Case cases[] = {
        {"$deviceUuid/$deviceUuid", nullptr, "D/$deviceUuid"},
        {"a/$params.x/b", json::parse(R"({"x":"s"})"), "a/\"s\"/b"},
        {"a/$params.1", json::parse("[5,6]"), "a/6"},
        {"v=$params.", json(3), "v=3"},
        {"$params.ab", json::parse(R"({"a":1,"ab":2})"), "1b"},
        {"$(x)$(x)", json::parse(R"js({"x":{"k":[1]}})js"), "{\"k\":[1]}$(x)"},
        {"$(x)", json::parse("[1]"), "$(x)"},
        // Values are only ever text, whatever they spell: the first "$(b)" of
        // the result is filled, even when a value put it there.
        {"$params.a/$(b)", json::parse(R"js({"a":"$(b)","b":"no"})js"), "\"\"no\"\"/$(b)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(profile.replaceVariables(c.text, c.values), c.expected);
    }
}

// Payloads from device applications and attribute values from the server,
// shaped to make the mapping's flattening and debug dumps explode: each is
// fed through the real mapping in a child that must end normally, quickly and
// small, with the refusal logged for the topic. The rows that need no
// flattening still map.
TEST(ProfileMapping, HostilePayloadsCostBoundedTimeAndMemory)
{
    const char* rows = R"js([
        ["telemetry", "id_$(/id)", "app/+/data", "id"],
        ["telemetry", "p_$params./id", "app/+/data", "id"],
        ["telemetry", "whole", "app/+/data", ""],
        ["shared_attribute", "setpoint", "hvac/$deviceUuid/config", "target"]
    ])js";
    const auto array = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i)
            text += i == 0 ? "0" : ",0";
        return text + "]";
    };
    const std::string longName(32000, 'n');
    // 250 levels, then enough elements to reach 100 KB: every element is a
    // leaf whose flattened key and pretty-printed line are 250 levels long.
    const std::string deep = std::string(250, '[') + array(49800).substr(1) + std::string(249, ']');
    const std::string wide64 = "{\"" + longName + "\":" + array(16000) + "}";
    const std::string wide700 = "{\"" + longName + "\":" + array(334000) + "}";
    // Within the flattening budget, but the value filled into a key is
    // megabytes of variable names that every later member is looked up in.
    std::string filler = "{\"id\":\"";
    for (int i = 0; i < 130000; ++i)
        filler += "$params.";
    filler += "\"";
    for (int i = 0; i < 10000; ++i)
        filler += ",\"z" + std::to_string(i) + "\":0";
    filler += "}";

    struct Case
    {
        const char* name;
        bool attribute;   // a shared-attribute write from the server, else device data
        const std::string* payload;
        const char* refusedFor;   // the topic the error must name, nullptr: every row maps
        Log::Level logLevel;
    };
    const std::string normal = R"({"id":7,"list":[1,{"a":"b"}],"deep":{"x":{"y":null}}})";
    const std::string normalAttribute = R"({"a":[1,2,{"b":"c"}],"d":"e"})";
    const Case cases[] = {
        {"100 KB nested 250 deep", false, &deep, "app/7/data", Log::Error},
        // With debug lines on, the payload in them is cut.
        {"100 KB nested 250 deep, debug lines", false, &deep, "app/7/data", Log::Debug},
        {"64 KB, one 32,000-character name, 16,000 elements", false, &wide64, "app/7/data", Log::Error},
        {"700 KB, one 32,000-character name, 334,000 elements", false, &wide700, "app/7/data", Log::Error},
        {"1 MB filled into a key, 10,000 members", false, &filler, "app/7/data", Log::Error},
        {"attribute of 64 KB, one 32,000-character name", true, &wide64, "hvac/D/config/set", Log::Error},
        {"attribute of 700 KB, one 32,000-character name", true, &wide700, "hvac/D/config/set", Log::Error},
        {"normal payload", false, &normal, nullptr, Log::Error},
        {"normal attribute", true, &normalAttribute, nullptr, Log::Error},
    };
    ASSERT_GE(deep.size(), 100000u);
    ASSERT_LE(wide64.size(), 65536u);
    ASSERT_GE(wide700.size(), 700000u);

    auto profile = profileWith(rows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = testsupport::runBounded(
            [&]() {
                const json payload = json::parse(*c.payload);
                if (c.attribute) {
                    const json doc = profile->transform(json{{"setpoint", payload}});
                    if (c.refusedFor)
                        return doc.is_null() ? 0 : 2;
                    return doc == json{{"hvac/D/config/set", {{"target", payload}}}} ? 0 : 3;
                }
                const json doc = profile->transform("app/7/data", payload);
                const auto telemetry = doc.find("telemetry");
                if (telemetry == doc.end())
                    return 4;
                // The row without variables maps the payload as it is.
                const auto whole = telemetry->find("whole");
                if (whole == telemetry->end() || *whole != payload)
                    return 4;
                if (c.refusedFor) {
                    // Every hostile payload is refused for the row filled from all its values.
                    for (auto it = telemetry->begin(); it != telemetry->end(); ++it)
                        if (it.key().rfind("p_", 0) == 0)
                            return 5;
                    return 0;
                }
                return telemetry->value("id_7", json()) == 7 && telemetry->value("p_7", json()) == 7 ? 0 : 6;
            },
            std::chrono::seconds(120), c.logLevel, std::chrono::seconds(20));
        EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal << (outcome.timedOut ? ", timed out" : "");
        EXPECT_EQ(outcome.exitCode, 0) << Log::cut(outcome.output, 2000);
        // Milliseconds of CPU time; the room is for the sanitizers. The
        // backtracking matcher took minutes.
        EXPECT_LT(outcome.cpuSeconds, 15.0) << outcome.seconds << " s of wall time";
        // Mapped in bounds, the largest takes about 120 MiB in the sanitizer
        // build; one indented dump of the deep payload alone takes 250.
        EXPECT_LT(outcome.maxRssMiB, 200);
        if (c.refusedFor) {
            EXPECT_NE(outcome.output.find("ERROR"), std::string::npos) << Log::cut(outcome.output, 2000);
            EXPECT_NE(outcome.output.find(c.refusedFor), std::string::npos) << Log::cut(outcome.output, 2000);
        } else {
            EXPECT_EQ(outcome.output.find("ERROR"), std::string::npos) << Log::cut(outcome.output, 2000);
        }
        // The log names the topic, and holds no more of the payload than a cut.
        EXPECT_LT(outcome.output.size(), 32768u);
    }
}

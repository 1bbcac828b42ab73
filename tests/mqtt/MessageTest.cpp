#include "mqtt/Message.h"

#include <gtest/gtest.h>

using MQTT::Message;

namespace {

struct TopicRow
{
    const char* topic;
    const char* base;
    const char* command;
    const char* rpcId;
    bool request;
    bool response;
    const char* replyTopic;
};

const TopicRow kTopics[] = {
    {"vorn/device/config/get", "vorn/device", "config/get", "", false, false, "config/get"},
    {"vorn/device/config/get/request/42", "vorn/device", "config/get", "42", true, false,
     "config/get/response/42"},
    {"vorn/device/clock/ntp/config/set/request/a/b", "vorn/device", "clock/ntp/config/set", "a/b", true,
     false, "clock/ntp/config/set/response/a/b"},
    // The last marker with text on both sides splits, whatever came before.
    {"vorn/device/x/request/y/response/z", "vorn/device", "x/request/y", "z", true, true,
     "x/request/y/response/z"},
    {"vorn/device/x/request/", "vorn/device", "x/request/", "", false, false, "x/request/"},
    {"vorn/device/request/5", "vorn/device", "request/5", "", false, false, "request/5"},
    // A marker at the very end is no split; an earlier one with a tail is.
    {"a/request/b/response/", "", "a", "b/response/", true, true, "a/response/b/response/"},
    // Outside the base nothing is cut.
    {"other/config/get/request/1", "vorn/device", "other/config/get", "1", true, false,
     "other/config/get/response/1"},
    {"sensor/temp/response/7", "", "sensor/temp", "7", false, true, "sensor/temp/response/7"},
    {"v1/devices/me/rpc/request/5", "", "v1/devices/me/rpc", "5", true, false,
     "v1/devices/me/rpc/response/5"},
    {"vorn/device", "vorn/device", "", "", false, false, ""},
};

} // namespace

TEST(MqttMessage, SplitsTopicsByTheRequestResponseConvention)
{
    for (const TopicRow& r : kTopics) {
        SCOPED_TRACE(std::string(r.topic) + " base=" + r.base);
        const Message m(r.topic, "{}", 1, true, r.base);
        EXPECT_EQ(m.topic(), r.topic);
        EXPECT_EQ(m.command(), r.command);
        EXPECT_EQ(m.rpcId(), r.rpcId);
        EXPECT_EQ(m.isRpc(), std::string(r.rpcId) != "");
        EXPECT_EQ(m.isRpcRequest(), r.request);
        EXPECT_EQ(m.isRpcResponse(), r.response);
        EXPECT_EQ(Message::rpcRespTopic(m), r.replyTopic);
    }
}

TEST(MqttMessage, HandSplitAgreesWithTheConventionsExpressions)
{
    // The split is done by hand; the expressions define it.
    for (const TopicRow& r : kTopics) {
        SCOPED_TRACE(r.topic);
        const Message m(r.topic, "", 0, false, std::string());
        EXPECT_EQ(m.rpcId(), Message::regexExtract(r.topic, ".+/(request|response)/(.+)", 2));
        if (m.isRpc()) {
            EXPECT_EQ(m.command(), Message::regexExtract(r.topic, "(.+)/(request|response)/.+", 1));
        }
    }
}

TEST(MqttMessage, LongTopicFromOutsideIsSplitWithoutRecursion)
{
    const std::string command(200000, 'c');
    const Message m(command + "/request/9", "", 0, false, std::string());
    EXPECT_EQ(m.rpcId(), "9");
    EXPECT_EQ(m.command().size(), command.size());
}

TEST(MqttMessage, ParsesPayloadOnlyWhenItIsOneJsonValue)
{
    struct Row
    {
        const char* payload;
        nlohmann::json expected;
    };
    const Row rows[] = {
        {"plain text", nullptr},
        {"", nullptr},
        {"{\"a\":1", nullptr},
        {"{\"a\":1} trailing", nullptr},
        {"/* c */ 1", nullptr},
        {"null", nullptr},
        {"42", 42},
        {"\"x\"", "x"},
        {"{\"a\":[1,2]}", {{"a", {1, 2}}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.payload);
        Message m("t", r.payload, 0, false, std::string());
        EXPECT_EQ(m.payload(), r.payload);
        EXPECT_EQ(m.json(), r.expected);
    }
}

TEST(MqttMessage, SetPayloadKeepsTextAndJsonInStep)
{
    Message m("t", "{\"x\":1}", 0, false, std::string());
    m.setPayload(std::string("not json"));
    EXPECT_EQ(m.payload(), "not json");
    EXPECT_TRUE(m.json().is_null());

    m.setPayload(nlohmann::json{{"b", 1}, {"a", "\xc3\xa4"}});
    EXPECT_EQ(m.payload(), "{\"a\":\"\xc3\xa4\",\"b\":1}");
    EXPECT_EQ(m.json()["b"], 1);
}

TEST(MqttMessage, RegexExtractNeedsAWholeMatchAndAnExistingGroup)
{
    EXPECT_EQ(Message::regexExtract("ab12", "([a-z]+)([0-9]+)", 2), "12");
    EXPECT_EQ(Message::regexExtract("ab12x", "([a-z]+)([0-9]+)", 1), "");
    EXPECT_EQ(Message::regexExtract("ab12", "([a-z]+)([0-9]+)", 3), "");
    EXPECT_EQ(Message::regexExtract("ab", "([a-z]+)([0-9]+)?", 2), "");
    EXPECT_EQ(Message::regexExtract("ab", "([a-z]+)", 0), "ab");
}

TEST(MqttMessage, ErrorRepliesFollowTheMessageShape)
{
    struct Row
    {
        const char* topic;
        const char* base;
        const char* text;
        const char* replyTopic;
        const char* replyPayload;
        nlohmann::json replyJson;
    };
    const Row rows[] = {
        {"vorn/device/config/set/request/7", "vorn/device", "bad value", "config/set/response/7",
         "{\"completed\":false,\"error\":\"bad value\"}",
         {{"completed", false}, {"error", "bad value"}}},
        {"vorn/device/config/set", "vorn/device", "bad value", "error", "bad value", nullptr},
        // Bare text that happens to be JSON is parsed like any payload.
        {"vorn/device/config/set", "vorn/device", "[1]", "error", "[1]", {1}},
        {"app/cmd/request/5", "", "boom", "app/cmd/response/5",
         "{\"completed\":false,\"error\":\"boom\"}", {{"completed", false}, {"error", "boom"}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.topic);
        const Message m(r.topic, "{\"v\":1}", 1, true, r.base);
        const Message reply = Message::makeError(m, r.text);
        EXPECT_EQ(reply.topic(), r.replyTopic);
        EXPECT_EQ(reply.payload(), r.replyPayload);
        EXPECT_EQ(reply.json(), r.replyJson);
        EXPECT_EQ(reply.qos, 0);
        EXPECT_FALSE(reply.retained);
    }
}

TEST(MqttMessage, ErrorReplyToleratesInvalidUtf8)
{
    const Message m("cmd/request/1", "", 0, false, std::string());
    const Message reply = Message::makeError(m, "bad \xff byte");
    EXPECT_NE(reply.payload().find("\"completed\":false"), std::string::npos);
}

// Payloads come from any publisher on the broker. Nesting deep enough to
// exhaust a thread's stack in the recursive copy, compare or dump of the JSON
// value is not taken as JSON; ordinary nesting still is.
TEST(MqttMessage, HostilePayloadsStayData)
{
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const Message m("t/request/1", deep, 0, false, std::string());
    EXPECT_EQ(m.payload().size(), deep.size());
    EXPECT_TRUE(m.json().is_null());
    const Message copy(m);
    EXPECT_TRUE(copy.json().is_null());

    const std::string nested = std::string(64, '[') + "1" + std::string(64, ']');
    const Message ok("t", nested, 0, false, std::string());
    EXPECT_TRUE(ok.json().is_array());
    EXPECT_EQ(Message(ok).json().dump(), nested);

    // Invalid UTF-8 in a string is no JSON; the bytes are kept as they came.
    const std::string latin1 = "{\"name\":\"caf\xe9\"}";
    const Message bytes("t", latin1, 0, false, std::string());
    EXPECT_TRUE(bytes.json().is_null());
    EXPECT_EQ(bytes.payload(), latin1);
    // Brackets inside strings do not count as nesting.
    const std::string quoted = "{\"a\":\"" + std::string(100000, '[') + "\\\"\"}";
    EXPECT_TRUE(Message("t", quoted, 0, false, std::string()).json().is_object());
}

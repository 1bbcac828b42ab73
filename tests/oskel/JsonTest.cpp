#include "Json.h"

#include "HostileJson.h"
#include "Log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using nlohmann::json;
using testsupport::nestedArrays;

namespace {

// levels nested objects {"a":{"a":...}} around 1.
std::string nestedObjects(int levels)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "{\"a\":";
    text += "1";
    return text + std::string(static_cast<size_t>(levels), '}');
}

} // namespace

TEST(Json, ParsesWithinTheDepthLimitAndRefusesDeeperTexts)
{
    struct Case
    {
        std::string text;
        bool parses;
        const char* error;   // part of the reason when it does not
    };
    const std::string tooDeep = "nested deeper than 256 levels";
    const Case cases[] = {
        {nestedArrays(256), true, ""},
        {nestedArrays(257), false, tooDeep.c_str()},
        {nestedObjects(256), true, ""},
        {nestedObjects(257), false, tooDeep.c_str()},
        {"[" + nestedObjects(255) + "]", true, ""},
        {"[" + nestedObjects(256) + "]", false, tooDeep.c_str()},
        // Brackets in strings, escaped quotes included, are no nesting.
        {"\"" + std::string(300, '[') + "\"", true, ""},
        {"{\"k\":\"\\\"" + std::string(300, '{') + "\"}", true, ""},
        {"[\"\\\\\"," + nestedArrays(255) + "]", true, ""},
        {"[\"\\\\\"," + nestedArrays(256) + "]", false, tooDeep.c_str()},
        // The parser skips a byte order mark; the depth is counted behind it.
        {"\xEF\xBB\xBF" + nestedArrays(256), true, ""},
        {"\xEF\xBB\xBF" + nestedArrays(257), false, tooDeep.c_str()},
        // Far too deep is refused at the limit, whatever follows.
        {std::string(5000000, '['), false, "parse error at byte 257"},
        {"[1] " + nestedArrays(300), false, "parse_error"},
        {"", false, "parse_error"},
        {"{bad", false, "parse_error"},
        {"]]]", false, "parse_error"},
    };
    for (const Case& c : cases) {
        const std::string shown = c.text.substr(0, 40);
        json value = "before";
        std::string error;
        EXPECT_EQ(Json::parse(c.text, value, &error), c.parses) << shown;
        if (c.parses) {
            EXPECT_EQ(value, json::parse(c.text)) << shown;
            EXPECT_EQ(Json::parse(c.text), value) << shown;
        } else {
            EXPECT_TRUE(value.is_null()) << shown;
            EXPECT_NE(error.find(c.error), std::string::npos) << shown << ": " << error;
            EXPECT_THROW(Json::parse(c.text), json::parse_error) << shown;
        }
        // Without a reason asked for, the same answer.
        json quiet;
        EXPECT_EQ(Json::parse(c.text, quiet), c.parses) << shown;
        EXPECT_EQ(quiet, value) << shown;
    }
}

TEST(Json, ParseFirstReadsOnlyTheFirstValue)
{
    struct Case
    {
        std::string text;
        json value;   // discarded: throws the parse error
    };
    const json refused = json::value_t::discarded;
    const Case cases[] = {
        {"{\"a\":1} trailing words", {{"a", 1}}},
        // What follows the first value is not looked at, however deep.
        {"{\"a\":1} " + nestedArrays(300), {{"a", 1}}},
        {"7 " + nestedArrays(300), 7},
        {"\"[[[[\"", "[[[["},
        {nestedArrays(257), refused},
        {"", refused},
        {"{bad", refused},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        if (c.value.is_discarded())
            EXPECT_THROW(Json::parseFirst(in), json::parse_error) << c.text.substr(0, 40);
        else
            EXPECT_EQ(Json::parseFirst(in), c.value) << c.text.substr(0, 40);
    }
}

TEST(Json, ForLogIsCompactReplacesInvalidTextAndIsCut)
{
    EXPECT_EQ(Json::forLog(json{{"a", {1, 2}}, {"b", "x"}}), R"({"a":[1,2],"b":"x"})");
    EXPECT_EQ(Json::forLog(json(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
    const std::string cut = Json::forLog(json(std::string(100000, 'x')));
    EXPECT_EQ(cut, Log::cut("\"" + std::string(100000, 'x') + "\""));
    EXPECT_LT(cut.size(), 4200u);
}

// A secret-named member is hidden whatever its value holds: a PIN given as a
// number, or a whole object of credentials, is as secret as a string. Only an
// absent value (null) is shown as such.
TEST(Json, ForLogHidesSecretNamedMembersOfEveryType)
{
    const struct
    {
        json value;
        const char* shown;
    } cases[] = {
        {{{"password", 918273}}, R"({"password":"****"})"},
        {{{"password", 91.5}}, R"({"password":"****"})"},
        {{{"deviceSecret", true}}, R"({"deviceSecret":"****"})"},
        {{{"password", {{"old", "hunter2"}, {"new", "hunter3"}}}}, R"({"password":"****"})"},
        {{{"tokens", {"tok-1", "tok-2"}}}, R"({"tokens":"****"})"},
        {{{"mqtt", {{"password", 4711}, {"port", 8883}}}}, R"({"mqtt":{"password":"****","port":8883}})"},
        {{{"password", nullptr}}, R"({"password":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Json::forLog(c.value), c.shown) << c.value.dump();
}

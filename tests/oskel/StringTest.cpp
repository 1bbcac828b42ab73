#include "String.h"

#include <gtest/gtest.h>

TEST(StringFormat, ProducesAnyLengthExactly)
{
    for (size_t n : {0u, 1u, 511u, 512u, 513u, 10000u}) {
        std::string expected(n, 'x');
        EXPECT_EQ(String::format("%s", expected.c_str()), expected) << n;
        std::string prefixed = String::format("[%d]%s", 7, expected.c_str());
        EXPECT_EQ(prefixed, "[7]" + expected) << n;
    }
    EXPECT_EQ(String::format("[%9.03f] ", 3.021), "[    3.021] ");
    EXPECT_EQ(String::format("%s", ""), "");
}

TEST(StringSplit, DropsEmptyTokens)
{
    using V = std::vector<std::string>;
    struct Row { std::string text, delims; V expected; } rows[] = {
        {"a,,b,", ",", {"a", "b"}},
        {"", ",", {}},
        {"abc", "", {"abc"}},
        {"cd /tmp 2>&1", " ", {"cd", "/tmp", "2>&1"}},
        {",,,", ",", {}},
        {"a b,c", " ,", {"a", "b", "c"}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(String::split(r.text, r.delims), r.expected) << r.text;
        EXPECT_EQ(String::tokenizeV(r.text, r.delims), r.expected) << r.text;
        std::list<std::string> l = String::tokenize(r.text, r.delims);
        EXPECT_EQ(V(l.begin(), l.end()), r.expected) << r.text;
    }
}

TEST(StringConversions, BoolAndNumericTexts)
{
    for (const char* t : {"ON", "True", "HIGH", "1", "yes", "y", "Yes"})
        EXPECT_TRUE(String::toBool(t)) << t;
    for (const char* t : {"0", "off", "false", "", " true", "no"})
        EXPECT_FALSE(String::toBool(t)) << t;
    EXPECT_EQ(String::fromBool(true), "true");
    EXPECT_EQ(String::fromBool(false), "false");

    for (const char* t : {"-5", "+7", "0", "123"})
        EXPECT_TRUE(String::isNumeric(t)) << t;
    for (const char* t : {"", "+", " 5", "5 ", "1.5", "12a", "-"})
        EXPECT_FALSE(String::isNumeric(t)) << t;
}

TEST(StringConversions, IntegersInEveryBaseAndGarbage)
{
    struct Row { std::string text; int base; long long expected; } rows[] = {
        {"0x1F", 0, 31}, {"010", 0, 8}, {"0X1F", 0, 0}, {"-12", 0, -12},
        {" 42", 10, 42}, {"ff", 16, 255}, {"17", 8, 15}, {"12abc", 10, 12},
        {"garbage", 10, 0}, {"", 10, 0}, {"", 0, 0}, {"0", 0, 0}, {"0x", 0, 0},
        {"99999999999999999999", 10, 9223372036854775807LL},
        {"-99999999999999999999", 10, (-9223372036854775807LL - 1)},
        {"21", 7, 21},
    };
    for (const Row& r : rows)
        EXPECT_EQ(String::toInteger(r.text, r.base), r.expected) << r.text << " base " << r.base;

    EXPECT_EQ(String::fromInteger(255, 16, 4, '0'), "00ff");
    EXPECT_EQ(String::fromInteger(-5, 10, 1, '0'), "-5");
    EXPECT_EQ(String::fromInteger(42), "42");

    EXPECT_DOUBLE_EQ(String::toDouble(" 2.5x"), 2.5);
    EXPECT_DOUBLE_EQ(String::toDouble("abc"), 0);
    EXPECT_EQ(String::fromDouble(3.14159265), "3.14159");
    EXPECT_EQ(String::fromDouble(100), "100");
    EXPECT_EQ(String::fromDouble(1e21), "1e+21");
}

TEST(StringEdit, TrailingLineEndsAreStrippedOnlyAtTheEnd)
{
    struct Row { std::string in, out; } rows[] = {
        {"ok\r\n", "ok"},
        {"a\nb", "a\nb"},
        {"a\n\n", "a\n"},
        {"a\r", "a"},
        {"a\n\r", "a\n"},   // the CR is not final until the LF is gone
        {"", ""},
        {"\n", ""},
    };
    for (Row& r : rows) {
        std::string s = r.in;
        EXPECT_EQ(String::removeTrailingNewLineChar(s), r.out);
        EXPECT_EQ(s, r.out);
    }
}

TEST(StringEdit, TrimReplaceCompareJoin)
{
    std::string padded = std::string(" \t\r\n") + '\0' + "x" + '\0' + " \n";
    EXPECT_EQ(String::trim(static_cast<const std::string&>(padded)), "x");
    std::string onlyBlanks = std::string(" \t") + '\0' + "\n";
    EXPECT_EQ(String::trim(onlyBlanks), "");
    std::string inPlace = "  y  ";
    String::ltrim(inPlace);
    EXPECT_EQ(inPlace, "y  ");
    String::rtrim(inPlace);
    EXPECT_EQ(inPlace, "y");

    EXPECT_EQ(String::replace("a-b-c", "-", "+"), "a+b-c");
    EXPECT_EQ(String::replace("abc", "", "x"), "xabc");
    EXPECT_EQ(String::replace("abc", "z", "x"), "abc");

    EXPECT_TRUE(String::compare("Abc", "aBC", true));
    EXPECT_FALSE(String::compare("Abc", "aBC", false));
    EXPECT_FALSE(String::compare("Abc", "Abcd", true));
    EXPECT_EQ(String::toUpper("abC1-z"), "ABC1-Z");

    EXPECT_EQ(String::join({}, ","), "");
    EXPECT_EQ(String::join({"one"}, ","), "one");
    EXPECT_EQ(String::join({"a", "b", "c"}, ", "), "a, b, c");
}

TEST(StringHuman, IntervalsAndByteCounts)
{
    struct Row { unsigned long value; const char* expected; } intervals[] = {
        {0, "0 secs"}, {60, "60 secs"}, {61, "1.0 mins"}, {3600, "60.0 mins"},
        {86400, "24.0 hours"}, {2592000, "30.0 days"}, {2592001, "1.0 months"},
    };
    for (const Row& r : intervals)
        EXPECT_EQ(String::interval(r.value), r.expected) << r.value;
    Row bytes[] = {
        {0, "0.0 KB"}, {1000000, "1000.0 KB"}, {1000001, "1.0 MB"},
        {1000000000, "1000.0 MB"}, {1500000000, "1.5 GB"},
    };
    for (const Row& r : bytes)
        EXPECT_EQ(String::bytes(r.value), r.expected) << r.value;
}

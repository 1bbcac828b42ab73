#include "Variant.h"
#include "VariantMap.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELMON_HUGE_SHADOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELMON_HUGE_SHADOW 1
#endif
#endif

using nlohmann::json;

void PrintTo(const Variant& value, std::ostream* os)
{
    *os << "Variant(\"" << value.toString() << "\", " << static_cast<int>(value.type()) << ")";
}

namespace {

std::string typeErrorText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const json::type_error& e) {
        return e.what();
    }
    return "no type_error";
}

VariantMap mapOf(const std::vector<std::pair<std::string, Variant>>& entries)
{
    VariantMap map;
    for (const auto& entry : entries)
        map[entry.first] = entry.second;
    return map;
}

long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Runs action in a child process that is killed when it grows past 512 MiB
// resident or spends more than ten seconds of CPU time (two minutes of wall
// time, for a hang on a busy machine). Without a sanitizer (whose
// shadow memory needs terabytes of address space) the child also gets a hard
// 2 GiB address-space limit. The child exits 0 when action threw the JSON
// library's type_error, 1 when it returned, 2 on any other exception.
int runBounded(const std::function<void()>& action, bool& killed)
{
    killed = false;
    const pid_t pid = ::fork();
    if (pid == 0) {
#ifndef KELMON_HUGE_SHADOW
        struct rlimit limit = {2UL << 30, 2UL << 30};
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        int code = 1;
        try {
            action();
        } catch (const json::type_error&) {
            code = 0;
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    clockid_t cpuClock;
    const bool cpuKnown = ::clock_getcpuclockid(pid, &cpuClock) == 0;
    const auto cpuSeconds = [&] {
        struct timespec spent {};
        return cpuKnown && ::clock_gettime(cpuClock, &spent) == 0 ? spent.tv_sec : 0;
    };
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (residentKiB(pid) > 512 * 1024 || cpuSeconds() >= 10 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            killed = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(Variant, ConstructionAndAssignmentSetTextAndType)
{
    struct Case
    {
        Variant value;
        std::string text;
        Variant::Type type;
    };
    Variant assigned;
    std::vector<Case> cases = {
        {Variant(), "", Variant::TypeInvalid},
        {Variant("abc"), "abc", Variant::TypeString},
        {Variant(std::string("x y")), "x y", Variant::TypeString},
        {Variant("7", Variant::TypeUInt), "7", Variant::TypeUInt},
        {Variant("junk", Variant::TypeInvalid), "junk", Variant::TypeInvalid},
        {Variant(60), "60", Variant::TypeInt},
        {Variant(-5), "-5", Variant::TypeInt},
        {Variant(true), "true", Variant::TypeBool},
        {Variant(false), "false", Variant::TypeBool},
        {(assigned = 0.1), "0.1", Variant::TypeDouble},
        {(assigned = 3.14159265), "3.14159", Variant::TypeDouble},
        {(assigned = 1e10), "1e+10", Variant::TypeDouble},
        {(assigned = -12L), "-12", Variant::TypeInt},
        {(assigned = 12UL), "12", Variant::TypeUInt},
        {(assigned = std::numeric_limits<unsigned long>::max()), "18446744073709551615", Variant::TypeUInt},
        {(assigned = std::string("s")), "s", Variant::TypeString},
        {(assigned = "literal"), "literal", Variant::TypeString},
        {(assigned = true), "true", Variant::TypeBool},
        {Variant(mapOf({{"b", Variant("x")}, {"a", Variant(1)}})), "{\"a\":1,\"b\":\"x\"}", Variant::TypeMap},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.toString(), c.text);
        EXPECT_EQ(std::string(c.value), c.text);
        EXPECT_EQ(c.value.type(), c.type) << c.text;
    }

    Variant v(60);
    v = true;
    EXPECT_EQ(v.toString(), "true");
    EXPECT_EQ(v.type(), Variant::TypeBool);
}

TEST(Variant, ReadersParseTheText)
{
    struct Case
    {
        std::string text;
        int64_t integer;
        double real;
        bool flag;
    };
    const std::vector<Case> cases = {
        {"", 0, 0.0, false},
        {"60", 60, 60.0, false},
        {"010", 8, 10.0, false},
        {"0x1F", 31, 0.0, false},
        {"0X1F", 0, 0.0, false},
        {"08", 0, 8.0, false},
        {"12abc", 12, 12.0, false},
        {" 42", 42, 42.0, false},
        {"-1", -1, -1.0, false},
        {"1", 1, 1.0, true},
        {"2", 2, 2.0, false},
        {"2.5", 2, 2.5, false},
        {"true", 0, 0.0, true},
        {"false", 0, 0.0, false},
        {"Yes", 0, 0.0, true},
        {"ON", 0, 0.0, true},
        {"High", 0, 0.0, true},
        {"off", 0, 0.0, false},
    };
    for (const auto& c : cases) {
        for (Variant::Type type : {Variant::TypeString, Variant::TypeInt, Variant::TypeInvalid}) {
            const Variant v(c.text, type);
            EXPECT_EQ(v.toInt(), c.integer) << "'" << c.text << "'";
            EXPECT_EQ(v.toUInt(), static_cast<uint64_t>(c.integer)) << "'" << c.text << "'";
            EXPECT_EQ(static_cast<int>(v), static_cast<int>(c.integer)) << "'" << c.text << "'";
            EXPECT_DOUBLE_EQ(v.toDouble(), c.real) << "'" << c.text << "'";
            EXPECT_EQ(v.toBool(), c.flag) << "'" << c.text << "'";
        }
    }

    EXPECT_EQ(Variant("-1").toUInt(), std::numeric_limits<uint64_t>::max());
    // Unsigned values beyond the signed range keep their value.
    EXPECT_EQ(Variant("18446744073709551615").toUInt(), std::numeric_limits<uint64_t>::max());
    // An int reading is clamped, not wrapped.
    EXPECT_EQ(static_cast<int>(Variant("4294967297")), std::numeric_limits<int>::max());
    EXPECT_EQ(static_cast<int>(Variant("-4294967297")), std::numeric_limits<int>::min());
}

TEST(Variant, EqualityAndMaps)
{
    EXPECT_TRUE(Variant("60", Variant::TypeInt) == Variant(60));
    EXPECT_TRUE(Variant("60", Variant::TypeInt) != Variant("60", Variant::TypeUInt));
    EXPECT_TRUE(Variant("60") != Variant(60));

    for (const Variant& v : {Variant(), Variant("{\"a\":1}"), Variant(3), Variant(true)})
        EXPECT_EQ(v.toMap().size(), 0u) << v.toString();

    const VariantMap map = Variant("{\"a\":{\"b\":1}}", Variant::TypeMap).toMap();
    EXPECT_EQ(map.keys(), std::vector<std::string>{"a/b"});
    EXPECT_THROW(Variant("{bad", Variant::TypeMap).toMap(), json::parse_error);
}

TEST(VariantMap, FlattensJson)
{
    VariantMap map;
    map.fromJson(json::parse(R"({"a":{"b":1,"c":[true,"x"],"d":-2,"e":0.5,"f":null}})"));
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"a/b", "a/c/0", "a/c/1", "a/d", "a/e", "a/f"}));
    EXPECT_EQ(map.get("a/b"), Variant("1", Variant::TypeUInt));
    EXPECT_EQ(map.get("a/c/0"), Variant(true));
    EXPECT_EQ(map.get("a/c/1"), Variant("x"));
    EXPECT_EQ(map.get("a/d"), Variant(-2));
    EXPECT_EQ(map.get("a/e"), Variant("0.5", Variant::TypeDouble));
    EXPECT_EQ(map.get("a/f"), Variant());

    EXPECT_EQ(map.fromJson(json::parse(R"({"a":{},"b":[]})")).size(), 0u);
    EXPECT_TRUE(map.toJson().is_null());

    map.fromJson(json("bare"));
    EXPECT_EQ(map.keys(), std::vector<std::string>{""});
    EXPECT_TRUE(map.toJson().is_null());

    map.fromJson(json::parse("[1,2]"));
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(map.toJson(), json::parse("[1,2]"));

    EXPECT_EQ(map.fromJson(json()).size(), 0u);
}

TEST(VariantMap, GetAndSet)
{
    VariantMap map = mapOf({{"mqtt/url", Variant("a")}, {"mqtt/base", Variant("b")}, {"device/url", Variant("c")}});
    const Variant mqtt = map.get("mqtt");
    EXPECT_EQ(mqtt.type(), Variant::TypeMap);
    EXPECT_EQ(mqtt.toString(), R"({"base":"b","url":"a"})");
    EXPECT_EQ(map.get("mqtt/url"), Variant("a"));
    EXPECT_EQ(map.get("z"), Variant());
    EXPECT_EQ(map.get("m?tt").toString(), R"({"base":"b","url":"a"})");
    EXPECT_EQ(map.get("*").toString(), R"({"base":"b","url":"a"})");

    VariantMap both = mapOf({{"x", Variant(1)}, {"x/y", Variant(2)}});
    EXPECT_EQ(both.get("x"), Variant(1));

    VariantMap target = mapOf({{"s/old", Variant("kept")}});
    target.set("s", Variant(mapOf({{"p", Variant(1)}, {"q/r", Variant(2)}})));
    EXPECT_EQ(target.keys(), (std::vector<std::string>{"s/old", "s/p", "s/q/r"}));
    // The spread goes through JSON: a non-negative integer comes back unsigned.
    EXPECT_EQ(target.get("s/q/r"), Variant("2", Variant::TypeUInt));
    target.set("s", Variant(VariantMap()));
    EXPECT_EQ(target.size(), 3u);
    target.set("s/p", Variant("plain"));
    EXPECT_EQ(target.get("s/p"), Variant("plain"));
    // operator[] inserts a default value.
    EXPECT_EQ(target["new"], Variant());
    EXPECT_EQ(target.size(), 4u);

    VariantMap a = mapOf({{"k", Variant("1", Variant::TypeInt)}});
    VariantMap b = mapOf({{"k", Variant("1", Variant::TypeUInt)}});
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a != mapOf({{"k", Variant(1)}}));
    EXPECT_TRUE(a != mapOf({{"k", Variant(1)}, {"l", Variant(1)}}));
    EXPECT_TRUE(a != mapOf({{"j", Variant(1)}}));
}

TEST(VariantMap, ComposesJson)
{
    struct Case
    {
        VariantMap map;
        std::string document;
    };
    const std::vector<Case> cases = {
        {mapOf({{"l/0", Variant("x")}, {"l/2", Variant("y")}}), R"({"l":["x",null,"y"]})"},
        {mapOf({{"a", Variant()}, {"a/b", Variant(1)}}), R"({"a":{"b":1}})"},
        {mapOf({{"a//b", Variant(1)}, {"", Variant(2)}}), R"({"a":{"b":1}})"},
        {mapOf({{"n/+2", Variant(1)}, {"n/010", Variant(2)}}), R"({"n":[null,null,1,null,null,null,null,null,2]})"},
        {mapOf({{"s", Variant("{\"p\":1}")}, {"t", Variant("{}")}, {"u", Variant("x{")}}), R"({"s":{"p":1},"t":{},"u":"x{"})"},
        {mapOf({{"d", Variant("2.5", Variant::TypeDouble)}, {"b", Variant("yes", Variant::TypeBool)},
                {"i", Variant("-3", Variant::TypeInt)}, {"z", Variant("7", Variant::TypeInvalid)},
                {"m", Variant("[1]", Variant::TypeMap)}}),
         R"({"b":true,"d":2.5,"i":-3,"m":[1],"z":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.map.toJson(), json::parse(c.document)) << c.document;

    // Arrays come back in index order although a/10 sorts before a/2.
    json list = json::array();
    for (int i = 0; i < 12; ++i)
        list.push_back(i);
    const json document = {{"a", list}, {"b", {{"c", 0.1}, {"d", "txt"}}}};
    EXPECT_EQ(VariantMap().fromJson(document).toJson(), document);
}

TEST(VariantMap, ClashesAndBadIndicesAreTypeErrors)
{
    const std::string prefix = "[json.exception.type_error.305] ";
    struct Case
    {
        VariantMap map;
        std::string message;
    };
    const std::vector<Case> cases = {
        {mapOf({{"a", Variant("x")}, {"a/b", Variant(1)}}), "cannot use operator[] with a string argument with string"},
        {mapOf({{"a", Variant(true)}, {"a/b", Variant(1)}}), "cannot use operator[] with a string argument with boolean"},
        {mapOf({{"a/0", Variant("x")}, {"a/x", Variant(1)}}), "cannot use operator[] with a string argument with array"},
        {mapOf({{"a", Variant(1)}, {"a/0", Variant(1)}}), "cannot use operator[] with a numeric argument with number"},
        {mapOf({{"a/+x", Variant(1)}, {"a/1", Variant(1)}}), "cannot use operator[] with a numeric argument with object"},
        {mapOf({{"a/-1", Variant(1)}}), "cannot use operator[] with the out-of-range index -1"},
        {mapOf({{"a/4000000000", Variant(1)}}), "cannot use operator[] with the out-of-range index 4000000000"},
        {mapOf({{"a/99999999999999999999", Variant(1)}}),
         "cannot use operator[] with the out-of-range index 99999999999999999999"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(typeErrorText([&] { c.map.toJson(); }), prefix + c.message);

    EXPECT_THROW(mapOf({{"a", Variant("{bad")}}).toJson(), json::parse_error);
    EXPECT_THROW(Variant(mapOf({{"a", Variant("{bad")}})), json::parse_error);
    EXPECT_THROW(mapOf({{"x/4000000000", Variant(1)}}).get("x"), json::type_error);

    // Sparse arrays still compose while their gaps stay small.
    EXPECT_EQ(mapOf({{"s/2", Variant("tb")}}).toJson(), json::parse(R"({"s":[null,null,"tb"]})"));
    EXPECT_EQ(mapOf({{"s/1000", Variant(1)}}).toJson()["s"].size(), 1001u);
}

TEST(VariantMap, HugeIndexFailsFastWithinBoundedMemory)
{
    // One short document naming an index of four billion must not try to
    // build an array of that many elements.
    const json document = json::parse(R"({"a":{"4000000000":1}})");
    const std::vector<std::function<void()>> actions = {
        [&] { VariantMap().fromJson(document).toJson(); },
        [&] { Variant(VariantMap().fromJson(document)); },
        [&] { VariantMap().fromJson(document).get("a"); },
        // Many moderately large indices together stay bounded too.
        [&] {
            json many = json::object();
            for (int i = 0; i < 20000; ++i)
                many["k" + std::to_string(i)] = {{"19999", 1}};
            VariantMap().fromJson(many).toJson();
        },
    };
    for (size_t i = 0; i < actions.size(); ++i) {
        bool killed = false;
        EXPECT_EQ(runBounded(actions[i], killed), 0) << "case " << i;
        EXPECT_FALSE(killed) << "case " << i;
    }
}

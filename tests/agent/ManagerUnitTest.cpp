// The manager's pure helpers: timer periods and the masking of secrets in
// log lines.
#include "Json.h"
#include "Log.h"
#include "Manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>

TEST(ManagerTimerPeriod, RefusesNonPositiveAndNeverWraps)
{
    struct Case
    {
        int64_t seconds;
        int expected;
    } cases[] = {
        {0, 0},
        {-1, 0},
        {INT_MIN, 0},
        {1, 1000},
        {60, 60000},
        {1800, 1800000},
        {2147483, 2147483000},
        // 4,295,000 s times 1000 in 32 bits wraps to about 33 s.
        {4295000, INT_MAX / 1000 * 1000},
        {INT_MAX, INT_MAX / 1000 * 1000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, vorn::Manager::timerPeriodMs("test", c.seconds)) << c.seconds;
}

TEST(ManagerRandom, StaysInRange)
{
    EXPECT_EQ(0, vorn::Manager::random(1, 0));
    EXPECT_EQ(0, vorn::Manager::random(1, -3));
    for (int i = 0; i < 50; ++i) {
        const int r = vorn::Manager::random(1, 3);
        EXPECT_GE(r, 1);
        EXPECT_LE(r, 3);
    }
}

TEST(LogMasking, UrlPasswordsAndSecretMembers)
{
    const std::pair<std::string, std::string> texts[] = {
        {"ftp://user:pw@host/path", "ftp://user:****@host/path"},
        {"ftp://user@host/path", "ftp://user@host/path"},
        {"tcp://127.0.0.1:1883", "tcp://127.0.0.1:1883"},
        {"a mqtt://u:p@h:1 and gps://x:y@z/t", "a mqtt://u:****@h:1 and gps://x:****@z/t"},
        {"no url at all", "no url at all"},
        {"://:x@", "://:****@"},
        // The user information ends at the last at-sign before the path, as
        // the transfer clients read it.
        {"ftp://kel@mon%1:p@ss:w%rd@127.0.0.1:21/pkg", "ftp://kel@mon%1:****@127.0.0.1:21/pkg"},
        {"'ftp://u:p@ss@h/x' : Login denied", "'ftp://u:****@h/x' : Login denied"},
        {"ftp://u:a/b@h/x", "ftp://u:****@h/x"},
        {"ftp://u:p@h/logs/getty@tty1.service", "ftp://u:****@h/logs/getty@tty1.service"},
        {"ftp://h/x mail me@y", "ftp://h/x mail me@y"},
    };
    for (const auto& t : texts)
        EXPECT_EQ(t.second, Log::maskSecrets(t.first)) << t.first;

    const nlohmann::json doc = {{"password", "hunter2"},
                                {"deviceSecret", "s3"},
                                {"credentialsValue", "tok"},
                                {"credentialsType", "ACCESS_TOKEN"},
                                {"url", "ftp://a:b@c"},
                                {"nested", {{"mqtt/password", "x"}, {"list", {"ftp://d:e@f"}}}},
                                {"username", "bob"}};
    const std::string line = Json::forLog(doc);
    for (const char* secret : {"hunter2", "s3", "\"tok\"", ":b@", "\"x\"", ":e@"})
        EXPECT_EQ(std::string::npos, line.find(secret)) << secret << " in " << line;
    EXPECT_NE(std::string::npos, line.find("bob"));
    EXPECT_NE(std::string::npos, line.find("ACCESS_TOKEN"));
}

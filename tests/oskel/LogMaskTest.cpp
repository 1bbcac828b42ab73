// Logs, events and telemetry are uploaded: the password of a URL stands in
// none of them. The transfer clients take the password as Url reads it and
// percent-encode it, so every character Url keeps in a password works in a
// real URL and must be hidden with the rest.
#include "Json.h"
#include "Log.h"
#include "TestSupport.h"
#include "Url.h"

#include <gtest/gtest.h>

#include <string>
#include <time.h>

namespace {

// Passwords as users type them into configuration files.
const char* const Passwords[] = {
    "pa ss", "pa'ss", "pa\"ss", "pa\tss", "pa\nss", "pa\r\nss", "pa@ss", "pa/ss", "pa%ss", "pa%40ss", "pa:ss",
    "p/ s'w\"\t%\n@rd",
};

std::string replaced(const std::string& frame, const std::string& url)
{
    const std::string::size_type at = frame.find("%s");
    return frame.substr(0, at) + url + frame.substr(at + 2);
}

} // namespace

// The URL itself is masked exactly: user name, host, port and path stay,
// the password is hidden whole. A line that carries the URL among other text
// is masked the same way.
TEST(LogMasking, HidesEveryPasswordTheParserReads)
{
    const struct
    {
        const char* before;   // up to the password
        const char* after;    // from the at-sign that ends the user information
    } urls[] = {
        {"ftp://kel:", "@127.0.0.1:2121/logs/dev-1"},
        {"ftp://kel:", "@127.0.0.1:21/pkg/getty@tty1.service-1.2.3.tar.xz"},
        // The user name ends at the first colon, blanks or quotes before it.
        {"ftp://kel mon:", "@127.0.0.1:2121/logs"},
        {"ftp://'kel\"\tmon':", "@127.0.0.1:2121/logs"},
        {"tcp://kel:", "@127.0.0.1:1883"},
        {"https://kel:", "@updates.example.com/1.4.2_0123.sys?x=1"},
        {"gps://kel:", "@10.0.0.5/gnss/time"},
    };
    // The lines and documents that print URLs.
    const char* const frames[] = {
        "%s",
        "Could not upload '/tmp/logs-1.zip' at '%s' : Login denied",
        "Downloading via direct link from : %s",
        " Direct URL    : %s\n Size          : 2.5 MB\n",
        "Connecting to %s as kelmon_1",
        "{\"url\":\"%s\"}",
    };
    for (const char* password : Passwords) {
        for (const auto& u : urls) {
            const std::string url = u.before + std::string(password) + u.after;
            SCOPED_TRACE(url);
            // What the clients send as the password.
            ASSERT_EQ(Url(url).password(), password);
            const std::string masked = u.before + std::string(Log::Masked) + u.after;
            EXPECT_EQ(Log::maskSecrets(url), masked);
            for (const char* frame : frames)
                EXPECT_EQ(Log::maskSecrets(replaced(frame, url)), replaced(frame, masked)) << frame;
            // A document's URL values: the same rule, whatever the member's name.
            const nlohmann::json shown = Json::parse(Json::forLog({{"sw_url", url}, {"list", {url}}}));
            EXPECT_EQ(shown, nlohmann::json({{"sw_url", masked}, {"list", {masked}}}));
        }
    }
}

// Text with no user information stays as it is, an at-sign in a path too;
// a URL without user information never hides the password of the next one.
TEST(LogMasking, LeavesWhatIsNoUserInformation)
{
    const struct
    {
        const char* text;
        const char* masked;
    } rows[] = {
        {"Could not upload 'x.tar.xz' at 'ftp://127.0.0.1:2121/incoming/getty@tty1.service-3.tar.xz' : Login denied",
         "Could not upload 'x.tar.xz' at 'ftp://127.0.0.1:2121/incoming/getty@tty1.service-3.tar.xz' : Login denied"},
        {"{\"ftpUrl\":\"ftp://h:21/in/a@b\",\"logUploadUrl\":\"ftp://kel:secret@h/logs\"}",
         "{\"ftpUrl\":\"ftp://h:21/in/a@b\",\"logUploadUrl\":\"ftp://kel:****@h/logs\"}"},
        {"from http://h/x?to=a@b to ftp://kel:pa/ss@h/y", "from http://h/x?to=a@b to ftp://kel:****@h/y"},
    };
    ASSERT_STREQ(Log::Masked, "****");
    for (const auto& r : rows)
        EXPECT_EQ(Log::maskSecrets(r.text), r.masked);
}

// An address without a scheme carries its user information from its first
// byte, and Url reads the password from there: the mask hides it the same.
TEST(LogMasking, HidesThePasswordOfAnAddressWithoutScheme)
{
    const struct
    {
        const char* text;
        const char* masked;
    } rows[] = {
        {"user:secret@host/dir", "user:****@host/dir"},
        {"user:pa/ss@host:21/dir", "user:****@host:21/dir"},
        {"user:p@ss@host/dir/a@b", "user:****@host/dir/a@b"},
        {":secret@host", ":****@host"},
        // No user information, or none with a password.
        {"host:21/dir/a@b", "host:21/dir/a@b"},
        {"user@host/dir", "user@host/dir"},
        {"getty@tty1.service", "getty@tty1.service"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(Log::maskSecrets(r.text), r.masked);
        const std::string password = Url(r.text).password();
        if (!password.empty()) {
            EXPECT_EQ(std::string(r.masked).find(password), std::string::npos);
        }
    }
    // A document's values are masked each on its own.
    const nlohmann::json shown = Json::parse(
        Json::forLog({{"ftpUrl", "kel:secret@files/in"}, {"logUploadUrl", "ftp://kel:secret@h/logs"}}));
    EXPECT_EQ(shown, nlohmann::json({{"ftpUrl", "kel:****@files/in"}, {"logUploadUrl", "ftp://kel:****@h/logs"}}));
}

// Lines and documents that reach the masking come from outside: a local
// publisher or a server can send megabytes of URL-like text. Its cost is
// the thread's CPU time, which a busy machine does not inflate. A linear pass
// takes a fraction of a second even under the sanitizers; a search per
// address that crosses the text before or after it takes many seconds.
TEST(LogMasking, CostStaysLinearOnHostileText)
{
    const size_t size = 2 * 1024 * 1024;
    const auto repeated = [size](const std::string& unit) {
        std::string text;
        text.reserve(size + unit.size());
        while (text.size() < size)
            text += unit;
        return text;
    };
    const struct
    {
        const char* shape;
        std::string text;
    } rows[] = {
        // Addresses without user information after the last at-sign.
        {"at-sign, then schemes", "@" + repeated("://")},
        {"at-sign, then addresses", "x@y " + repeated("ftp://h/")},
        {"at-sign, then ports that are no numbers", "@" + repeated("://:a")},
        // Addresses without user information before the last at-sign, with
        // an at-sign far back or none.
        {"schemes, then an at-sign", repeated("://") + "@"},
        {"schemes between at-signs", "@" + repeated("://") + "@"},
        {"ports that are no numbers, then an at-sign", repeated("x://a:b/") + "@"},
        {"at-signs in paths", repeated("ftp://h/a@b ")},
    };
    for (const auto& r : rows) {
        struct timespec begin;
        struct timespec end;
        ASSERT_EQ(::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin), 0);
        Log::maskSecrets(r.text);
        ASSERT_EQ(::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end), 0);
        const double seconds = static_cast<double>(end.tv_sec - begin.tv_sec) +
                               static_cast<double>(end.tv_nsec - begin.tv_nsec) / 1e9;
        EXPECT_LT(seconds, 2.0) << r.shape;
    }
}

#include "inspector/NtpConfig.h"

#include <cstring>
#include <gtest/gtest.h>
#include <new>

using nlohmann::json;
using Inspector::NtpConfig;

namespace {

NtpConfig current()
{
    NtpConfig c;
    c.enabled = true;
    c.config.server = "time.example.org";
    c.config.fallback = {"0.pool.example.org", "1.pool.example.org"};
    c.config.rootDistanceMaxSec = 7;
    c.config.pollIntervalMinSec = 64;
    c.config.pollIntervalMaxSec = 1024;
    return c;
}

} // namespace

TEST(NtpConfigTest, NewValueIsDefinedThroughout)
{
    // Built over garbage so that a member without an initial value shows.
    alignas(NtpConfig) unsigned char raw[sizeof(NtpConfig)];
    std::memset(raw, 0xA5, sizeof(raw));
    NtpConfig* c = new (raw) NtpConfig;
    EXPECT_FALSE(c->enabled);
    EXPECT_EQ(c->toJson().dump(),
              R"({"enabled":false,"fallback":[],"pollIntervalMaxSec":2048,"pollIntervalMinSec":32,)"
              R"("rootDistanceMaxSec":5,"server":""})");
    c->~NtpConfig();
}

TEST(NtpConfigTest, JsonIsOneFlatObjectAndRoundTrips)
{
    const NtpConfig c = current();
    const json doc = c.toJson();
    EXPECT_EQ(doc.dump(), R"({"enabled":true,"fallback":["0.pool.example.org","1.pool.example.org"],)"
                          R"("pollIntervalMaxSec":1024,"pollIntervalMinSec":64,"rootDistanceMaxSec":7,)"
                          R"("server":"time.example.org"})");
    NtpConfig back;
    back.fromJson(doc);
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.toJson(), doc);
}

TEST(NtpConfigTest, RequestKeepsWhatThePayloadLeavesOut)
{
    struct Row { const char* payload; bool enabled; const char* server; int pollMin; } rows[] = {
        {R"({})", true, "time.example.org", 64},
        {R"({"server":"ntp.lan"})", true, "ntp.lan", 64},      // network time stays on
        {R"({"enabled":false})", false, "time.example.org", 64},
        {R"({"enabled":true,"pollIntervalMinSec":16})", true, "time.example.org", 16},
        {R"([1,2])", true, "time.example.org", 64},            // not an object
        {R"(null)", true, "time.example.org", 64},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.payload);
        NtpConfig request = NtpConfig::fromJson(json::parse(r.payload), current());
        EXPECT_EQ(request.enabled, r.enabled);
        EXPECT_EQ(request.config.server, r.server);
        EXPECT_EQ(request.config.pollIntervalMinSec, r.pollMin);
        EXPECT_EQ(request.config.fallback, current().config.fallback);
    }
    // Off now: a payload without "enabled" does not switch it on.
    NtpConfig off = current();
    off.enabled = false;
    EXPECT_FALSE(NtpConfig::fromJson(json{{"server", "ntp.lan"}}, off).enabled);
}

TEST(NtpConfigTest, WrongTypeIsRefusedAndChangesNothing)
{
    struct Row { const char* payload; const char* error; } rows[] = {
        {R"({"enabled":"yes"})", "type must be boolean, but is string"},
        {R"({"enabled":1})", "type must be boolean, but is number"},
        // A bad key after good ones must not leave the good ones applied.
        {R"({"enabled":false,"server":"ntp.lan","pollIntervalMinSec":"x"})", nullptr},
        {R"({"server":"ntp.lan","fallback":"one"})", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.payload);
        NtpConfig c = current();
        try {
            c.fromJson(json::parse(r.payload));
            ADD_FAILURE() << "accepted";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302);
            if (r.error) {
                EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(c, current());
    }
}

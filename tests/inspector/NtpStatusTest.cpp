#include "inspector/NtpStatus.h"

#include <gtest/gtest.h>

using Inspector::NtpStatus;

namespace {

NtpStatus status(bool enabled, bool synced, const char* server, const char* packets)
{
    NtpStatus s;
    s.enabled = enabled;
    s.synced = synced;
    s.details.server = server;
    s.details.packetCount = packets;
    return s;
}

} // namespace

TEST(NtpStatusTest, OneLineDescription)
{
    struct Row { NtpStatus s; const char* text; } rows[] = {
        {status(false, true, "ntp.lan", "12"), "NTP Disabled"},
        {status(false, false, "", ""), "NTP Disabled"},
        {status(true, false, "ntp.lan", "12"), "NTP Enabled. Lost Sync."},
        {status(true, true, "ntp.lan", "0"), "Sync'ing : ntp.lan"},
        {status(true, true, "ntp.lan", "12"), "NTP Synced : ntp.lan"},
        {status(true, true, "ntp.lan", ""), "NTP Synced : ntp.lan"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.s.toString(), r.text);
    }
    EXPECT_EQ(NtpStatus().toString(), "NTP Disabled");
}

TEST(NtpStatusTest, Document)
{
    EXPECT_EQ(NtpStatus().toJson().dump(), R"({"details":null,"enabled":false,"synced":false})");
    NtpStatus s = status(true, true, "ntp.lan", "4");
    s.details.stratum = "2";
    nlohmann::json doc = s.toJson();
    EXPECT_EQ(doc["enabled"], true);
    EXPECT_EQ(doc["synced"], true);
    EXPECT_EQ(doc["details"], s.details.toJson());
    EXPECT_EQ(doc["details"]["server"], "ntp.lan");
    EXPECT_EQ(doc["details"]["packetCount"], "4");
    EXPECT_EQ(doc["details"]["stratum"], "2");
    EXPECT_EQ(doc.size(), 3u);
}

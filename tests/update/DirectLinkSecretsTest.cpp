// A package offered by a direct link: the link may hold a password, which the
// transfer clients send percent-encoded whatever characters it has. The log
// lines and the package description show the link with the password hidden.
#include "ThingsboardSourceSupport.h"

#include "BoundedChild.h"
#include "Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace testsupport;
using json = nlohmann::json;

namespace {

const char* const Passwords[] = {"pa ss", "pa'ss", "pa\"ss", "pa\tss", "pa\nss", "pa@ss", "pa/ss", "pa%ss"};
// A link with a blank or a control character is refused before any transfer.
const char* const LinkPasswords[] = {"pa'ss", "pa\"ss", "pa@ss", "pa/ss", "pa%ss", "p/'s\"w%@rd"};

const std::string Name = "1.4.2_0123456789abcdef0123456789abcdef.sys";

// A link to a port where nothing listens: the transfer fails at once.
std::string linkWith(const std::string& password, const std::string& hostAndPort)
{
    return "ftp://kel:" + password + "@" + hostAndPort + "/pkg/" + Name;
}

} // namespace

TEST(DirectLinkSecrets, PackageDescriptionHidesThePassword)
{
    for (const char* password : Passwords) {
        SCOPED_TRACE(password);
        Package package;
        package.fromJson({{"sw_title", "Linked"}, {"sw_version", "1.4.2"}, {"sw_url", linkWith(password, "h:21")}},
                         Package::Software);
        ASSERT_EQ(package.url(), linkWith(password, "h:21"));
        const std::string text = package.toString();
        EXPECT_NE(text.find(" Direct URL    : " + linkWith(Log::Masked, "h:21") + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
}

TEST(DirectLinkSecrets, DownloadLinesHideThePassword)
{
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(freeTcpPort());
    const ChildOutcome outcome = runBounded([&]() {
        int failure = 10;
        for (const char* password : LinkPasswords) {
            TbSourceFixture f;
            auto tb = f.source();
            SourceResult checks(tb->checkComplete);
            SourceResult results(tb->downloadComplete);
            f.server.setSharedAttributes(
                {{"sw_title", "Linked"}, {"sw_version", "1.4.2"}, {"sw_url", linkWith(password, hostAndPort)}});
            f.connect();
            if (!checks.waitForCount(1, std::chrono::seconds(30)) || !std::get<1>(checks.calls()[0]))
                return failure + 1;
            tb->download(std::get<1>(checks.calls()[0]));
            if (!results.waitForCount(1, std::chrono::seconds(30)))
                return failure + 2;
            if (std::get<2>(results.calls()[0]))
                return failure + 3;
            failure += 10;
        }
        return 0;
    }, std::chrono::seconds(240), Log::Debug);
    ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << outcome.exitCode << "\n" << outcome.output;

    const std::string line = "Downloading via direct link from : ";
    std::size_t lines = 0;
    for (std::string::size_type at = 0; (at = outcome.output.find(line, at)) != std::string::npos; ++at) {
        ++lines;
        const std::string shown = linkWith(Log::Masked, hostAndPort);
        EXPECT_EQ(outcome.output.substr(at + line.size(), shown.size()), shown) << outcome.output;
    }
    EXPECT_EQ(lines, sizeof(LinkPasswords) / sizeof(LinkPasswords[0])) << outcome.output;
    for (const char* password : LinkPasswords)
        EXPECT_EQ(outcome.output.find(password), std::string::npos) << password << "\n" << outcome.output;
}

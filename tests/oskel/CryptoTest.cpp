#include "Crypto.h"
#include "FakeTools.h"
#include "TestSupport.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Published digests of the three bytes "abc".
const char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";
const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kSha384Abc[] = "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
                          "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7";
const char kSha512Abc[] = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(Crypto, PublishedDigestsOfAbc)
{
    writeFile("abc.sys", "abc");
    struct Row { const char* algorithm; const char* expected; } rows[] = {
        {"MD5", kMd5Abc},       {"md5", kMd5Abc},
        {"SHA256", kSha256Abc}, {"sha256", kSha256Abc},
        {"SHA384", kSha384Abc}, {"Sha384", kSha384Abc},
        {"SHA512", kSha512Abc}, {"sHa512", kSha512Abc},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Crypto::hash(r.algorithm, "abc.sys"), r.expected) << r.algorithm;

    EXPECT_EQ(Crypto::md5sum(tempPath("abc.sys")), kMd5Abc);
    EXPECT_EQ(Crypto::sha256sum(tempPath("abc.sys")), kSha256Abc);
    EXPECT_EQ(Crypto::sha384sum(tempPath("abc.sys")), kSha384Abc);
    EXPECT_EQ(Crypto::sha512sum(tempPath("abc.sys")), kSha512Abc);

    // An empty file has a digest of its own; only an unreadable one gives "".
    writeFile("empty.sys", "");
    EXPECT_EQ(Crypto::hash("MD5", "empty.sys"), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Crypto, SupportedNames)
{
    for (const char* name : {"MD5", "md5", "Md5", "SHA256", "sha256", "Sha256", "SHA384",
                             "sha384", "sHA384", "SHA512", "sha512", "ShA512"})
        EXPECT_TRUE(Crypto::supported(name)) << name;
    for (const char* name : {"SHA1", "sha1", "", "SHA-256", "MD4", " MD5", "MD5 ", "SHA224"})
        EXPECT_FALSE(Crypto::supported(name)) << name;
}

TEST(Crypto, UnknownAlgorithmRunsNothing)
{
    FakeTools tools{"md5sum", "sha1sum", "sha256sum", "sha384sum", "sha512sum"};
    writeFile("abc.sys", "abc");
    for (const char* name : {"SHA1", "sha1", "", "SHA-256", "md5sum"})
        EXPECT_EQ(Crypto::hash(name, "abc.sys"), "") << name;
    EXPECT_TRUE(fakeCommandLog().empty());

    // The dispatch itself, through a fake tool: the first field of its
    // output, without the line end; the path is not one of its arguments.
    setFakeCommand("sha384sum", "f00dcafe  -\nsecond line\n");
    EXPECT_EQ(Crypto::hash("sha384", "abc.sys"), "f00dcafe");
    EXPECT_EQ(fakeCommandLog(), std::vector<std::string>{"sha384sum"});
}

// A digest is only what a tool that ran to its end printed: a failed, killed
// or hung tool gives none, and a hung one is given up at the time limit.
TEST(Crypto, FailedKilledOrHungToolGivesNoDigest)
{
    FakeTools tools{"md5sum", "sha256sum", "sha384sum", "sha512sum"};
    writeFile("abc.sys", "abc");
    {
        ScopedLimit shortLimit(Crypto::setTimeLimitMs, 500, Crypto::timeLimitMs());
        struct Row { const char* algorithm; const char* tool; int status; const char* signal; int sleep; } rows[] = {
            {"MD5", "md5sum", 1, nullptr, 0},
            {"SHA256", "sha256sum", 0, "KILL", 0},
            {"SHA512", "sha512sum", 0, nullptr, 20},
        };
        for (const Row& r : rows) {
            const std::string tool = r.tool;
            setFakeCommand(tool, std::string(kMd5Abc) + "  -\n", r.status);
            if (r.signal != nullptr)
                setFakeSignal(tool, r.signal);
            if (r.sleep > 0)
                setFakeSleep(tool, r.sleep);
            LimitWatch watch("hash tool", std::chrono::milliseconds(500), std::string(r.tool) + " run");
            EXPECT_EQ(Crypto::hash(r.algorithm, "abc.sys"), "") << r.algorithm;
        }
    }
    // The same tool answering normally gives its digest, with the limit it
    // has outside the cases above: 500 ms is too short for a busy machine.
    setFakeCommand("sha384sum", std::string(kSha384Abc) + "  -\n");
    EXPECT_EQ(Crypto::hash("SHA384", "abc.sys"), kSha384Abc);
}

TEST(Crypto, UnreadableFileGivesEmptyText)
{
    ::mkdir("folder", 0755);
    for (const char* algorithm : {"MD5", "SHA256", "SHA384", "SHA512"}) {
        EXPECT_EQ(Crypto::hash(algorithm, "missing.sys"), "") << algorithm;
        EXPECT_EQ(Crypto::hash(algorithm, tempPath("no/such/dir/x.sys")), "") << algorithm;
        EXPECT_EQ(Crypto::hash(algorithm, "folder"), "") << algorithm;
        EXPECT_EQ(Crypto::hash(algorithm, ""), "") << algorithm;
    }
}

// Package file names come from the server and from FTP listings: whatever
// they hold, they name a file and never become shell syntax.
TEST(Crypto, HostileFileNamesAreHashedAndNeverRun)
{
    ::mkdir("work", 0755);
    ASSERT_EQ(::chdir("work"), 0);
    const std::string names[] = {
        "pkg 1.0 it's $(touch pwned).sys",
        "`touch pwned`;touch pwned;'\"",
        "-n",
        "--help",
        "back\\slash.sys",
        "line\nbreak.sys",
        "a b|touch pwned&",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        writeFile(name, "abc");
        EXPECT_EQ(Crypto::hash("MD5", name), kMd5Abc);
        EXPECT_EQ(Crypto::hash("SHA256", name), kSha256Abc);
        EXPECT_EQ(Crypto::hash("SHA512", tempPath("work/" + name)), kSha512Abc);
    }
    EXPECT_FALSE(exists(tempPath("work/pwned")));
    EXPECT_FALSE(exists(tempPath("pwned")));
}

#include "FtpClient.h"

#include "FtpServer.h"
#include "TestSupport.h"
#include "TransferTestSupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <list>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>
#include <vector>

using testsupport::FtpServer;
using testsupport::LimitWatch;
using testsupport::errorOf;
using testsupport::ProgressLog;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::tempPath;
using testsupport::writeFile;

namespace {

bool exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

TEST(FtpClientTest, HelpersComposeNamesAndPaths)
{
    EXPECT_EQ(FtpClient::changeFilenameExt("a.tar.xz", ".tmp"), "a.tar.tmp");
    EXPECT_EQ(FtpClient::changeFilenameExt("README", ".tmp"), "README.tmp");
    EXPECT_EQ(FtpClient::getFilenameFromFilepath("dir/b.log"), "b.log");
    EXPECT_EQ(FtpClient::getFilenameFromFilepath("c:\\logs\\c.log"), "c.log");
    EXPECT_EQ(FtpClient::getFilenameFromFilepath("plain"), "plain");
    EXPECT_EQ(FtpClient::combinePath("ftp://h/dir", ""), "ftp://h/dir/");
    EXPECT_EQ(FtpClient::combinePath("ftp://h/dir/", "/f.sys"), "ftp://h/dir/f.sys");
    EXPECT_EQ(FtpClient::combinePath("", "/f.sys"), "f.sys");
    EXPECT_EQ(FtpClient::encodeUrl("ftp://u@x:p@ss:w%rd@host:21/p"), "ftp://u%40x:p%40ss%3Aw%25rd@host:21/p");
    EXPECT_EQ(FtpClient::encodeUrl("ftp://host"), "ftp://host/");
}

TEST(FtpClientTest, ListingFiltersByPatternAndSkipsFolders)
{
    FtpServer server;
    ::mkdir((server.root() + "/pkg").c_str(), 0755);
    ::mkdir((server.root() + "/pkg/old.sys").c_str(), 0755);   // a folder that matches
    writeFile(server.root() + "/pkg/update_1.sys", "one");
    writeFile(server.root() + "/pkg/notes.txt", "notes");
    writeFile(server.root() + "/pkg/update_2.sys", "two");

    FtpClient client;
    // A size query first leaves NOBODY on the handle; the listing must still
    // transfer the folder's content.
    EXPECT_EQ(client.getRemoteFilesize(server.url("/pkg/notes.txt")), 5u);
    std::list<std::string> names;
    client.list(server.url("/pkg"), names, "*.sys");
    names.sort();
    EXPECT_EQ(names, (std::list<std::string>{"update_1.sys", "update_2.sys"}));

    std::list<std::string> none;
    client.list(server.url("/pkg/"), none, "");
    EXPECT_TRUE(none.empty());
}

TEST(FtpClientTest, CredentialsThatNeedEncodingLogIn)
{
    FtpServer server;
    writeFile(server.root() + "/f.bin", "12345");

    FtpClient client;
    EXPECT_EQ(client.getRemoteFilesize(server.url("/f.bin")), 5u);
    client.download(server.url("/"), "f.bin", tempPath("f.bin"));
    EXPECT_EQ(readFile(tempPath("f.bin")), "12345");

    std::string wrong = "ftp://kel@mon%1:p@ss:w%rD@127.0.0.1:" + std::to_string(server.port()) + "/f.bin";
    EXPECT_EQ(errorOf([&] { FtpClient().getRemoteFilesize(wrong); }), "Login denied");
}

TEST(FtpClientTest, UploadArrivesWholeUnderItsFinalName)
{
    FtpServer server;
    const std::string data = randomBytes(5 * 1024 * 1024, 1);
    writeFile(tempPath("a.tar.xz"), data);

    FtpClient client;
    ProgressLog progress;
    client.attachProgressCallback(progress.callback());
    client.upload(server.url("/incoming/deep"), tempPath("a.tar.xz"), "");

    const std::string folder = server.root() + "/incoming/deep";
    EXPECT_TRUE(readFile(folder + "/a.tar.xz") == data);
    EXPECT_FALSE(exists(folder + "/a.tar.tmp"));
    EXPECT_NE(server.logText().find("a.tar.tmp"), std::string::npos) << "sent under the temporary name";
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back(), std::make_pair(Transfer::Size(data.size()), Transfer::Size(data.size())));

    // The remote name's folder part is dropped: the file lands in the URL's folder.
    writeFile(tempPath("local.txt"), "log lines\n");
    client.upload(server.url("/incoming"), tempPath("local.txt"), "dir/b.log");
    EXPECT_EQ(readFile(server.root() + "/incoming/b.log"), "log lines\n");
    EXPECT_FALSE(exists(server.root() + "/incoming/b.tmp"));
}

TEST(FtpClientTest, ClientStaysUsableAfterAnUpload)
{
    FtpServer server;
    writeFile(tempPath("x.log"), "uploaded");
    writeFile(server.root() + "/other.sys", "other file");

    // The rename list of the upload is gone after it: a later operation on the
    // same handle must neither read it (freed memory) nor run it again.
    FtpClient client;
    client.upload(server.url("/"), tempPath("x.log"), "");
    EXPECT_EQ(client.getRemoteFilesize(server.url("/x.log")), 8u);
    std::list<std::string> names;
    client.list(server.url("/"), names, "*");
    names.sort();
    EXPECT_EQ(names, (std::list<std::string>{"other.sys", "x.log"}));
    client.download(server.url("/"), "other.sys", tempPath("other.sys"));
    EXPECT_EQ(readFile(tempPath("other.sys")), "other file");
    writeFile(tempPath("y.log"), "second");
    client.upload(server.url("/"), tempPath("y.log"), "");
    EXPECT_EQ(readFile(server.root() + "/y.log"), "second");
    EXPECT_EQ(readFile(server.root() + "/x.log"), "uploaded");
}

TEST(FtpClientTest, RemoteNamesCannotCarryExtraCommands)
{
    FtpServer server;
    writeFile(server.root() + "/victim.txt", "keep me");
    writeFile(tempPath("x.log"), "data");

    FtpClient client;
    for (const std::string name : {"x.log\r\nDELE victim.txt", "x\nDELE victim.txt"}) {
        EXPECT_THROW(client.upload(server.url("/"), tempPath("x.log"), name), std::runtime_error) << name;
    }
    // Refused before anything reaches the server.
    EXPECT_EQ(readFile(server.root() + "/victim.txt"), "keep me");
    EXPECT_EQ(server.logText().find("STOR"), std::string::npos);
    EXPECT_EQ(server.logText().find("DELE"), std::string::npos);
}

TEST(FtpClientTest, InterruptedDownloadResumesByteExact)
{
    FtpServer::Faults faults;
    faults.dropAfter = 100000;
    FtpServer server(faults);
    const std::string data = randomBytes(300000, 2);
    writeFile(server.root() + "/pkg.bin", data);
    const std::string local = tempPath("pkg.bin");

    {
        FtpClient client;
        client.setResumeDownload(true);
        EXPECT_THROW(client.download(server.url("/"), "pkg.bin", local), std::runtime_error);
    }
    // What arrived before the drop stays, for the next attempt to continue.
    std::string partial = readFile(local);
    ASSERT_EQ(partial.size(), 100000u);
    EXPECT_TRUE(partial == data.substr(0, partial.size()));

    FtpClient client;
    client.setResumeDownload(true);
    ProgressLog progress;
    client.attachProgressCallback(progress.callback());
    client.download(server.url("/"), "pkg.bin", local);
    EXPECT_TRUE(readFile(local) == data);

    ASSERT_FALSE(progress.calls.empty());
    EXPECT_GT(progress.calls.front().first, 100000u);
    EXPECT_EQ(progress.calls.back().first, data.size());
    for (const auto& call : progress.calls)
        EXPECT_EQ(call.second, data.size());

    // The resume offset must not leak into a later size query of this client.
    EXPECT_EQ(client.getRemoteFilesize(server.url("/pkg.bin")), data.size());
}

TEST(FtpClientTest, DownloadWithoutResumeReplacesLocalFile)
{
    FtpServer server;
    writeFile(server.root() + "/f.bin", "new content");
    writeFile(tempPath("f.bin"), std::string(5000, 'x'));

    FtpClient client;
    client.download(server.url("/"), "f.bin", tempPath("f.bin"));
    EXPECT_EQ(readFile(tempPath("f.bin")), "new content");
}

TEST(FtpClientTest, ActiveModeWorksWherePassiveIsRefused)
{
    FtpServer::Faults faults;
    faults.noPassive = true;
    FtpServer server(faults);
    writeFile(server.root() + "/f.sys", "active data");

    FtpClient passive;
    // Callers switch to active mode on exactly this text.
    EXPECT_EQ(errorOf([&] { passive.download(server.url("/"), "f.sys", tempPath("p.sys")); }),
              "FTP: unknown PASV reply");

    FtpClient active;
    active.setMode(FtpClient::Active);
    std::list<std::string> names;
    active.list(server.url("/"), names, "*.sys");
    EXPECT_EQ(names, (std::list<std::string>{"f.sys"}));
    active.download(server.url("/"), "f.sys", tempPath("f.sys"));
    EXPECT_EQ(readFile(tempPath("f.sys")), "active data");
    writeFile(tempPath("up.log"), "up");
    active.upload(server.url("/"), tempPath("up.log"), "");
    EXPECT_EQ(readFile(server.root() + "/up.log"), "up");
}

TEST(FtpClientTest, ServerWithoutSizeGivesZero)
{
    FtpServer::Faults faults;
    faults.noSize = true;
    FtpServer server(faults);
    writeFile(server.root() + "/f.bin", "sized?");

    FtpClient client;
    EXPECT_EQ(client.getRemoteFilesize(server.url("/f.bin")), 0u);
    ProgressLog progress;
    client.attachProgressCallback(progress.callback());
    client.download(server.url("/"), "f.bin", tempPath("f.bin"));
    EXPECT_EQ(readFile(tempPath("f.bin")), "sized?");
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back(), std::make_pair(Transfer::Size(6), Transfer::Size(0)));
}

TEST(FtpClientTest, FullDiskFailsTheDownload)
{
    FtpServer server;
    // A small file only fails when the buffered data is flushed; a large one
    // fails inside the transfer.
    for (std::size_t size : {100u, 300000u}) {
        writeFile(server.root() + "/f.bin", randomBytes(size, 3));
        FtpClient client;
        EXPECT_EQ(errorOf([&] { client.download(server.url("/"), "f.bin", "/dev/full"); }),
                  "Failed writing received data to disk/application")
            << size;
    }
}

TEST(FtpClientTest, TimeLimitEndsASlowTransfer)
{
    FtpServer::Faults faults;
    faults.throttle = 20000;
    FtpServer server(faults);
    writeFile(server.root() + "/slow.bin", randomBytes(200000, 4));

    FtpClient client;
    client.setTimeout(1);
    // Untimed, the throttled file takes ten seconds, and comes whole.
    LimitWatch watch("whole-transfer", std::chrono::seconds(1), "throttled download");
    EXPECT_EQ(errorOf([&] { client.download(server.url("/"), "slow.bin", tempPath("slow.bin")); }),
              "Timeout was reached");
}

// A server that stops sending, or never answers a command, fails the
// transfer once it has stalled for the low-speed time, with or without a
// limit on the whole transfer. The whole-transfer limit here is only a
// backstop, far beyond the stall time, so that a client without the bound
// fails the test instead of hanging it.
TEST(FtpClientTest, StalledTransferFailsAfterTheLowSpeedTime)
{
    struct Case
    {
        const char* name;
        long stallAfter;
        const char* silentOn;
        bool upload;
    };
    const std::vector<Case> cases = {
        {"data stops mid-download", 30000, "", false},
        // Every byte came; only the end of the transfer is missing.
        {"data stops after the last byte", 200000, "", false},
        {"no answer to RETR", -1, "RETR", false},
        {"no answer to EPSV", -1, "EPSV", false},
        {"no answer to STOR", -1, "STOR", true},
    };
    const std::string data = randomBytes(200000, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpServer::Faults faults;
        faults.stallAfter = c.stallAfter;
        faults.silentOn = c.silentOn;
        FtpServer server(faults);
        writeFile(server.root() + "/big.bin", data);
        writeFile(tempPath("up.bin"), randomBytes(1000, 6));

        FtpClient client;
        client.setLowSpeedTime(2);
        client.setTimeout(25);
        // Within the watch's bound of 16 s, short of the 25 s backstop.
        LimitWatch watch("low-speed", std::chrono::seconds(2), std::string("transfer where ") + c.name);
        const std::string error = errorOf([&] {
            if (c.upload)
                client.upload(server.url("/"), tempPath("up.bin"), "up.bin");
            else
                client.download(server.url("/"), "big.bin", tempPath("big.bin"));
        });
        EXPECT_NE(error, "(no exception)");
        EXPECT_GE(watch.elapsed(), 1.5) << error;
        // What arrived stays for a resumed download to continue.
        if (c.stallAfter >= 0) {
            const std::string kept = readFile(tempPath("big.bin"));
            EXPECT_TRUE(kept == data.substr(0, static_cast<size_t>(c.stallAfter))) << kept.size() << " bytes kept";
        }
    }
}

TEST(FtpClientTest, OnlyFtpIsSpoken)
{
    writeFile(tempPath("secret"), "local data");
    FtpClient client;
    EXPECT_EQ(errorOf([&] { client.download("file://" + tempPath("secret"), "", tempPath("copy")); }),
              "Unsupported protocol");
}

TEST(FtpClientTest, ProgressCallbackThatThrowsFailsTheTransfer)
{
    FtpServer server;
    writeFile(server.root() + "/f.bin", "data");

    FtpClient client;
    client.attachProgressCallback([](Transfer::Size, Transfer::Size) { throw std::runtime_error("stop"); });
    EXPECT_EQ(errorOf([&] { client.download(server.url("/"), "f.bin", tempPath("f.bin")); }), "stop");
}

// A server that sends on past the size it reported, or reports none and
// never stops, would fill the storage until the time limit: the download
// stops at the reported size, or where the storage would keep less than its
// reserve free, fails, and its file goes. A listing, gathered in memory, has
// a bound of its own.
TEST(FtpClientTest, TransferPastItsBoundsFailsAndRemovesItsFile)
{
    const std::string data = randomBytes(100000, 8);
    const struct
    {
        bool sized;
        std::size_t kept;   // bytes already in the local file, resumed
        std::string error;
        Transfer::Size most;   // bytes the file may reach
    } cases[] = {
        // libcurl reads no further than the reported size, and then the
        // server reports the transfer aborted.
        {true, 0, "Transferred a partial file", data.size()},
        {true, 40000, "Transferred a partial file", data.size()},
        {false, 0, testsupport::reserveError(),
         testsupport::NearlyFullAvailable - Transfer::storageReserve(testsupport::NearlyFullCapacity)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sized ? "sized" : "unsized") + " kept " + std::to_string(c.kept));
        FtpServer::Faults faults;
        faults.endless = true;
        faults.noSize = !c.sized;
        FtpServer server(faults);
        writeFile(server.root() + "/pkg.bin", data);
        const std::string local = tempPath("pkg.bin");
        testsupport::expectCutOff<FtpClient>(
            [&](FtpClient& client) { client.download(server.url("/"), "pkg.bin", local); }, local,
            data.substr(0, c.kept), c.error, c.most);

        FtpClient client;
        client.setTimeout(60);
        client.attachProgressCallback(testsupport::stopBeyond(64u << 20));
        std::list<std::string> names;
        EXPECT_EQ(errorOf([&] { client.list(server.url("/"), names, "*.sys"); }),
                  "The transfer passes its bound of 1048576 bytes");
        EXPECT_TRUE(names.empty());
    }
}

#include "HttpClient.h"

#include "HttpServer.h"
#include "TestSupport.h"
#include "TransferTestSupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <utility>
#include <vector>

using testsupport::HttpServer;
using testsupport::errorOf;
using testsupport::ProgressLog;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::tempPath;
using testsupport::writeFile;

TEST(HttpClientTest, ResumedDownloadIsByteExact)
{
    HttpServer server;
    const std::string data = randomBytes(200000, 1);
    writeFile(server.root() + "/pkg.bin", data);

    struct Case
    {
        std::size_t kept;   // bytes already in the local file; 0: no file
        int status;
    };
    for (const Case& c : {Case{0, 200}, Case{1000, 206}, Case{150001, 206}}) {
        const std::string local = tempPath("pkg-" + std::to_string(c.kept));
        if (c.kept > 0)
            writeFile(local, data.substr(0, c.kept));

        HttpClient client;
        client.setResumeDownload(true);
        client.setTimeout(10);
        ProgressLog progress;
        client.attachProgressCallback(progress.callback());
        EXPECT_EQ(client.download(server.url("/pkg.bin"), local), c.status) << c.kept;
        EXPECT_TRUE(readFile(local) == data) << c.kept;

        ASSERT_FALSE(progress.calls.empty());
        EXPECT_GT(progress.calls.front().first, c.kept);
        EXPECT_EQ(progress.calls.back().first, data.size());
        for (const auto& call : progress.calls)
            EXPECT_EQ(call.second, data.size());

        // The offset of the resumed request must not shrink a later size query.
        EXPECT_EQ(client.getRemoteFilesize(server.url("/pkg.bin")), data.size());
    }
}

TEST(HttpClientTest, ErrorStatusIsReturnedNotThrown)
{
    HttpServer server("404");

    HttpClient client;
    EXPECT_EQ(client.download(server.url("/missing.bin"), tempPath("page")), 404);
    EXPECT_NE(readFile(tempPath("page")).find("404 Not Found"), std::string::npos);

    // A file being resumed holds part of the resource: an error page in it
    // would be continued by the next attempt. Nothing is written, whether
    // the file is new or holds a part already (libcurl then fails the
    // transfer itself, as the server did not deliver the range).
    HttpClient resuming;
    resuming.setResumeDownload(true);
    EXPECT_EQ(resuming.download(server.url("/missing.bin"), tempPath("new")), 404);
    EXPECT_EQ(readFile(tempPath("new")), "");

    writeFile(tempPath("partial"), "first part");
    int status = 0;
    std::string error = errorOf([&] { status = resuming.download(server.url("/missing.bin"), tempPath("partial")); });
    EXPECT_TRUE(status == 404 || error == "Requested range was not delivered by the server") << error;
    EXPECT_EQ(readFile(tempPath("partial")), "first part");
}

TEST(HttpClientTest, ServerIgnoringRangeFailsTheResumeAndKeepsThePartialFile)
{
    HttpServer server("ignore-range");
    const std::string data = randomBytes(50000, 2);
    writeFile(server.root() + "/pkg.bin", data);
    const std::string partial = data.substr(0, 1000);
    writeFile(tempPath("pkg.bin"), partial);

    HttpClient client;
    client.setResumeDownload(true);
    EXPECT_THROW(client.download(server.url("/pkg.bin"), tempPath("pkg.bin")), std::runtime_error);
    EXPECT_TRUE(readFile(tempPath("pkg.bin")) == partial);
}

TEST(HttpClientTest, StalledServerFailsWithinTheTimeLimit)
{
    HttpServer server("stall");

    HttpClient client;
    client.setTimeout(2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf([&] { client.download(server.url("/pkg.bin"), tempPath("pkg.bin")); }),
              "Timeout was reached");
    // The server never answers; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(HttpClientTest, FullDiskFailsTheDownload)
{
    HttpServer server;
    // A small body only fails when the file is closed; a large one fails
    // inside the transfer.
    for (std::size_t size : {100u, 300000u}) {
        writeFile(server.root() + "/f.bin", randomBytes(size, 3));
        HttpClient client;
        EXPECT_EQ(errorOf([&] { client.download(server.url("/f.bin"), "/dev/full"); }),
                  "Failed writing received data to disk/application")
            << size;
    }
}

TEST(HttpClientTest, ServerWithoutContentLengthWorks)
{
    HttpServer server("no-length");
    const std::string data = randomBytes(70000, 4);
    writeFile(server.root() + "/pkg.bin", data);

    HttpClient client;
    EXPECT_EQ(client.getRemoteFilesize(server.url("/pkg.bin")), 0u);
    ProgressLog progress;
    client.attachProgressCallback(progress.callback());
    EXPECT_EQ(client.download(server.url("/pkg.bin"), tempPath("pkg.bin")), 200);
    EXPECT_TRUE(readFile(tempPath("pkg.bin")) == data);
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back(), std::make_pair(Transfer::Size(data.size()), Transfer::Size(0)));
}

TEST(HttpClientTest, LocalFileErrors)
{
    // Without resuming the file is emptied before any request, even one that fails.
    writeFile(tempPath("old.bin"), "old content");
    HttpClient client;
    std::string nobody = "http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/x";
    EXPECT_EQ(errorOf([&] { client.download(nobody, tempPath("old.bin")); }), "Couldn't connect to server");
    EXPECT_EQ(readFile(tempPath("old.bin")), "");

    EXPECT_EQ(errorOf([&] { client.download(nobody, tempPath("no/such/folder/f")); }),
              "Could not open file : " + tempPath("no/such/folder/f"));

    // Links come from the server: nothing but HTTP is fetched.
    writeFile(tempPath("secret"), "local data");
    EXPECT_EQ(errorOf([&] { client.download("file://" + tempPath("secret"), tempPath("copy")); }),
              "Unsupported protocol");
}

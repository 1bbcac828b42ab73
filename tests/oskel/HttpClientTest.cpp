#include "HttpClient.h"

#include "HttpServer.h"
#include "TestSupport.h"
#include "TransferTestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

using testsupport::HttpServer;
using testsupport::LimitWatch;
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

// A server that ignores Range answers a resume with the whole resource: the
// file then starts again from its first byte, whatever the part held, so
// that the download can finish at all.
TEST(HttpClientTest, ServerIgnoringRangeRestartsTheFileFromZero)
{
    HttpServer server("ignore-range");
    const std::string data = randomBytes(50000, 2);
    writeFile(server.root() + "/pkg.bin", data);

    struct Case
    {
        const char* name;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"a part of the resource", data.substr(0, 1000)},
        {"a part of another version", randomBytes(30000, 9)},
        {"longer than the resource", data + randomBytes(100, 8)},
        {"the whole resource", data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(tempPath("pkg.bin"), c.kept);

        HttpClient client;
        client.setResumeDownload(true);
        client.setTimeout(10);
        ProgressLog progress;
        client.attachProgressCallback(progress.callback());
        int status = 0;
        EXPECT_EQ(errorOf([&] { status = client.download(server.url("/pkg.bin"), tempPath("pkg.bin")); }),
                  "(no exception)");
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(readFile(tempPath("pkg.bin")) == data);
        if (!progress.calls.empty()) {
            EXPECT_EQ(progress.calls.back().first, data.size());
        }
    }
}

// A server that never answers ends the request at the whole-transfer limit,
// or after the low-speed time when that comes first (a transfer without a
// limit of its own has only that one).
TEST(HttpClientTest, StalledServerFailsWithinTheTimeLimit)
{
    HttpServer server("stall");

    struct Case
    {
        long timeoutSec;     // 0: none set
        long lowSpeedSec;
    };
    for (const Case& c : {Case{2, 30}, Case{0, 2}, Case{30, 2}}) {
        SCOPED_TRACE(std::to_string(c.timeoutSec) + " s, low speed " + std::to_string(c.lowSpeedSec) + " s");
        HttpClient client;
        if (c.timeoutSec > 0)
            client.setTimeout(c.timeoutSec);
        client.setLowSpeedTime(c.lowSpeedSec);
        LimitWatch watch(c.timeoutSec == 2 ? "whole-transfer" : "low-speed", std::chrono::seconds(2),
                         "download from a silent server");
        EXPECT_EQ(errorOf([&] { client.download(server.url("/pkg.bin"), tempPath("pkg.bin")); }),
                  "Timeout was reached");
    }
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

namespace {

// A loopback port whose listener never accepts and whose queue is full, so
// that the kernel drops every further connection attempt unanswered: the
// connection of a client is never completed. Fillers are connected until
// one stays pending.
class FullListener
{
public:
    FullListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        for (int i = 0; i < 16 && !m_full; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (filler < 0)
                return;
            m_fillers.push_back(filler);
            if (::connect(filler, reinterpret_cast<sockaddr*>(&address), length) == 0)
                continue;
            if (errno != EINPROGRESS)
                return;
            pollfd fd = {filler, POLLOUT, 0};
            // Completed at once on loopback while the queue has room.
            m_full = ::poll(&fd, 1, 1000) == 0;
        }
    }

    ~FullListener()
    {
        close();
        for (int filler : m_fillers)
            ::close(filler);
    }

    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    // Whether further connection attempts go unanswered.
    bool full() const { return m_full; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    // A pending attempt is refused at its next retry (within about a minute).
    void close()
    {
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }

private:
    int m_listener = -1;
    int m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

} // namespace

// A peer that never completes the connection fails the transfer at the
// connect time-out, though the transfer has no limit of its own and the
// low-speed time is longer.
TEST(HttpClientTest, UnansweredConnectionFailsAtTheConnectTimeout)
{
    FullListener peer;
    ASSERT_TRUE(peer.full()) << "the listener's queue could not be filled";
    const auto limit = std::chrono::seconds(Transfer::ConnectTimeoutSec);
    const auto bound = limit + std::chrono::seconds(20);

    const auto start = std::chrono::steady_clock::now();
    auto transfer = std::async(std::launch::async, [&] {
        HttpClient client;
        client.setLowSpeedTime(Transfer::ConnectTimeoutSec * 4);
        return errorOf([&] { client.download(peer.url("/pkg.bin"), tempPath("pkg.bin")); });
    });
    const bool ended = transfer.wait_for(bound) == std::future_status::ready;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Past the bound, the refusal of the next attempt ends the transfer.
    peer.close();
    const std::string error = transfer.get();
    EXPECT_TRUE(ended) << "no end within " << bound.count() << " s, the connect time-out being " << limit.count()
                       << " s";
    EXPECT_EQ(error, "Timeout was reached");
    // The margin is for a loaded machine.
    EXPECT_GE(took, limit.count() - 1.0);
    EXPECT_LT(took, bound.count());
}

// A host that sends on past the size it announced, even by a single byte, or
// announces none and never stops, would fill the storage until the time
// limit: the download stops at the announced size, or where the storage would
// keep less than its reserve free (8 MiB at least, where 5% of a small one is
// less), fails, and its file goes, a resumed part too.
TEST(HttpClientTest, DownloadPastItsBoundsFailsAndRemovesItsFile)
{
    using namespace testsupport;
    const std::string data = randomBytes(100000, 7);
    ASSERT_EQ(Transfer::storageReserve(NearlyFullCapacity), NearlyFullCapacity / 20);
    const std::string announced = "The transfer passes its announced size of 100000 bytes";
    const struct
    {
        const char* mode;
        std::size_t kept;   // bytes already in the local file, resumed
        std::string error;
        Transfer::Size most;   // bytes the file may reach
        Transfer::Size available;
        Transfer::Size capacity;
    } cases[] = {
        {"overflow", 0, announced, data.size(), NearlyFullAvailable, NearlyFullCapacity},
        {"overflow", 40000, announced, data.size(), NearlyFullAvailable, NearlyFullCapacity},
        {"one-more", 0, announced, data.size(), NearlyFullAvailable, NearlyFullCapacity},
        {"endless", 0, reserveError(), NearlyFullAvailable - Transfer::storageReserve(NearlyFullCapacity),
         NearlyFullAvailable, NearlyFullCapacity},
        {"endless", 0, reserveError(LeastReserve), SmallAvailable - LeastReserve, SmallAvailable, SmallCapacity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " kept " + std::to_string(c.kept) + " on " +
                     std::to_string(c.capacity >> 20) + " MiB");
        HttpServer server(c.mode);
        writeFile(server.root() + "/pkg.bin", data);
        const std::string local = tempPath("pkg.bin");
        expectCutOff<HttpClient>([&](HttpClient& client) { client.download(server.url("/pkg.bin"), local); },
                                 local, data.substr(0, c.kept), c.error, c.most, c.available, c.capacity);
    }
}

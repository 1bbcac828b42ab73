#include "ThingsboardSourceSupport.h"

#include "Crypto.h"
#include "FtpServer.h"
#include "FakeTools.h"
#include "HttpServer.h"
#include "Log.h"
#include "String.h"
#include "TestHooks.h"
#include "TransferTestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace testsupport;
using json = nlohmann::json;

namespace {

const size_t Chunk = ThingsboardMQTT::ChunkSize;

// A source on a connected link that has reported one check result for the
// offer already set on the stand-in. Each chunk may take a minute: only the
// tests about the chunk time-out give a short one, so that a busy machine
// never fails the others for a chunk that came late.
struct Offered : TbSourceFixture
{
    explicit Offered(const std::string& bytes, int timeoutSec = 60) : TbSourceFixture(timeoutSec)
    {
        info = server.setPackage("sw", bytes);
        server.setSharedAttributes(storedOffer("sw_", "1.2.3", info));
        tb = source();
        checks = std::make_unique<SourceResult>(tb->checkComplete);
        results = std::make_unique<SourceResult>(tb->downloadComplete);
        progress = std::make_unique<SourceProgress>(tb->downloadProgress);
        connect();
        if (!checks->waitForCount(1) || !std::get<2>(checks->calls()[0]))
            throw std::runtime_error("no offer reported");
        package = std::get<1>(checks->calls()[0]);
    }

    // Ends with the outcome of the download; the text of a failure.
    std::string download(size_t nth = 1)
    {
        tb->download(package);
        if (!results->waitForCount(nth, std::chrono::seconds(60)))
            return "(no result)";
        const auto call = results->calls()[nth - 1];
        return std::get<2>(call) ? "Success" : std::get<3>(call);
    }

    json info;
    std::unique_ptr<ThingsboardMQTT> tb;
    std::unique_ptr<SourceResult> checks, results;
    std::unique_ptr<SourceProgress> progress;
    std::shared_ptr<Package> package;
};

} // namespace

TEST(ThingsboardSource, AsksForItsSixAttributesAndReportsOffers)
{
    const struct
    {
        Package::Type type;
        const char* p;
        const char* folder;
    } cases[] = {{Package::Software, "sw_", "software"}, {Package::Firmware, "fw_", "firmware"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        TbSourceFixture f;
        const std::string p = c.p;
        f.server.setSharedAttributes({{p + "title", "Release 2.0.1"},
                                      {p + "version", "v2.0.1"},
                                      {p + "checksum_algorithm", "SHA256"},
                                      {p + "checksum", std::string(64, 'a')},
                                      {p + "size", 1234}});
        auto tb = f.source(c.type);
        SourceResult checks(tb->checkComplete);
        f.connect();

        ASSERT_TRUE(checks.waitForCount(1));
        const auto requests = publishes(f.server, "v1/devices/me/attributes/request/");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(std::get<2>(requests[0]), "{\"sharedKeys\":\"" + p + "version," + p + "title," + p + "url," + p +
                                                "checksum_algorithm," + p + "checksum," + p + "size\"}");
        const auto result = checks.calls()[0];
        EXPECT_EQ(std::get<0>(result), tb.get());
        EXPECT_TRUE(std::get<2>(result));
        EXPECT_EQ(std::get<3>(result), "Update available!");
        const auto package = std::get<1>(result);
        ASSERT_TRUE(package);
        EXPECT_EQ(package->type(), c.type);
        EXPECT_EQ(package->version(), "2.0.1");
        EXPECT_EQ(package->size(), 1234u);
        EXPECT_EQ(package->filepath(), f.folder(c.folder) + "/2.0.1_" + std::string(64, 'a') + ".sys");

        // A push of configuration keys alone is no offer.
        f.server.push("v1/devices/me/attributes", R"({"update.ftpUrl":"ftp://x"})");
        ASSERT_TRUE(checks.waitForCount(2));
        EXPECT_FALSE(std::get<1>(checks.calls()[1]));
        EXPECT_FALSE(std::get<2>(checks.calls()[1]));
        EXPECT_EQ(std::get<3>(checks.calls()[1]), "No updates available");
    }
}

TEST(ThingsboardSource, DownloadsThreeChunksAndVerifies)
{
    const std::string bytes = packageBytes(2 * Chunk + Chunk / 2);
    Offered f(bytes);
    ASSERT_EQ(f.download(), "Success");

    EXPECT_EQ(readFile(f.package->filepath()), bytes);
    EXPECT_EQ(chunkIds(f.server), (std::vector<int>{0, 1, 2}));
    for (const auto& p : publishes(f.server, "v2/sw/request/")) {
        EXPECT_EQ(std::get<1>(p), 1);
        EXPECT_EQ(std::get<2>(p), "524288");
    }
    std::vector<std::pair<int, std::string>> seen;
    for (const auto& call : f.progress->calls())
        seen.emplace_back(std::get<2>(call), std::get<3>(call));
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "0.0/1.3 MB"}, {40, "0.5/1.3 MB"}, {80, "1.0/1.3 MB"}, {100, "1.3/1.3 MB"}, {100, "Verified"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(std::get<3>(f.results->calls()[0]), "Success");

    // The file is there and sound: a second download asks for nothing.
    f.server.clearTrace();
    ASSERT_EQ(f.download(2), "Success");
    EXPECT_TRUE(chunkIds(f.server).empty());
}

TEST(ThingsboardSource, ResumesAPartialFileAtTheChunkThatHoldsItsEnd)
{
    const std::string bytes = packageBytes(3 * Chunk - 100);
    Offered f(bytes);
    // One and a half chunks, the half one wrong: it is cut and fetched again.
    std::string partial = bytes.substr(0, Chunk + Chunk / 2);
    partial.replace(Chunk + 10, 5, "xxxxx");
    Utils::makePath(f.folder());
    writeFile(f.package->filepath(), partial);

    ASSERT_EQ(f.download(), "Success");
    EXPECT_EQ(readFile(f.package->filepath()), bytes);
    EXPECT_EQ(chunkIds(f.server), (std::vector<int>{1, 2}));
    EXPECT_EQ(std::get<2>(f.progress->calls()[0]), static_cast<int>(Chunk * 100 / bytes.size()));
}

TEST(ThingsboardSource, CompleteFileThatFailsIsDeletedAndFetchedAfresh)
{
    const std::string bytes = packageBytes(2 * Chunk);
    Offered f(bytes);
    // A complete file of the right size but wrong content...
    Utils::makePath(f.folder());
    writeFile(f.package->filepath(), packageBytes(2 * Chunk, 99));
    // ...and a server whose second chunk is wrong this time.
    std::string wrong = bytes;
    wrong[Chunk + 1] ^= 1;
    f.server.setPackage("sw", wrong);

    ASSERT_EQ(f.download(), "Checksum failed");
    EXPECT_EQ(chunkIds(f.server), (std::vector<int>{0, 1}));
    EXPECT_FALSE(Utils::fileExists(f.package->filepath()));

    // The next attempt starts from nothing and gets it right.
    f.server.setPackage("sw", bytes);
    f.server.clearTrace();
    ASSERT_EQ(f.download(2), "Success");
    EXPECT_EQ(chunkIds(f.server), (std::vector<int>{0, 1}));
}

TEST(ThingsboardSource, ServerErrorEndsTheDownloadWithItsText)
{
    Offered f(packageBytes(2 * Chunk + 5));
    f.server.setChunkFault({{"kind", "sw"}, {"fault", "error"}, {"chunk", 1}, {"text", "Firmware is not found!"}});
    ASSERT_EQ(f.download(), "Firmware is not found!");
    EXPECT_EQ(Utils::fileSize(f.package->filepath()), static_cast<int64_t>(Chunk));

    // Errors and chunks with no download running end nothing.
    f.server.push("v2/sw/error", "late error");
    f.server.push("v2/sw/response/77/chunk/0", "late chunk");
    f.server.push("v2/fw/error", "the other kind");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.results->count(), 1u);
}

TEST(ThingsboardSource, BadChunksFailAfterABoundedNumberOfRequests)
{
    // A bad chunk ends the download as it arrives, whatever the time-out: a
    // time-out the machine could outrun would end it first. What comes after
    // the end is watched for longer than the time-out, so that a chunk timer
    // left running would show.
    const struct
    {
        const char* fault;
        std::string text;
        int timeoutSec;
    } cases[] = {
        {"empty", "Chunk of 0 bytes where 524288 were asked for", 5},
        {"short", "Chunk of 1000 bytes where 524288 were asked for", 5},
        {"silence", "Timed out waiting for a chunk", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Utils::removePath(tempPath("storage"));
        Offered f(packageBytes(3 * Chunk), c.timeoutSec);
        f.server.setChunkFault({{"kind", "sw"}, {"fault", c.fault}, {"chunk", 1}, {"length", 1000}, {"times", 0}});
        {
            LimitWatch watch("chunk", std::chrono::seconds(c.timeoutSec), std::string("download with ") + c.fault +
                                                                              " chunks");
            EXPECT_EQ(f.download(), c.text);
        }
        EXPECT_EQ(chunkIds(f.server), (std::vector<int>{0, 1}));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.timeoutSec * 1000 + 300));
        EXPECT_EQ(f.results->count(), 1u);
        EXPECT_EQ(chunkIds(f.server).size(), 2u);
    }
}

TEST(ThingsboardSource, LostLinkEndsTheDownloadAndLaterOffersAreTaken)
{
    const std::string bytes = packageBytes(3 * Chunk);
    Offered f(bytes);
    f.server.setChunkFault({{"kind", "sw"}, {"fault", "drop"}, {"chunk", 1}});
    ASSERT_EQ(f.download(), "Lost connection");
    EXPECT_EQ(Utils::fileSize(f.package->filepath()), static_cast<int64_t>(Chunk));

    // Back on line the source asks again by itself, and a new offer is
    // reported and downloaded from where the file ended, started from the
    // check result on the link's own thread as the updater does.
    ASSERT_TRUE(f.checks->waitForCount(2, std::chrono::seconds(20)));
    f.server.clearTrace();
    ThingsboardMQTT* tb = f.tb.get();
    tb->checkComplete.connect([tb](Update::Source*, std::shared_ptr<Package> offer, bool available,
                                   const std::string&) {
        if (available)
            tb->download(offer);
    });
    f.server.setSharedAttributes(storedOffer("sw_", "1.2.3", f.info), true);
    ASSERT_TRUE(f.results->waitForCount(2, std::chrono::seconds(15)));
    EXPECT_EQ(std::get<3>(f.results->calls()[1]), "Success");
    EXPECT_EQ(chunkIds(f.server), (std::vector<int>{1, 2}));
    EXPECT_EQ(readFile(f.package->filepath()), bytes);
}

TEST(ThingsboardSource, DirectLinks)
{
    const std::string bytes = packageBytes(300000);
    writeFile(tempPath("pkg"), bytes);
    const std::string name = "1.4.2_" + Crypto::hash("MD5", tempPath("pkg")) + ".sys";
    HttpServer http;
    HttpServer http404("404");
    HttpServer http500("500");
    HttpServer noRange("ignore-range");
    FtpServer ftp;
    writeFile(http.root() + "/" + name, bytes);
    writeFile(noRange.root() + "/" + name, bytes);
    writeFile(ftp.root() + "/" + name, bytes);

    // A failure ends with its reason, which management sees, and the log
    // names the link's own protocol.
    const std::string overrun = "The transfer passes its bound of 100000 bytes";
    const struct
    {
        std::string link;
        size_t partial;
        std::string outcome;
        size_t offered = 0; // the server's size beside the link, 0 for none
    } cases[] = {
        {http.url("/" + name), 120000, "Success"},
        {ftp.url("/" + name), 0, "Success"},
        {http404.url("/" + name), 120000, "Requested range was not delivered by the server"},
        {http404.url("/" + name), 0, "HTTP status 404"},
        {http500.url("/" + name), 120000, "Requested range was not delivered by the server"},
        {http500.url("/" + name), 0, "HTTP status 500"},
        // A whole answer to a resume starts the file afresh.
        {noRange.url("/" + name), 120000, "Success"},
        {noRange.url("/" + name), 0, "Success"},
        {"https://127.0.0.1:1/" + name, 0, "Unsupported link scheme 'https'"},
        {"file:///" + tempPath("pkg").substr(1) + "/" + name, 0, "Unsupported link scheme 'file'"},
        // The server's size bounds the transfer whatever the host announces;
        // the package keeps no size of its own.
        {http.url("/" + name), 0, overrun, 100000},
        {ftp.url("/" + name), 0, overrun, 100000},
        {http.url("/" + name), 0, "Success", bytes.size()},
        {ftp.url("/" + name), 0, "Success", bytes.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link + (c.offered ? " offered at " + std::to_string(c.offered) : std::string()));
        TbSourceFixture f;
        auto tb = f.source();
        SourceResult checks(tb->checkComplete);
        SourceResult results(tb->downloadComplete);
        json offer = {{"sw_title", "Linked"}, {"sw_version", "1.4.2"}, {"sw_url", c.link}};
        if (c.offered)
            offer["sw_size"] = c.offered;
        f.server.setSharedAttributes(offer);
        f.connect();
        ASSERT_TRUE(checks.waitForCount(1));
        const auto package = std::get<1>(checks.calls()[0]);
        ASSERT_TRUE(package);
        EXPECT_EQ(package->filepath(), f.folder() + "/" + name);
        EXPECT_EQ(package->size(), 0u);
        Utils::makePath(f.folder());
        Utils::deleteFile(package->filepath());
        if (c.partial)
            writeFile(package->filepath(), bytes.substr(0, c.partial));

        Log::open("kelmon-test", true, false);
        Log::setLevel(Log::Error);
        ::testing::internal::CaptureStderr();
        tb->download(package);
        const bool ended = results.waitForCount(1, std::chrono::seconds(15));
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        const auto result = results.calls()[0];
        EXPECT_EQ(std::get<2>(result) ? "Success" : std::get<3>(result), c.outcome);
        const std::string scheme = c.link.substr(0, c.link.find(':'));
        if (c.outcome != "Success" && (scheme == "http" || scheme == "ftp")) {
            EXPECT_NE(log.find("Could not download from " + String::toUpper(scheme) + " : " + c.outcome),
                      std::string::npos)
                << log;
        }
        if (c.outcome == "Success")
            EXPECT_EQ(readFile(package->filepath()), bytes);
        else if (c.partial)   // cut back to what was there before
            EXPECT_EQ(readFile(package->filepath()), bytes.substr(0, c.partial));
        else
            EXPECT_FALSE(Utils::fileExists(package->filepath()));
    }
    // The resumed transfer asked for the rest only.
    EXPECT_NE(http.logText().find("\" 206 "), std::string::npos) << http.logText();
}

TEST(ThingsboardSource, CompleteDirectTransferThatFailsIsDeleted)
{
    const std::string bytes = packageBytes(5000);
    HttpServer http;
    const std::string name = "1.4.2_" + std::string(32, '0') + ".sys";
    writeFile(http.root() + "/" + name, bytes);
    TbSourceFixture f;
    auto tb = f.source();
    SourceResult checks(tb->checkComplete);
    SourceResult results(tb->downloadComplete);
    f.server.setSharedAttributes({{"sw_title", "Linked"}, {"sw_version", "1.4.2"}, {"sw_url", http.url("/" + name)}});
    f.connect();
    ASSERT_TRUE(checks.waitForCount(1));
    tb->download(std::get<1>(checks.calls()[0]));
    ASSERT_TRUE(results.waitForCount(1, std::chrono::seconds(15)));
    EXPECT_EQ(std::get<3>(results.calls()[0]), "Checksum failed");
    EXPECT_FALSE(Utils::fileExists(f.folder() + "/" + name));
}

TEST(ThingsboardSource, CraftedAttributesStayData)
{
    HttpServer http;
    const std::string hex(32, 'a');
    const json cases[] = {
        {{"sw_title", "t"}, {"sw_version", "1.0.0$(touch X)"}, {"sw_checksum_algorithm", "MD5"},
         {"sw_checksum", hex}, {"sw_size", 10}},
        {{"sw_title", "t"}, {"sw_version", "1.0.0"}, {"sw_checksum_algorithm", "MD5;touch X"},
         {"sw_checksum", hex}, {"sw_size", 10}},
        {{"sw_title", "t"}, {"sw_version", "1.0.0"}, {"sw_checksum_algorithm", "MD5"},
         {"sw_checksum", "`touch X`"}, {"sw_size", 10}},
        {{"sw_title", "t"}, {"sw_version", "../../X"}, {"sw_checksum_algorithm", "MD5"}, {"sw_checksum", hex},
         {"sw_size", 10}},
        {{"sw_title", "$(touch X)"}, {"sw_version", "1.0.0"}, {"sw_url", http.url("/1.2.3_$(touch X).sys")}},
        {{"sw_title", "$(touch X)"}, {"sw_version", "1.0.0"}, {"sw_url", http.url("/a/b/..")}},
        {{"sw_title", "'$(touch X)'"}, {"sw_version", "1.0.0"}, {"sw_checksum_algorithm", "SHA256"},
         {"sw_checksum", std::string(64, 'b')}, {"sw_size", 10}},
    };
    TbSourceFixture f;
    auto tb = f.source();
    SourceResult checks(tb->checkComplete);
    SourceResult results(tb->downloadComplete);
    f.connect();
    ASSERT_TRUE(checks.waitForCount(1));
    size_t downloads = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].dump());
        f.server.setSharedAttributes(cases[i], true, true);
        ASSERT_TRUE(checks.waitForCount(i + 2));
        const auto package = std::get<1>(checks.calls()[i + 1]);
        if (!package)
            continue;
        // What an updater would do with an offer: fetch and verify it.
        tb->download(package);
        ASSERT_TRUE(results.waitForCount(++downloads, std::chrono::seconds(10)));
        EXPECT_FALSE(std::get<2>(results.calls()[downloads - 1]));
    }
    // Only the harmless title went through, as a title, and the algorithm
    // name, which is only ever compared and fails the checksum test.
    EXPECT_EQ(downloads, 2u);
    EXPECT_FALSE(Utils::fileExists("X"));
    EXPECT_FALSE(Utils::fileExists(tempPath("storage/X")));
    EXPECT_FALSE(Utils::fileExists(tempPath("X")));
}

TEST(ThingsboardSource, DestroyedInTheMiddleOfAChunkedDownload)
{
    Offered f(packageBytes(3 * Chunk));
    f.server.setChunkFault({{"kind", "sw"}, {"fault", "delay"}, {"chunk", 1}, {"delay_ms", 400}});
    f.tb->download(f.package);
    ASSERT_TRUE(waitFor([&] { return chunkIds(f.server).size() == 2; }));
    f.tb.reset();
    ASSERT_EQ(f.results->count(), 1u);
    EXPECT_EQ(std::get<3>(f.results->calls()[0]), "Lost connection");
    // The delayed chunk reaches a connector that no longer knows the source.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(f.connector->isConnected());
    EXPECT_EQ(f.results->count(), 1u);
}

TEST(ThingsboardSource, OutlivesItsConnector)
{
    Offered f(packageBytes(3 * Chunk), 1);
    f.server.setChunkFault({{"kind", "sw"}, {"fault", "silence"}, {"chunk", 1}});
    f.tb->download(f.package);
    ASSERT_TRUE(waitFor([&] { return chunkIds(f.server).size() == 2; }));
    // The manager rebuilds the link: the old connector goes first.
    f.connector.reset();
    // The source neither calls into it nor waits for it for ever.
    ASSERT_TRUE(f.results->waitForCount(1, std::chrono::seconds(5)));
    EXPECT_FALSE(std::get<2>(f.results->calls()[0]));
    f.tb->check();
    f.tb->notifyDownloadStarted(nullptr, f.package);
    f.tb.reset();
    EXPECT_EQ(f.results->count(), 1u);
}

TEST(ThingsboardSource, ReleasedSourceEndsItsDownloadAndHearsNothingMore)
{
    Offered f(packageBytes(3 * Chunk));
    f.server.setChunkFault({{"kind", "sw"}, {"fault", "silence"}, {"chunk", 1}});
    f.tb->download(f.package);
    ASSERT_TRUE(waitFor([&] { return chunkIds(f.server).size() == 2; }));
    f.tb->release();
    ASSERT_EQ(f.results->count(), 1u);
    EXPECT_EQ(std::get<3>(f.results->calls()[0]), "Lost connection");

    f.server.setSharedAttributes(storedOffer("sw_", "1.2.4", f.info), true);
    f.server.push("v2/sw/response/1/chunk/1", "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.checks->count(), 1u);
    EXPECT_EQ(f.results->count(), 1u);
    // Whatever the updater still asks of it ends at once.
    f.tb->download(f.package);
    ASSERT_EQ(f.results->count(), 2u);
    EXPECT_EQ(std::get<3>(f.results->calls()[1]), "Lost connection");
}

TEST(ThingsboardSource, DestroyedDuringADirectTransfer)
{
    HttpServer stall("stall");
    const std::string name = "1.4.2_" + std::string(32, '0') + ".sys";
    TbSourceFixture f(30);
    auto tb = f.source();
    SourceResult checks(tb->checkComplete);
    SourceResult results(tb->downloadComplete);
    f.server.setSharedAttributes({{"sw_title", "Linked"}, {"sw_version", "1.4.2"}, {"sw_url", stall.url("/" + name)}});
    f.connect();
    ASSERT_TRUE(checks.waitForCount(1));
    tb->download(std::get<1>(checks.calls()[0]));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tb.reset();
    ASSERT_EQ(results.count(), 1u);
    EXPECT_EQ(std::get<3>(results.calls()[0]), "Lost connection");
}

// A chunked download keeps the storage's reserve as the other transfers do:
// an announced size that cannot fit beside it is refused before any chunk
// is asked for, and the part of an earlier attempt goes.
TEST(ThingsboardSource, ChunkedPackageThatCannotFitIsRefused)
{
    for (bool part : {false, true}) {
        SCOPED_TRACE(part ? "part of an earlier attempt" : "no part");
        const std::string bytes = packageBytes(4 * Chunk);
        Offered f(bytes);
        if (part)
            writeFile(f.package->filepath(), bytes.substr(0, Chunk));
        // 1 MiB may come beside the reserve, less what the part holds.
        FreeSpaceStandIn storage(SmallAvailable, SmallCapacity, f.package->filepath());
        EXPECT_EQ(f.download(), reserveError(LeastReserve));
        EXPECT_TRUE(chunkIds(f.server).empty());
        EXPECT_FALSE(Utils::fileExists(f.package->filepath()));
    }
}


// The server's size is what it announced: data that runs past it, within
// the last chunk or across a chunk's end, fails the download as on a direct
// link, and the part goes, since fetching it again would only fail again.
TEST(ThingsboardSource, ChunkedDataPastTheServersSizeFails)
{
    const struct
    {
        size_t data;
        size_t announced;
    } cases[] = {
        {2 * Chunk + Chunk / 2, 2 * Chunk + Chunk / 2 - 1000},
        {2 * Chunk + 500, 2 * Chunk - 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.data) + " bytes announced as " + std::to_string(c.announced));
        Utils::removePath(tempPath("storage"));
        const std::string bytes = packageBytes(c.data);
        Offered f(bytes);
        // The checksum is that of all the data: only the size tells.
        f.info["size"] = c.announced;
        f.server.setSharedAttributes(storedOffer("sw_", "1.2.4", f.info), true);
        ASSERT_TRUE(f.checks->waitForCount(2));
        f.package = std::get<1>(f.checks->calls()[1]);
        ASSERT_TRUE(f.package);
        ASSERT_EQ(f.package->size(), c.announced);
        EXPECT_EQ(f.download(), "The transfer passes its announced size of " + std::to_string(c.announced) +
                                    " bytes");
        EXPECT_FALSE(Utils::fileExists(f.package->filepath()));
    }
}

// The end of a chunked download (the checksum tool, the report that the
// updater acts on) runs on a thread of its own: the MQTT library's receive
// thread, which every link of the process shares, goes on delivering
// messages while a slow checksum runs.
TEST(ThingsboardSource, VerificationLeavesTheReceiveThreadFree)
{
    const std::string bytes = packageBytes(Chunk + 10);
    FakeTools tools({});
    // A checksum tool that marks its start and waits for the test.
    const std::string started = tempPath("checksum-started");
    const std::string release = tempPath("checksum-release");
    tools.script("sha256sum", "touch '" + started + "'\nfor i in $(seq 300); do [ -e '" + release +
                                  "' ] && break; sleep 0.1; done\nexec /usr/bin/sha256sum \"$@\"\n");
    Offered f(bytes);
    f.tb->download(f.package);
    ASSERT_TRUE(waitFor([&] { return Utils::fileExists(started); }, std::chrono::seconds(30)));

    // The same link delivers a new offer while the checksum runs.
    f.server.setSharedAttributes(storedOffer("sw_", "1.2.4", f.info), true);
    const bool delivered = f.checks->waitForCount(2, std::chrono::seconds(20));
    EXPECT_EQ(f.results->count(), 0u);
    writeFile(release, "");
    EXPECT_TRUE(delivered);
    ASSERT_TRUE(f.results->waitForCount(1, std::chrono::seconds(30)));
    EXPECT_EQ(std::get<3>(f.results->calls()[0]), "Success");
    EXPECT_EQ(std::get<3>(f.progress->calls().back()), "Verified");
}

// A verification thread that cannot start (the process at its limit of
// threads) still ends the download, with why; the stored file is verified
// by the next attempt without a chunk asked for.
TEST(ThingsboardSource, VerificationThatCannotStartEndsTheDownload)
{
    const std::string bytes = packageBytes(Chunk + 10);
    Offered f(bytes);
    limitThreadStarts(0);
    const std::string outcome = f.download();
    limitThreadStarts(-1);
    EXPECT_EQ(outcome, "Verification could not start");
    EXPECT_EQ(readFile(f.package->filepath()), bytes);
    f.server.clearTrace();
    EXPECT_EQ(f.download(2), "Success");
    EXPECT_TRUE(chunkIds(f.server).empty());
}

// Software and firmware downloaded together on one link, each of which fits
// beside the storage's reserve alone, but not both: the chunks that would
// eat into the reserve are refused, whichever kind they belong to, and the
// storage keeps its reserve.
TEST(ThingsboardSource, SoftwareAndFirmwareTogetherKeepTheReserve)
{
    // Each package 4 MiB, 5 MiB free beside the reserve.
    const std::string software = packageBytes(8 * Chunk, 3);
    const std::string firmware = packageBytes(8 * Chunk, 5);
    const Transfer::Size room = 5u << 20;
    TbSourceFixture f(60);
    const json swInfo = f.server.setPackage("sw", software);
    const json fwInfo = f.server.setPackage("fw", firmware);
    json offer = storedOffer("sw_", "1.2.3", swInfo);
    offer.update(storedOffer("fw_", "7.0.0", fwInfo));
    f.server.setSharedAttributes(offer);
    auto sw = f.source(Package::Software);
    auto fw = f.source(Package::Firmware);
    SourceResult swChecks(sw->checkComplete), fwChecks(fw->checkComplete);
    SourceResult swResults(sw->downloadComplete), fwResults(fw->downloadComplete);
    f.connect();
    // Both sources hear both answers; each finds its offer in its own.
    const auto offered = [](SourceResult& checks) {
        std::shared_ptr<Package> found;
        waitFor([&] {
            for (const auto& call : checks.calls())
                found = std::get<1>(call) ? std::get<1>(call) : found;
            return found != nullptr;
        });
        return found;
    };
    const auto swPackage = offered(swChecks);
    const auto fwPackage = offered(fwChecks);
    ASSERT_TRUE(swPackage && fwPackage);

    // The free space of a small storage less what both files hold.
    Transfer::setFreeSpaceProbe([&](const std::string&, Transfer::Size& available, Transfer::Size& capacity) {
        Transfer::Size taken = 0;
        for (const auto& package : {swPackage, fwPackage}) {
            const int64_t size = Utils::fileExists(package->filepath()) ? Utils::fileSize(package->filepath()) : 0;
            taken += size > 0 ? static_cast<Transfer::Size>(size) : 0;
        }
        available = LeastReserve + (taken < room ? room - taken : 0);
        capacity = SmallCapacity;
        return true;
    });
    sw->download(swPackage);
    fw->download(fwPackage);
    const bool ended = swResults.waitForCount(1, std::chrono::seconds(60)) &&
                       fwResults.waitForCount(1, std::chrono::seconds(60));
    Transfer::setFreeSpaceProbe(Transfer::FreeSpaceProbe());
    ASSERT_TRUE(ended);
    const std::string swOutcome = std::get<2>(swResults.calls()[0]) ? "Success" : std::get<3>(swResults.calls()[0]);
    const std::string fwOutcome = std::get<2>(fwResults.calls()[0]) ? "Success" : std::get<3>(fwResults.calls()[0]);
    EXPECT_TRUE(swOutcome != "Success" || fwOutcome != "Success") << swOutcome << " / " << fwOutcome;
    for (const std::string& outcome : {swOutcome, fwOutcome})
        EXPECT_TRUE(outcome == "Success" || outcome == reserveError(LeastReserve)) << outcome;
    // What is left on the storage lies within the room, a refused part gone.
    Transfer::Size kept = 0;
    for (const auto& package : {swPackage, fwPackage})
        kept += Utils::fileExists(package->filepath()) ? static_cast<Transfer::Size>(Utils::fileSize(package->filepath()))
                                                       : 0;
    EXPECT_LE(kept, room);
}

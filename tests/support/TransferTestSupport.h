#pragma once

#include "TestSupport.h"
#include "Transfer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

// Small helpers of the FTP and HTTP client tests.
namespace testsupport {

// Bytes that no off-by-one can pass for the right ones.
inline std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator() & 0xFF);
    return data;
}

// Records every progress call of a client, in order.
struct ProgressLog
{
    std::vector<std::pair<Transfer::Size, Transfer::Size>> calls;

    Transfer::ProgressCallback callback()
    {
        return [this](Transfer::Size done, Transfer::Size total) { calls.emplace_back(done, total); };
    }
};

// Plays a file system of the given capacity with the given space free but
// for what the file at written holds, for every transfer while it lives, and
// records the folders asked about.
class FreeSpaceStandIn
{
public:
    FreeSpaceStandIn(Transfer::Size available, Transfer::Size capacity, const std::string& written)
    {
        Transfer::setFreeSpaceProbe([this, available, capacity, written](const std::string& folder,
                                                                         Transfer::Size& free, Transfer::Size& size) {
            folders.push_back(folder);
            struct stat info;
            const Transfer::Size taken =
                ::stat(written.c_str(), &info) == 0 ? static_cast<Transfer::Size>(info.st_size) : 0;
            free = taken < available ? available - taken : 0;
            size = capacity;
            return true;
        });
    }
    ~FreeSpaceStandIn() { Transfer::setFreeSpaceProbe(Transfer::FreeSpaceProbe()); }
    FreeSpaceStandIn(const FreeSpaceStandIn&) = delete;
    FreeSpaceStandIn& operator=(const FreeSpaceStandIn&) = delete;

    // Written by the transfer's thread: read it once the transfer ended.
    std::vector<std::string> folders;
};

// A progress callback that stops a transfer beyond most bytes: a bound that
// does not hold must fail the test, not fill the disk the tests run on.
inline Transfer::ProgressCallback stopBeyond(Transfer::Size most)
{
    return [most](Transfer::Size done, Transfer::Size) {
        if (done > most)
            throw std::runtime_error("The test stopped the transfer at " + std::to_string(done) + " bytes");
    };
}

// Whether anything, a link too, stands at path.
inline bool entryExists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The most bytes a progress log reports done, 0 for none.
inline Transfer::Size mostDone(const ProgressLog& progress)
{
    Transfer::Size most = 0;
    for (const auto& call : progress.calls)
        most = call.first > most ? call.first : most;
    return most;
}

// The text of the std::runtime_error the action throws, or "(no exception)".
inline std::string errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

// A storage of 1 GiB with 60 MiB free: with its reserve of 5%, about 8.8 MiB
// may come.
constexpr Transfer::Size NearlyFullAvailable = 60u << 20;
constexpr Transfer::Size NearlyFullCapacity = 1u << 30;

// A small storage of 64 MiB with 9 MiB free: 5% of it is less than the least
// reserve of 8 MiB, which leaves 1 MiB to come.
constexpr Transfer::Size SmallAvailable = 9u << 20;
constexpr Transfer::Size SmallCapacity = 64u << 20;
constexpr Transfer::Size LeastReserve = 8u << 20;

inline std::string reserveError(Transfer::Size reserve = Transfer::storageReserve(NearlyFullCapacity))
{
    return "The transfer would leave its storage less free space than its reserve of " + std::to_string(reserve) +
           " bytes";
}

// A download by a new client into local, on a storage with available of
// capacity free (the nearly full one unless given), that passes one of its
// bounds: resuming kept when it is not empty, it fails with error, its file
// is gone, no more than most bytes came, and the free space asked about was
// that of local's folder.
template <class Client>
void expectCutOff(const std::function<void(Client&)>& download, const std::string& local, const std::string& kept,
                  const std::string& error, Transfer::Size most, Transfer::Size available = NearlyFullAvailable,
                  Transfer::Size capacity = NearlyFullCapacity)
{
    if (!kept.empty())
        writeFile(local, kept);
    FreeSpaceStandIn space(available, capacity, local);
    ProgressLog progress;
    Client client;
    client.setResumeDownload(!kept.empty());
    client.setTimeout(60);
    client.attachProgressCallback(progress.callback());
    client.attachProgressCallback(stopBeyond(64u << 20));
    EXPECT_EQ(errorOf([&] { download(client); }), error);
    EXPECT_FALSE(entryExists(local));
    EXPECT_LE(mostDone(progress), most);
    ASSERT_FALSE(space.folders.empty());
    EXPECT_EQ(space.folders.front(), tempDir());
}

} // namespace testsupport

// The atomic write never lets another user read a file that holds secrets,
// not even for a moment: a descriptor opened on the temporary file keeps its
// read access after any later chmod, so the mode the temporary is created
// with is what counts. The kernel's open permission events stop the writer
// right after it created the temporary, which shows that mode without a race.
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

struct Opened
{
    std::string name;
    mode_t mode;
    off_t size;
};

std::string nameOf(int fd)
{
    char buffer[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return std::string();
    const std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(path.find_last_of('/') + 1);
}

// Writes path through Utils::writeFileAtomic on a thread of its own while
// every open of a file in folder waits for this thread to look at the file
// and let it go. What each opened file was at that moment is in opened.
class OpenWatch
{
public:
    explicit OpenWatch(const std::string& folder)
    {
        m_fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (m_fan < 0) {
            m_error = std::string("fanotify_init: ") + std::strerror(errno);
            return;
        }
        if (::fanotify_mark(m_fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0)
            m_error = std::string("fanotify_mark: ") + std::strerror(errno);
    }
    ~OpenWatch()
    {
        // Closing the group lets every open still waiting go on.
        if (m_fan >= 0)
            ::close(m_fan);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Empty when the kernel offers open permission events to this process.
    const std::string& unavailable() const { return m_error; }

    bool write(const std::string& path, const std::string& data, std::vector<Opened>& opened)
    {
        const int done = ::eventfd(0, EFD_CLOEXEC);
        if (done < 0)
            return false;
        std::atomic<bool> written{false};
        std::thread writer([&] {
            written = Utils::writeFileAtomic(path, data);
            const uint64_t one = 1;
            static_cast<void>(::write(done, &one, sizeof(one)));
        });
        bool finished = false;
        while (!finished) {
            pollfd fds[2] = {{m_fan, POLLIN, 0}, {done, POLLIN, 0}};
            if (::poll(fds, 2, 60000) <= 0)
                break;
            if (fds[1].revents & POLLIN)
                finished = true;
            if (fds[0].revents & POLLIN)
                answer(opened);
        }
        if (!finished) {
            // Let a writer that still waits go, so that it can be joined.
            ::close(m_fan);
            m_fan = -1;
        }
        writer.join();
        ::close(done);
        return finished && written;
    }

private:
    void answer(std::vector<Opened>& opened)
    {
        alignas(fanotify_event_metadata) char buffer[4096];
        const ssize_t n = ::read(m_fan, buffer, sizeof(buffer));
        if (n <= 0)
            return;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = n;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0)
                continue;
            struct stat st;
            if (::fstat(event->fd, &st) == 0)
                opened.push_back({nameOf(event->fd), st.st_mode & 07777, st.st_size});
            fanotify_response response{event->fd, FAN_ALLOW};
            static_cast<void>(::write(m_fan, &response, sizeof(response)));
            ::close(event->fd);
        }
    }

    int m_fan = -1;
    std::string m_error;
};

} // namespace

// A configuration or profile rewrite goes through a temporary file beside
// the target (beside the file at the end of a link). It is created for its
// owner only, whatever mode the target has, and takes the target's mode (or
// a new file's mode) only once it is whole.
TEST(AtomicWriteModes, TheTemporaryIsTheOwnersOnlyUntilItIsWhole)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const mode_t newFile = 0666 & ~mask;

    const struct
    {
        const char* name;
        bool exists;
        mode_t mode;
        bool linked;
    } cases[] = {
        {"kelmon.conf", true, 0600, false},
        {"profile.json", true, 0600, true},
        {"group.conf", true, 0640, false},
        {"public.json", true, 0644, false},
        {"new.conf", false, 0, false},
        {"new-linked.conf", false, 0, true},
    };
    const std::string data = "{\"mqtt\":{\"password\":\"hunter2\"}}\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = tempPath(std::string("real-") + c.name);
        ASSERT_TRUE(Utils::makePath(folder));
        const std::string target = folder + "/" + c.name;
        std::string path = target;
        if (c.linked) {
            path = tempPath(std::string("link-") + c.name);
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        }
        if (c.exists) {
            writeFile(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        }

        std::vector<Opened> opened;
        {
            // Gone before this thread opens anything in the folder itself.
            OpenWatch watch(folder);
            if (!watch.unavailable().empty())
                GTEST_SKIP() << "no open permission events here: " << watch.unavailable();
            ASSERT_TRUE(watch.write(path, data, opened));
        }

        ASSERT_EQ(opened.size(), 1u) << "the writer opens its temporary only";
        EXPECT_NE(opened[0].name.find(".tmp-"), std::string::npos) << opened[0].name;
        EXPECT_EQ(opened[0].size, 0);
        EXPECT_EQ(opened[0].mode & 077, 0u) << std::oct << opened[0].mode;

        EXPECT_EQ(readFile(target), data);
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.exists ? c.mode : newFile) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(listFolder(folder), std::vector<std::string>{c.name});
    }
}

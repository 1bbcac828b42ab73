// The main of every test binary. Before any test runs it makes the process
// safe for the host: fake commands first on PATH, system paths pointed away
// from /etc, and each test in a temp folder of its own that is also its
// working folder and HOME.

#include "SystemPaths.h"
#include "TestSupport.h"
#include "TestHooks.h"
#include "Utils.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {
extern std::string g_tempDir;
}

namespace {

class PerTestSandbox : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override
    {
        char pattern[] = "/tmp/kelmon-test-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr)
            throw std::runtime_error("mkdtemp failed");
        std::string root(dir);
        testsupport::g_tempDir = root;
        ::mkdir((root + "/home").c_str(), 0755);
        ::mkdir((root + "/fakes").c_str(), 0755);
        ::mkdir((root + "/etc").c_str(), 0755);
        ::mkdir((root + "/scratch").c_str(), 0755);
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("KELMON_FAKE_LOG", (root + "/fake-commands.log").c_str(), 1);
        ::setenv("KELMON_FAKE_DIR", (root + "/fakes").c_str(), 1);
        SystemPaths::reset();
        SystemPaths::set(SystemPaths::Timezone, root + "/etc/timezone");
        SystemPaths::set(SystemPaths::TimesyncdConf, root + "/etc/timesyncd.conf");
        SystemPaths::set(SystemPaths::Scratch, root + "/scratch");
        if (::chdir(root.c_str()) != 0)
            throw std::runtime_error("chdir failed");
        testsupport::installTestHooks();
    }

    void OnTestEnd(const ::testing::TestInfo&) override
    {
        if (::chdir("/") != 0)
            return;
        if (!testsupport::g_tempDir.empty() && ::getenv("KELMON_KEEP_TEST_DIRS") == nullptr)
            Utils::removePath(testsupport::g_tempDir);
        testsupport::g_tempDir.clear();
    }
};

} // namespace

namespace {

// With no system log daemon, LOG_CONS sends every log line to /dev/console.
// A private mount namespace with /dev/null over the console keeps test runs
// off the machine's console; where that is not allowed the lines go there.
// In a chroot "/" is no mount point, but a /dev mounted there is.
void muteConsole()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        ::mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    ::mount("/dev/null", "/dev/console", nullptr, MS_BIND, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    muteConsole();
    const char* path = ::getenv("PATH");
    std::string newPath = testsupport::fakesBinDir();
    if (path != nullptr && *path)
        newPath += std::string(":") + path;
    ::setenv("PATH", newPath.c_str(), 1);
    ::setenv("KELMON_FAKE_LOG", "/dev/null", 1);
    // Nothing in a test may move the machine's clock, even by accident.
    testsupport::installTestHooks();

    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PerTestSandbox);
    return RUN_ALL_TESTS();
}

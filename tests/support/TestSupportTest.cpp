#include "BoundedChild.h"
#include "Log.h"
#include "TestSupport.h"
#include "Utils.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

using namespace testsupport;

TEST(TestSandbox, EachTestRunsInItsOwnTempFolderWithItsOwnHome)
{
    ASSERT_FALSE(tempDir().empty());
    EXPECT_EQ(Utils::getCurrPath(), Utils::realPath(tempDir()));
    EXPECT_EQ(std::string(::getenv("HOME")), tempDir() + "/home");
}

TEST(TestSandbox, FakeCommandsLogTheirCommandLineAndAnswerFromFixtures)
{
    setFakeCommand("hwclock", "fake output\n", 3, "fake error\n");
    std::string out = Utils::execute("hwclock -w -u 2>/dev/null; echo status=$?");
    EXPECT_EQ(out, "fake output\nstatus=3\n");
    Utils::execute("reboot");
    Utils::execute("killall 'some name'");
    std::vector<std::string> expected{"hwclock -w -u", "reboot", "killall some name"};
    EXPECT_EQ(fakeCommandLog(), expected);
}

TEST(TestSandbox, FakeCommandsAnswerEachSubcommandOnItsOwn)
{
    setFakeCommand("timedatectl", "plain\n");
    setFakeSubcommand("timedatectl", "set-ntp", "", 1, "denied\n");
    setFakeSubcommand("timedatectl", "--version", "systemd 252\n");
    EXPECT_EQ(Utils::execute("timedatectl set-ntp true 2>&1; echo status=$?"), "denied\nstatus=1\n");
    EXPECT_EQ(Utils::execute("timedatectl --version"), "systemd 252\n");
    EXPECT_EQ(Utils::execute("timedatectl status; echo status=$?"), "plain\nstatus=0\n");
    EXPECT_EQ(Utils::execute("timedatectl; echo status=$?"), "plain\nstatus=0\n");
    std::vector<std::string> expected{"timedatectl set-ntp true", "timedatectl --version",
                                      "timedatectl status", "timedatectl"};
    EXPECT_EQ(fakeCommandLog(), expected);
}

TEST(BoundedChild, ReportsExitSignalTimeAndPeakMemory)
{
    const auto ok = testsupport::runBounded([] {
        Log::error("ERROR: logged by the child");
        return 3;
    });
    EXPECT_TRUE(ok.exited);
    EXPECT_EQ(ok.exitCode, 3);
    EXPECT_NE(ok.output.find("ERROR: logged by the child"), std::string::npos);

    const auto big = testsupport::runBounded([] {
        std::vector<char> block(100u << 20, 1);
        return block[12345] == 1 ? 0 : 1;
    });
    EXPECT_TRUE(big.exited);
    EXPECT_GE(big.maxRssMiB, 100);

    const auto crashed = testsupport::runBounded([] {
        ::raise(SIGTERM);
        return 0;
    });
    EXPECT_FALSE(crashed.exited);
    EXPECT_EQ(crashed.signal, SIGTERM);

    // A child that waits spends no CPU time, whatever its wall time.
    const auto stuck = testsupport::runBounded(
        [] {
            for (;;)
                ::pause();
            return 0;
        },
        std::chrono::milliseconds(500));
    EXPECT_TRUE(stuck.timedOut);
    EXPECT_EQ(stuck.signal, SIGKILL);
    EXPECT_GE(stuck.seconds, 0.5);
    EXPECT_LT(stuck.cpuSeconds, 0.25);

    // One that computes is ended once it has spent its CPU time, long before
    // its wall time is up.
    const auto busy = testsupport::runBounded(
        [] {
            for (volatile unsigned long i = 0;; ++i) {
            }
            return 0;
        },
        std::chrono::minutes(2), 0, std::chrono::milliseconds(300));
    EXPECT_TRUE(busy.timedOut);
    EXPECT_EQ(busy.signal, SIGKILL);
    EXPECT_GE(busy.cpuSeconds, 0.3);
    EXPECT_LT(busy.seconds, 60);
}

// A limit that does not end what it must fails the test at once, naming the
// limit, instead of leaving the hang to ctest's time-out.
TEST(LimitWatch, FailsAtOnceNamingTheLimit)
{
    const auto outcome = testsupport::runBounded([] {
        testsupport::LimitWatch watch("test", std::chrono::milliseconds(100), "pause",
                                      std::chrono::milliseconds(300));
        for (;;)
            ::pause();
        return 0;
    });
    EXPECT_FALSE(outcome.timedOut) << outcome.output;
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 1) << outcome.output;
    EXPECT_NE(outcome.output.find("the test limit of 0.1 s did not end the pause within 0.3 s"), std::string::npos)
        << outcome.output;
}

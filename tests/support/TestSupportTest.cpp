#include "TestSupport.h"
#include "Utils.h"

#include <cstdlib>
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

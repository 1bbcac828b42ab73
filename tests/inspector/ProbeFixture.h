#pragma once

#include "SystemPaths.h"
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <string>

// The probes read /proc and /sys/class/net through SystemPaths: each test
// gets an empty tree of its own in its temp folder and writes what it needs.
class ProbeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Utils::makePath(procPath("")));
        ASSERT_TRUE(Utils::makePath(netPath("")));
        SystemPaths::set(SystemPaths::Proc, procPath(""));
        SystemPaths::set(SystemPaths::SysClassNet, netPath(""));
    }

    static std::string procPath(const std::string& name)
    {
        return testsupport::tempPath("proc/" + name);
    }

    static std::string netPath(const std::string& name)
    {
        return testsupport::tempPath("sys/class/net/" + name);
    }

    static std::string fixture(const std::string& name)
    {
        return testsupport::readFile(testsupport::fixturesDir() + "/inspector/" + name);
    }

    // /proc/NAME with the text of a fixture file.
    static void procFromFixture(const std::string& name, const std::string& fixtureName)
    {
        testsupport::writeFile(procPath(name), fixture(fixtureName));
    }
};

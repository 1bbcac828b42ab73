#pragma once

#include "TestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

// Puts the fake command first on PATH under the given names for the life of
// the object, for tools that other tests must run for real (tar, sha512sum):
// the fixture files of setFakeCommand and setFakeSleep then answer for them.
class FakeTools
{
public:
    explicit FakeTools(std::initializer_list<const char*> names)
        : m_bin(tempPath("fake-tools"))
    {
        const char* old = ::getenv("PATH");
        m_oldPath = old != nullptr ? old : "";
        ::mkdir(m_bin.c_str(), 0755);
        const std::string fake = fakesBinDir() + "/../fake-command";
        for (const char* name : names)
            EXPECT_EQ(::symlink(fake.c_str(), (m_bin + "/" + name).c_str()), 0) << name;
        ::setenv("PATH", (m_bin + ":" + m_oldPath).c_str(), 1);
    }
    ~FakeTools() { ::setenv("PATH", m_oldPath.c_str(), 1); }

    // A tool of its own for what the fake command cannot play (one that
    // writes a file and then hangs): a /bin/sh script with this body.
    void script(const std::string& name, const std::string& body)
    {
        const std::string path = m_bin + "/" + name;
        writeFile(path, "#!/bin/sh\n" + body);
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0) << name;
    }

    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

private:
    std::string m_bin;
    std::string m_oldPath;
};

} // namespace testsupport

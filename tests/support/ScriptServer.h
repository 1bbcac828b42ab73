#pragma once

#include "TestSupport.h"

#include <string>
#include <vector>

namespace testsupport {

// A Python peer from tests/fixtures run with Debian's /usr/bin/python3 on a
// loopback port the kernel chose. The script gets "--root <folder> --port 0
// --port-file <file>" plus the extra arguments, writes the port once it
// listens, and is killed by pid when the object goes. Its output goes to a
// log file in the test's temp folder.
class ScriptServer
{
public:
    ScriptServer(const std::string& script, const std::string& name,
                 const std::vector<std::string>& extraArgs);
    virtual ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int port() const { return m_port; }
    // The folder the server serves, created empty in the temp folder.
    std::string root() const { return m_root; }
    std::string logText() const;
    void stop();

private:
    std::string m_root;
    std::string m_logFile;
    int m_port = 0;
    ChildProcess m_process;
};

} // namespace testsupport

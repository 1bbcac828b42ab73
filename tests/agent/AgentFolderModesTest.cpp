// The agent started with umask 000, as a careless service file or shell may
// start it: the folders it makes and the files it writes are still closed to
// other users' writes, and what it reads back to install as root (the pending
// update file and its package) is taken only when no other user could have
// written it.
#include "AgentProcess.h"
#include "Mosquitto.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"

#include "../update/PackageFixtures.h"
#include "../update/ThingsboardSourceSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// Every folder and file at and below path with its mode; links left out.
void walk(const std::string& path, std::map<std::string, mode_t>& folders, std::map<std::string, mode_t>& files)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISLNK(st.st_mode))
        return;
    if (!S_ISDIR(st.st_mode)) {
        files[path] = st.st_mode & 07777;
        return;
    }
    folders[path] = st.st_mode & 07777;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            walk(path + "/" + name, folders, files);
    }
    ::closedir(dir);
}

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Offers a package of kind ("sw" or "fw") whose script leaves its version in
// the test's "installed" file.
void offer(ThingsboardStandIn& server, const std::string& kind, const std::string& version)
{
    const std::string archive = tempPath("package/" + kind + version + ".zip");
    updatetest::buildArchive(archive, {{"install.sh", "#!/bin/bash\necho " + version + " >> " +
                                                          Utils::shellQuote(tempPath("installed")) + "\n"},
                                       {"update.properties", "rebootAfterUpdate = no\n"}});
    server.setSharedAttributes(storedOffer(kind + "_", version, server.setPackage(kind, readFile(archive))));
}

// The test process's umask, for the agent it starts, until the test ends.
struct ScopedUmask
{
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

} // namespace

TEST(AgentFolderModes, FoldersAndPendingUpdatesStayTheAgentsOwnUnderUmask000)
{
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    Agent agent;
    Subscriber sub(broker.port(), "updates.txt");
    const std::string storage = tempPath("storage");
    json config = configFor(broker.url(), broker.url(), server.url());
    for (const char* section : {"thingsboard", "update", "inspector"})
        config[section]["storage"] = storage;
    config["update"]["staging"] = tempPath("stage");
    config["update"]["installOnDownload"] = false;
    config["update"]["rebootAfterUpdate"] = false;
    agent.writeConfig(config);
    writeFile(agent.path(".token-dev-1-127.0.0.1"), "token-1");
    writeFile(agent.timesyncdConf(), readFixture("timesyncd/debian12.conf"));

    const ScopedUmask open(0);
    agent.start();
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    // Both kinds wait as pending updates, each with its package.
    offer(server, "sw", "3.0.0");
    offer(server, "fw", "4.0.0");
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/check", ""));
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/firmware/check", ""));
    ASSERT_TRUE(waitFor(
        [&] {
            return sub.last(Base + "update/software/progress")["message"] == "Ready To Install" &&
                   sub.last(Base + "update/firmware/progress")["message"] == "Ready To Install";
        },
        60s))
        << agent.log();

    std::map<std::string, mode_t> folders;
    std::map<std::string, mode_t> files;
    walk(storage, folders, files);
    walk(agent.dir(), folders, files);
    EXPECT_EQ(octal(folders[storage]), "0755");
    for (const char* kind : {"/software", "/firmware"})
        EXPECT_EQ(octal(folders[storage + kind]), "0755") << kind;
    EXPECT_EQ(octal(folders[storage + "/inspector"]), "0700");
    for (const auto& folder : folders)
        EXPECT_EQ(folder.second & 022, 0u) << folder.first << " " << octal(folder.second);
    for (const auto& file : files)
        EXPECT_EQ(file.second & 022, 0u) << file.first << " " << octal(file.second);
    const std::string softwareLock = storage + "/software/install.lock";
    ASSERT_TRUE(Utils::fileExists(softwareLock));
    std::string firmwarePackage;
    for (const auto& file : files)
        if (file.first.rfind(storage + "/firmware/4.0.0", 0) == 0)
            firmwarePackage = file.first;
    ASSERT_FALSE(firmwarePackage.empty()) << agent.log();

    // What another user could have written is no pending update of the
    // agent's: a lock file open to others' writes, a package of another user.
    agent.kill9();
    ASSERT_EQ(0, ::chmod(softwareLock.c_str(), 0666));
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, ::chown(firmwarePackage.c_str(), 65534, 65534));
    }
    ::unlink(agent.logFile().c_str());
    agent.start();
    ASSERT_TRUE(agent.waitLog("Installing pending updates : type=0", 30s)) << agent.log();
    EXPECT_TRUE(agent.waitLog("ERROR: The pending update file is not the agent's own (writable by other users)"))
        << agent.log();
    EXPECT_FALSE(Utils::fileExists(softwareLock));
    if (root) {
        EXPECT_TRUE(agent.waitLog("ERROR: The pending update refers to a file that is not the agent's own (owned by "
                                  "user 65534)"))
            << agent.log();
    }
    // Both refusals come before the installation they would have made.
    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/i1", ""));
    drain(sub, broker.port(), "after-install");
    EXPECT_EQ("", readFile(tempPath("installed"))) << agent.log();
}

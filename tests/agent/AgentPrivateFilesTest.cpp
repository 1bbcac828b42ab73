// What the running agent leaves in its storage and staging folders after a
// package offered by a direct link that carries a password: the pending
// update, the history, the install log, the package itself. Each may hold the
// link or what it fetched, so none is readable by another user, whatever the
// umask the agent was started with.
#include "AgentProcess.h"
#include "FtpServer.h"
#include "Mosquitto.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "Utils.h"
#include "update/Package.h"

#include "../update/PackageFixtures.h"
#include "../update/ThingsboardSourceSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using json = nlohmann::json;
using namespace testsupport;
using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// Every file below folder that others may read or write, with its mode.
void openFiles(const std::string& folder, std::vector<std::string>& found, std::vector<std::string>& all)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            openFiles(path, found, all);
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        all.push_back(path + " " + mode);
        if ((st.st_mode & 077) != 0 || !S_ISREG(st.st_mode))
            found.push_back(path + " " + mode);
    }
    ::closedir(dir);
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

} // namespace

// The package waits as pending (install.lock names its link), is installed on
// request, and goes to the history (bundles.ini) with its install log; then a
// package the server sends in chunks waits as pending. A history that an
// older version left readable by all is closed too.
TEST(AgentPrivateFiles, NothingOfADirectLinkUpdateIsReadableByOthers)
{
    // The common umask of a shell: what a plain write gives others to read.
    const ScopedUmask umask022(022);
    Mosquitto broker;
    ThingsboardStandIn server({"token-1"});
    FtpServer ftp;
    const std::string archive = tempPath("build/package.zip");
    updatetest::buildArchive(archive, {{"install.sh", "#!/bin/bash\necho installed; echo 1.4.2 >> " +
                                                          Utils::shellQuote(tempPath("installed")) + "\n"},
                                       {"update.properties", "rebootAfterUpdate = no\n"}});
    const std::string name = "1.4.2_" + updatetest::digest("md5sum", archive) + ".zip";
    ASSERT_TRUE(Utils::makePath(ftp.root() + "/pkg"));
    writeFile(ftp.root() + "/pkg/" + name, readFile(archive));
    const std::string link = ftp.url("/pkg/" + name);
    server.setSharedAttributes({{"sw_title", "Linked"}, {"sw_version", "1.4.2"}, {"sw_url", link}});

    const std::string storage = tempPath("storage");
    const std::string staging = tempPath("stage");
    json config = configFor(broker.url(), broker.url(), server.url());
    for (const char* section : {"thingsboard", "update", "inspector"})
        config[section]["storage"] = storage;
    config["update"]["staging"] = staging;
    config["update"]["ftpMode"] = "passive";
    config["update"]["installOnDownload"] = false;
    config["update"]["rebootAfterUpdate"] = false;
    // The firmware history of an older version, readable by all, with the
    // link of its package.
    Package old;
    old.fromJson({{"fw_title", "Old"}, {"fw_version", "0.9.0"},
                  {"fw_url", ftp.url("/pkg/0.9.0_" + std::string(32, 'a') + ".zip")}},
                 Package::Firmware);
    ASSERT_TRUE(Utils::makePath(storage + "/firmware"));
    writeFile(storage + "/firmware/bundles.ini", old.toCSV() + "\n");
    ASSERT_EQ(0, ::chmod((storage + "/firmware/bundles.ini").c_str(), 0644));
    Agent agent;
    Subscriber sub(broker.port(), "updates.txt");
    agent.writeConfig(config);
    writeFile(agent.path(".token-dev-1-127.0.0.1"), "token-1");
    agent.start();

    // Pending: the lock file names the package and its link.
    const std::string lock = storage + "/software/install.lock";
    ASSERT_TRUE(waitFor([&] { return readFile(lock).find("1.4.2") != std::string::npos; }, 60s)) << agent.log();
    std::vector<std::string> open, all;
    openFiles(storage, open, all);
    EXPECT_EQ("", joined(open)) << "while pending:\n" << joined(all);

    ASSERT_TRUE(publishTo(broker.port(), Base + "update/software/install/request/i1", ""));
    ASSERT_TRUE(waitFor([] { return readFile(tempPath("installed")) == "1.4.2\n"; }, 60s)) << agent.log();
    ASSERT_TRUE(waitFor([&] { return readFile(storage + "/software/bundles.ini").find("1.4.2") != std::string::npos; }, 30s))
        << agent.log();
    ASSERT_TRUE(agent.waitLog("Saved update history")) << agent.log();

    open.clear();
    all.clear();
    openFiles(storage, open, all);
    openFiles(staging, open, all);
    EXPECT_EQ("", joined(open)) << "after the install:\n" << joined(all);
    // What was looked at: the history, the install log, the package.
    const std::string seen = joined(all);
    EXPECT_NE(std::string::npos, seen.find("/bundles.ini ")) << seen;
    EXPECT_NE(std::string::npos, seen.find("_install.log ")) << seen;

    // A package the server sends itself, in chunks, is the agent's alone too.
    const std::string firmware = tempPath("build/firmware.zip");
    updatetest::buildArchive(firmware, {{"install.sh", "#!/bin/bash\ntrue\n"}});
    // Pushed: the agent's own attribute request after the install may have
    // come before the offer.
    server.setSharedAttributes(storedOffer("fw_", "2.0.0", server.setPackage("fw", readFile(firmware))), true);
    ASSERT_TRUE(waitFor([&] { return readFile(storage + "/firmware/install.lock").find("2.0.0") != std::string::npos; },
                        60s))
        << agent.log();
    open.clear();
    all.clear();
    openFiles(storage + "/firmware", open, all);
    EXPECT_EQ("", joined(open)) << "firmware pending:\n" << joined(all);
    EXPECT_EQ(1, agent.count("Loaded update history : 1 entries")) << agent.log();
}

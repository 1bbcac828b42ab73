#include "update/Installer.h"
#include "update/Package.h"
#include "update/Source.h"

#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace testsupport;
using Update::Package;

namespace {

// A source that keeps the base's notify operations and only answers.
class QuietSource : public Update::Source
{
public:
    QuietSource() : Update::Source("Quiet") {}
    void check() override { checkComplete.emit(this, nullptr, false, "Nothing here"); }
    void download(std::shared_ptr<Package> package) override
    {
        downloadComplete.emit(this, package, verifyPackage(package), "Done");
    }
};

class RecordingInstaller : public Update::Installer
{
public:
    RecordingInstaller() : Update::Installer("Update::Installer") {}
    void install(std::shared_ptr<Package> package, const std::string&) override
    {
        bool ok = verifyPackage(package);
        finished.emit(package, ok, ok ? "Success" : "Package verification failed");
    }
};

} // namespace

TEST(SourceInstallerTest, BasesReportThroughTheirSignals)
{
    QuietSource source;
    EXPECT_EQ(source.name(), "Quiet");
    auto package = std::make_shared<Package>();
    source.notifyDownloadStarted(nullptr, package);
    source.notifyDownloadFinished(nullptr, package, true);
    source.notifyVerifyFinished(nullptr, package, false);
    source.notifyUpdateStarted(package, package);
    source.notifyUpdateFinished(package, nullptr, true);

    int checks = 0;
    bool downloaded = true;
    source.checkComplete.connect([&](Update::Source* from, std::shared_ptr<Package> found, bool available,
                                     const std::string&) {
        EXPECT_EQ(from, &source);
        EXPECT_EQ(found, nullptr);
        EXPECT_FALSE(available);
        ++checks;
    });
    source.downloadComplete.connect(
        [&](Update::Source*, std::shared_ptr<Package>, bool ok, const std::string&) { downloaded = ok; });
    source.check();
    EXPECT_EQ(checks, 1);
    // A package without a file or checksum is never "downloaded and verified".
    source.download(package);
    EXPECT_FALSE(downloaded);
    source.download(nullptr);
    EXPECT_FALSE(downloaded);

    RecordingInstaller installer;
    EXPECT_EQ(installer.name(), "Update::Installer");
    EXPECT_EQ(installer.logPath(), "");
    installer.setLogPath(tempPath("logs/1.0_install.log"));
    EXPECT_EQ(installer.logPath(), tempPath("logs/1.0_install.log"));
    std::string message;
    installer.finished.connect(
        [&](std::shared_ptr<Package>, bool, const std::string& text) { message = text; });
    installer.install(package, tempDir());
    EXPECT_EQ(message, "Package verification failed");
}

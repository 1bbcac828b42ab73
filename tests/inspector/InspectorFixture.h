#pragma once

#include "Config.h"
#include "ProbeFixture.h"
#include "inspector/Manager.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// An inspector on fixture /proc and /sys trees and fake commands, with a
// configuration of its own in the test's temp folder: every job off, no
// upload URL, storage and staging below the temp folder.
class InspectorTest : public ProbeTest
{
protected:
    static constexpr const char* DeviceUuid = "3f1c-device";

    void SetUp() override
    {
        ProbeTest::SetUp();
        procFromFixture("cpuinfo", "cpuinfo-x86");
        procFromFixture("stat", "stat-4core-a");
        procFromFixture("meminfo", "meminfo");
        testsupport::setFakeCommand("df", fixture("df"));
        config = std::make_unique<vorn::Config>(testsupport::tempPath("kelmon.json"));
        config->setJson({{"device", {{"url", "localhost:1883"}, {"username", ""}, {"password", ""},
                                     {"deviceUuid", DeviceUuid}}},
                         {"inspector", {{"storage", testsupport::tempPath("storage")},
                                        {"staging", testsupport::tempPath("shm")},
                                        {"statsUpdateIntervalSec", 0},
                                        {"netstatUpdateIntervalSec", 0},
                                        {"logUploadIntervalHours", 0},
                                        {"ntpUpdateIntervalSec", 0},
                                        {"logUploadSplitHours", 1},
                                        {"logUploadLevel", 7},
                                        {"logUploadUrl", ""},
                                        {"logFtpMode", "auto"}}}});
    }

    void TearDown() override
    {
        inspector.reset();
        config.reset();
    }

    // Changes the inspector section before the inspector is made.
    template <class F>
    void configure(F change)
    {
        vorn::Config::InspectorSettings settings = config->inspector();
        change(settings);
        config->setInspector(settings);
    }

    Inspector::Manager& start(bool run = true)
    {
        inspector = Inspector::Manager::create(*config);
        if (run)
            inspector->run(false);
        forgetCommands();
        return *inspector;
    }

    static void forgetCommands()
    {
        Utils::removePath(testsupport::tempPath("fake-commands.log"));
    }

    static std::string statePath()
    {
        return testsupport::tempPath("storage/inspector/.lastLogUploadTime");
    }

    static std::string stagingPath()
    {
        return testsupport::tempPath("shm/inspector");
    }

    std::unique_ptr<vorn::Config> config;
    std::shared_ptr<Inspector::Manager> inspector;
};

#pragma once

#include "Config.h"
#include "ProbeFixture.h"
#include "inspector/Manager.h"

#include <atomic>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Keeps a running inspector's thread inside its answer to one NTP sync
// request until released, so that whatever is posted meanwhile stays queued.
class InspectorHold
{
public:
    explicit InspectorHold(Inspector::Manager& inspector)
        : m_inspector(inspector)
        , m_gate(m_release.get_future().share())
    {
        m_slot = inspector.ntpSyncComplete.connect([this](bool, const std::string&, const std::string& id) {
            if (id != HoldId)
                return;
            m_held = true;
            m_gate.wait();
        });
        inspector.sendMsg(Inspector::NtpSync{HoldId});
        m_taken = testsupport::waitFor([this] { return m_held.load(); });
    }

    ~InspectorHold()
    {
        release();
        // Waits for the answer that is still running the slot.
        m_inspector.ntpSyncComplete.disconnect(m_slot);
    }

    // False when the inspector never took the request.
    bool held() const { return m_taken; }

    void release()
    {
        if (!m_released.exchange(true))
            m_release.set_value();
    }

private:
    static constexpr const char* HoldId = "hold";

    Inspector::Manager& m_inspector;
    std::promise<void> m_release;
    std::shared_future<void> m_gate;
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_released{false};
    bool m_taken = false;
    int m_slot = 0;
};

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

    // The configured staging folder: each slice is staged in a folder of its
    // own there, which goes once the slice is done.
    static std::string stagingPath()
    {
        return testsupport::tempPath("shm");
    }

    std::unique_ptr<vorn::Config> config;
    std::shared_ptr<Inspector::Manager> inspector;
};

#include "clock/Manager.h"
#include "clock/NTP.h"

#include "../inspector/InspectorFixture.h"
#include "../inspector/InspectorTestSupport.h"
#include "../thingsboard/SignalRecorder.h"
#include "TestHooks.h"
#include "TestSupport.h"

#include <chrono>
#include <gtest/gtest.h>

using vorn::Clock::Manager;
using vorn::Clock::NTP;
using vorn::Clock::Source;
using namespace testsupport;

namespace {

using ClockNtpTest = InspectorTest;

} // namespace

TEST_F(ClockNtpTest, ReportsToTheClockManagerWhileSynchronised)
{
    answerTimedatectl("status", "status-252.out");
    start();
    SignalRecorder<bool, const std::string&, const std::string&> syncs(inspector->ntpSyncComplete);

    Manager manager;
    SignalRecorder<std::shared_ptr<Source>, std::shared_ptr<Source>, const std::string&> changes(
        manager.sourceChanged);
    manager.addSource(std::make_shared<NTP>(1, inspector));
    ASSERT_TRUE(changes.waitForCount(1));
    EXPECT_EQ(std::get<1>(changes.calls()[0])->toString(), "ntp(1)");
    EXPECT_EQ(std::get<2>(changes.calls()[0]), "NewSource");
    // The status change that makes the source current may come before the
    // answer to its request.
    ASSERT_TRUE(syncs.waitForCount(1));
    EXPECT_EQ(syncs.count(), 1u);
    EXPECT_EQ(std::get<2>(syncs.calls()[0]), "");   // the source's requests carry no id
    const DateTime first = manager.source()->lastSync();
    EXPECT_NE(first, DateTime());
    // The system clock is what NTP keeps: nothing to set.
    EXPECT_TRUE(recordedClockSets().empty());
    EXPECT_EQ(commandsNamed("hwclock"), std::vector<std::string>{});
}

TEST_F(ClockNtpTest, NoReportWithoutSynchronisationNorWithoutTheInspector)
{
    answerTimedatectl("status", "status-252-inactive.out");
    start(false);
    {
        // Not running: a sync posts nothing and runs nothing.
        NTP source(1, inspector);
        SignalRecorder<const Source*, DateTime> reports(source.timeSynced);
        source.sync();
        EXPECT_EQ(fakeCommandLog(), std::vector<std::string>{});
        // A status that is not synchronised reports nothing.
        Inspector::NtpStatus status;
        status.enabled = true;
        inspector->ntpStatusChanged.emit(status);
        EXPECT_EQ(reports.count(), 0u);
        status.synced = true;
        inspector->ntpStatusChanged.emit(status);
        EXPECT_EQ(reports.count(), 1u);
    }
    // A released source hears nothing more.
    Inspector::NtpStatus synced;
    synced.synced = true;
    inspector->ntpStatusChanged.emit(synced);

    // Running, with NTP that will not synchronise: the request runs, no report.
    inspector->run(false);
    Manager manager;
    SignalRecorder<std::shared_ptr<Source>, std::shared_ptr<Source>, const std::string&> changes(
        manager.sourceChanged);
    SignalRecorder<bool, const std::string&, const std::string&> syncs(inspector->ntpSyncComplete);
    manager.addSource(std::make_shared<NTP>(0, inspector));
    ASSERT_TRUE(syncs.waitForCount(1));
    EXPECT_EQ(changes.count(), 0u);
    EXPECT_EQ(manager.source(), nullptr);
}

// The clock manager asks at every pass: behind a busy inspector the source
// keeps one request waiting, never a queue full of them.
TEST_F(ClockNtpTest, KeepsOneRequestWaitingWhileTheInspectorIsBusy)
{
    answerTimedatectl("status", "status-252.out");
    start();
    SignalRecorder<bool, const std::string&, const std::string&> syncs(inspector->ntpSyncComplete);
    SignalRecorder<bool, const std::string&> barriers(inspector->uploadLogsComplete);
    // An upload without a URL ends at once: once it has, everything posted
    // before it has been handled.
    const auto handledSyncs = [&] {
        const size_t n = barriers.count() + 1;
        inspector->sendMsg(Inspector::UploadLogs{});
        EXPECT_TRUE(barriers.waitForCount(n, std::chrono::seconds(120)));
        return syncs.count();
    };
    NTP source(1, inspector);
    {
        InspectorHold hold(*inspector);
        ASSERT_TRUE(hold.held());
        for (int pass = 0; pass < 2 * Inspector::Manager::QueueCapacity; ++pass)
            source.sync();
    }
    EXPECT_EQ(handledSyncs(), 2u);   // the hold's and one of the source's
    // Once handled, the next pass asks again.
    source.sync();
    EXPECT_EQ(handledSyncs(), 3u);
}

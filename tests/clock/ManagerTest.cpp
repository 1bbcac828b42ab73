#include "clock/Manager.h"
#include "clock/Source.h"

#include "../thingsboard/SignalRecorder.h"
#include "Clock.h"
#include "FakeTools.h"
#include "TestHooks.h"
#include "TestSupport.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <future>
#include <memory>
#include <thread>

using vorn::Clock::Manager;
using vorn::Clock::Source;
using namespace testsupport;

namespace {

// A source whose reports the test makes, on whatever thread it likes.
class FakeSource : public Source
{
public:
    FakeSource(const std::string& name, int priority, std::atomic<int>* destroyed = nullptr)
        : Source(name, priority)
        , m_destroyed(destroyed)
    {
    }
    ~FakeSource() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }

    void sync() override { ++syncs; }
    void stop() override { ++stops; }
    void report(const DateTime& time) { setTime(time); }
    // As if the last report had been made that many seconds ago.
    void age(int seconds) { setLastSync(DateTime::currentDateTime().addSeconds(-seconds)); }

    std::atomic<int> syncs{0};
    std::atomic<int> stops{0};

private:
    std::atomic<int>* m_destroyed;
};

using Change = std::tuple<std::shared_ptr<Source>, std::shared_ptr<Source>, std::string>;

struct Watched
{
    Manager manager;
    SignalRecorder<std::shared_ptr<Source>, std::shared_ptr<Source>, const std::string&> changes{
        manager.sourceChanged};
    SignalRecorder<DateTime> times{manager.timeChanged};
    SignalRecorder<> passes{manager.syncFinished};

    std::shared_ptr<FakeSource> add(const std::string& name, int priority)
    {
        auto source = std::make_shared<FakeSource>(name, priority);
        manager.addSource(source);
        return source;
    }
};

DateTime secondsFromNow(int seconds)
{
    return DateTime::currentDateTime().addSeconds(seconds);
}

// Whole seconds are compared: start a case early in a second so that the
// manager's "now" is the same second as the test's.
void atStartOfSecond()
{
    while (static_cast<long long>(Clock::millis()) % 1000 > 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int hwclockRuns()
{
    int runs = 0;
    for (const auto& line : fakeCommandLog())
        if (line == "hwclock -w -u")
            ++runs;
    return runs;
}

} // namespace

TEST(ClockManager, FirstReportBecomesCurrentAndSetsTheClock)
{
    Watched w;
    auto gps = w.add("gps", 0);
    EXPECT_EQ(gps->syncs, 1);
    EXPECT_EQ(w.manager.source(), nullptr);

    gps->report(DateTime());   // the invalid time is no report
    EXPECT_EQ(w.changes.count(), 0u);

    const DateTime time = secondsFromNow(-100);
    gps->report(time);
    EXPECT_EQ(w.changes.calls(), (std::vector<Change>{{nullptr, gps, "NewSource"}}));
    EXPECT_EQ(w.manager.source(), gps);
    ASSERT_EQ(recordedClockSets().size(), 1u);
    EXPECT_EQ(recordedClockSets()[0].tv_sec, time.toUnixTime());
    // Written on a thread of its own, after the report.
    EXPECT_TRUE(waitFor([] { return hwclockRuns() == 1; }));
    EXPECT_EQ(fakeCommandLog(), std::vector<std::string>{"hwclock -w -u"});
    ASSERT_EQ(w.times.count(), 1u);
    EXPECT_EQ(std::get<0>(w.times.calls()[0]), time);
}

TEST(ClockManager, ArbitratesByPriorityWhileTheCurrentSourceIsFresh)
{
    Watched w;
    w.manager.start(10);   // fresh for less than 30 s
    auto gps = w.add("gps", 0);
    auto ntp = w.add("ntp", 1);
    auto tb = w.add("tb", 1);

    ntp->report(DateTime::currentDateTime());
    gps->report(DateTime::currentDateTime());
    // A fresh better source keeps its place against worse and equal ones...
    ntp->report(DateTime::currentDateTime());
    gps->age(29);
    EXPECT_TRUE(w.manager.synced());
    ntp->report(DateTime::currentDateTime());
    // ...and reports again itself without a switch.
    gps->report(DateTime::currentDateTime());
    EXPECT_EQ(w.changes.calls(), (std::vector<Change>{{nullptr, ntp, "NewSource"}, {ntp, gps, "BetterSource"}}));

    // Three intervals of silence: any source takes over.
    gps->age(30);
    EXPECT_FALSE(w.manager.synced());
    ntp->report(DateTime::currentDateTime());
    EXPECT_EQ(w.changes.count(), 3u);
    EXPECT_EQ(w.changes.calls()[2], (Change{gps, ntp, "LostSource"}));
    // Equal priority against a fresh current source: no switch.
    tb->report(DateTime::currentDateTime());
    EXPECT_EQ(w.changes.count(), 3u);
    EXPECT_EQ(w.manager.source(), ntp);
    EXPECT_TRUE(w.manager.synced());
    // None of the times was off by more than two seconds.
    EXPECT_TRUE(recordedClockSets().empty());
    EXPECT_EQ(w.times.count(), 0u);
}

// A source that does not win the arbitration speaks for nobody: its time,
// however far off, must not reach the clock while a better one is fresh.
TEST(ClockManager, OnlyTheCurrentSourceSetsTheClock)
{
    const struct
    {
        const char* name;
        int priority;
    } losers[] = {{"ntp", 1}, {"tb", 0}};
    for (const auto& loser : losers) {
        Watched w;
        w.manager.start(10);
        auto gps = w.add("gps", 0);
        auto other = w.add(loser.name, loser.priority);
        gps->report(DateTime::currentDateTime());
        other->report(secondsFromNow(-100));
        EXPECT_EQ(w.manager.source(), gps) << loser.name;
        EXPECT_TRUE(recordedClockSets().empty()) << loser.name;
        EXPECT_EQ(hwclockRuns(), 0) << loser.name;
        EXPECT_EQ(w.times.count(), 0u) << loser.name;
    }
}

TEST(ClockManager, WithoutStartNoSourceIsFresh)
{
    Watched w;
    auto gps = w.add("gps", 0);
    auto ntp = w.add("ntp", 1);
    gps->report(DateTime::currentDateTime());
    EXPECT_FALSE(w.manager.synced());
    ntp->report(DateTime::currentDateTime());
    gps->report(DateTime::currentDateTime());
    EXPECT_EQ(w.changes.calls(), (std::vector<Change>{
                                     {nullptr, gps, "NewSource"}, {gps, ntp, "LostSource"}, {ntp, gps, "LostSource"}}));
}

TEST(ClockManager, SetsTheClockOnlyWhenMoreThanTwoSecondsOff)
{
    const struct
    {
        int offset;
        bool sets;
    } cases[] = {{2, false}, {-2, false}, {3, true}, {-3, true}, {0, false}, {3600, true}};
    for (const auto& c : cases) {
        // A loaded machine can let the second turn between the test's "now"
        // and the manager's; such a round says nothing and is run again.
        for (int round = 0; round < 5; ++round) {
            Watched w;
            auto gps = w.add("gps", 0);
            const size_t setsBefore = recordedClockSets().size();
            const int hwclockBefore = hwclockRuns();
            atStartOfSecond();
            const long long second = static_cast<long long>(Clock::millis()) / 1000;
            const DateTime time = secondsFromNow(c.offset);
            gps->report(time);
            if (static_cast<long long>(Clock::millis()) / 1000 != second)
                continue;
            EXPECT_EQ(recordedClockSets().size() - setsBefore, c.sets ? 1u : 0u) << c.offset;
            if (c.sets) {
                EXPECT_TRUE(waitFor([&] { return hwclockRuns() - hwclockBefore == 1; })) << c.offset;
            }
            EXPECT_EQ(hwclockRuns() - hwclockBefore, c.sets ? 1 : 0) << c.offset;
            ASSERT_EQ(w.times.count(), c.sets ? 1u : 0u) << c.offset;
            if (c.sets) {
                EXPECT_EQ(recordedClockSets().back().tv_sec, time.toUnixTime()) << c.offset;
                EXPECT_EQ(std::get<0>(w.times.calls()[0]), time) << c.offset;
            }
            break;
        }
    }
}

TEST(ClockManager, RefusedClockWritesNoHardwareClockAndReportsNoChange)
{
    Clock::setSetter([](const struct timespec&) {
        errno = EPERM;
        return -1;
    });
    Watched w;
    auto gps = w.add("gps", 0);
    gps->report(secondsFromNow(-100));
    // The switch stands; the clock did not move.
    EXPECT_EQ(w.manager.source(), gps);
    EXPECT_EQ(w.times.count(), 0u);
    EXPECT_EQ(hwclockRuns(), 0);
}

TEST(ClockManager, FailingHardwareClockStillReportsTheChange)
{
    setFakeCommand("hwclock", "", 1);
    Watched w;
    auto gps = w.add("gps", 0);
    gps->report(secondsFromNow(-100));
    EXPECT_TRUE(waitFor([] { return hwclockRuns() == 1; }));
    EXPECT_EQ(w.times.count(), 1u);
}

// The hardware clock is written on a thread of its own: a source reporting
// on the MQTT library's thread, which every broker link shares, must not wait
// for a clock chip that does not answer. Settings made during a write are
// covered by one more write, which copies the clock as it is then.
TEST(ClockManager, HungHardwareClockHoldsNoReporterAndLaterWritesBecomeOne)
{
    const std::string runs = tempPath("hwclock-runs");
    const std::string gate = tempPath("hwclock-gate");
    FakeTools tools(std::initializer_list<const char*>{});
    tools.script("hwclock", "echo start >> " + Utils::shellQuote(runs) + "\n"
                            "i=0\n"
                            "while [ ! -e " + Utils::shellQuote(gate) + " ] && [ $i -lt 300 ]; do\n"
                            "    sleep 0.05; i=$((i+1))\n"
                            "done\n"
                            "echo end >> " + Utils::shellQuote(runs) + "\n");
    const auto count = [&](const std::string& what) {
        const std::string text = Utils::fileExists(runs) ? readFile(runs) : std::string();
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };

    Watched w;
    auto gps = w.add("gps", 0);
    for (int i = 0; i < 4; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        gps->report(secondsFromNow(-100 - i));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3)) << i;
        if (i == 0) {
            ASSERT_TRUE(waitFor([&] { return count("start") == 1; }));
        }
    }
    EXPECT_EQ(w.times.count(), 4u);
    EXPECT_EQ(recordedClockSets().size(), 4u);

    writeFile(gate, "");
    ASSERT_TRUE(waitFor([&] { return count("end") == 2; }, std::chrono::seconds(15)));
    EXPECT_EQ(count("start"), 2);
    // One write at a time: the second began once the first had ended.
    EXPECT_EQ(readFile(runs), "start\nend\nstart\nend\n");
    // The writer is free again for the next setting.
    gps->report(secondsFromNow(-200));
    ASSERT_TRUE(waitFor([&] { return count("end") == 3; }, std::chrono::seconds(15)));
    EXPECT_EQ(count("start"), 3);
}

// A replaced manager is stopped before its destruction, which may wait
// (for a source's link) and come much later: from then on it sets no clock
// and reports nothing, and each of its sources has been told to stop too.
TEST(ClockManager, StoppedManagerActsNoMore)
{
    Watched w;
    auto gps = w.add("gps", 0);
    auto ntp = w.add("ntp", 1);
    gps->report(secondsFromNow(-100));
    ASSERT_EQ(recordedClockSets().size(), 1u);
    w.manager.start(3600);
    w.manager.stop();
    EXPECT_EQ(gps->stops, 1);
    EXPECT_EQ(ntp->stops, 1);
    gps->report(secondsFromNow(-200));
    ntp->report(secondsFromNow(-300));
    EXPECT_EQ(recordedClockSets().size(), 1u);
    EXPECT_EQ(w.times.count(), 1u);
    EXPECT_EQ(w.changes.count(), 1u);
}

// A source added after the stop (a late step of a rebuild) is neither asked
// nor heard, and a pass still running asks nobody more.
TEST(ClockManager, StoppedManagerTakesNoNewSource)
{
    Watched w;
    w.manager.stop();
    auto late = w.add("tb", 0);
    EXPECT_EQ(late->syncs, 0);
    late->report(secondsFromNow(-100));
    w.manager.sync();
    EXPECT_EQ(late->syncs, 0);
    EXPECT_TRUE(recordedClockSets().empty());
    EXPECT_EQ(w.times.count(), 0u);
    EXPECT_EQ(w.changes.count(), 0u);
    EXPECT_FALSE(w.manager.findSource("tb"));
}

// A stopped manager's timer is stopped too: at the shortest interval,
// by the time a manager started after it has made its first timed pass,
// the stopped one has made none and asked its source for nothing.
TEST(ClockManager, StoppedManagerMakesNoTimedPass)
{
    Watched stopped;
    auto gps = stopped.add("gps", 0);
    stopped.manager.start(10);
    stopped.manager.stop();
    const int asked = gps->syncs;
    const size_t passes = stopped.passes.count();

    Watched running;
    auto ntp = running.add("ntp", 1);
    running.manager.start(10);
    ASSERT_EQ(running.passes.count(), 1u);
    ASSERT_TRUE(running.passes.waitForCount(2, std::chrono::seconds(60)));
    EXPECT_EQ(stopped.passes.count(), passes);
    EXPECT_EQ(gps->syncs, asked);
}

// A pass under way when the manager is stopped (here in a slot of its end
// that takes its time) is waited for by the destruction: the sources it
// asked, and everything else of the manager, are let go only after it.
TEST(ClockManager, DestructionAfterStopWaitsForThePassUnderWay)
{
    std::atomic<int> destroyed{0};
    std::atomic<bool> inPass{false};
    std::atomic<bool> passOver{false};
    std::atomic<int> destroyedDuringPass{-1};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    const std::thread::id testThread = std::this_thread::get_id();

    auto manager = std::make_unique<Manager>();
    manager->syncFinished.connect([&] {
        // The pass of start() runs on the test's thread; the timed one holds.
        if (std::this_thread::get_id() == testThread || inPass.exchange(true))
            return;
        gate.wait_for(std::chrono::seconds(60));
        destroyedDuringPass = destroyed.load();
        passOver = true;
    });
    manager->addSource(std::make_shared<FakeSource>("gps", 0, &destroyed));
    manager->start(10);
    ASSERT_TRUE(waitFor([&] { return inPass.load(); }, std::chrono::seconds(60)));

    manager->stop();
    // Lets the pass go once its source is gone, or after a while when the
    // destruction rightly waits for the pass.
    std::thread opener([&] {
        waitFor([&] { return destroyed.load() > 0; }, std::chrono::seconds(3));
        release.set_value();
    });
    manager.reset();
    opener.join();
    EXPECT_TRUE(passOver);
    EXPECT_EQ(destroyedDuringPass, 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(ClockManager, IntervalOfStart)
{
    EXPECT_EQ(Manager::intervalFor(0), 0);
    EXPECT_EQ(Manager::intervalFor(5), 10000);
    EXPECT_EQ(Manager::intervalFor(-3), 10000);
    EXPECT_EQ(Manager::intervalFor(INT_MIN), 10000);
    EXPECT_EQ(Manager::intervalFor(30), 30000);
    EXPECT_EQ(Manager::intervalFor(60), 60000);
    // Beyond 2^31 ms in 32 bits: clamped to a week, never wrapped.
    EXPECT_EQ(Manager::intervalFor(715828), Manager::MaxIntervalMs);
    EXPECT_EQ(Manager::intervalFor(INT_MAX), Manager::MaxIntervalMs);

    const struct
    {
        std::vector<int> starts;
        int interval;
        size_t passes;
    } cases[] = {
        {{0}, 0, 0},          {{5}, 10000, 1},      {{-3}, 10000, 1},
        {{30, 30}, 30000, 1}, {{30, 60}, 60000, 2}, {{INT_MAX}, Manager::MaxIntervalMs, 1},
    };
    for (const auto& c : cases) {
        Watched w;
        auto gps = w.add("gps", 0);
        for (int seconds : c.starts)
            w.manager.start(seconds);
        EXPECT_EQ(w.manager.interval(), c.interval) << c.starts.back();
        EXPECT_EQ(w.passes.count(), c.passes) << c.starts.back();
        EXPECT_EQ(gps->syncs, static_cast<int>(1 + c.passes)) << c.starts.back();
    }
}

TEST(ClockManager, HugeSyncIntervalStillKeepsASourceFresh)
{
    Watched w;
    w.manager.start(1000000);
    auto gps = w.add("gps", 0);
    gps->report(DateTime::currentDateTime());
    EXPECT_TRUE(w.manager.synced());
}

TEST(ClockManager, FreshnessLastsThreeIntervals)
{
    const DateTime now = DateTime::currentDateTime();
    const struct
    {
        int age;
        int interval;
        bool fresh;
    } cases[] = {
        {179, 60000, true},
        {180, 60000, false},
        {-179, 60000, true},   // ahead, after the clock was set back
        {-180, 60000, false},
        {29, 10000, true},
        {30, 10000, false},
        {0, 0, false},
        {3 * 7 * 24 * 3600 - 1, Manager::MaxIntervalMs, true},
        {3 * 7 * 24 * 3600, Manager::MaxIntervalMs, false},
    };
    for (const auto& c : cases) {
        DateTime last = now;
        last.addSeconds(-c.age);
        EXPECT_EQ(Manager::isFresh(last, now, c.interval), c.fresh) << c.age << " " << c.interval;
    }
    EXPECT_FALSE(Manager::isFresh(DateTime(), now, Manager::MaxIntervalMs));
}

TEST(ClockManager, PassAsksEverySourceAndEndsWithSyncFinished)
{
    Watched w;
    w.manager.sync();   // nothing registered: no pass at all
    EXPECT_EQ(w.passes.count(), 0u);
    auto a = w.add("a", 0);
    auto b = w.add("b", 1);
    w.manager.sync();
    EXPECT_EQ(w.passes.count(), 1u);
    EXPECT_EQ(a->syncs, 2);
    EXPECT_EQ(b->syncs, 2);
}

TEST(ClockManager, ReplacedSourceIsReleasedOffTheReportingThread)
{
    std::atomic<int> destroyed{0};
    Manager manager;
    std::vector<std::string> reasons;   // the recorder would keep the sources alive
    manager.sourceChanged.connect([&reasons](std::shared_ptr<Source>, std::shared_ptr<Source> to,
                                             const std::string& reason) {
        reasons.push_back(to->name() + " " + reason);
    });
    auto first = std::make_shared<FakeSource>("gps", 0, &destroyed);
    manager.addSource(first);
    first->report(DateTime::currentDateTime());
    std::weak_ptr<Source> firstGone = first;

    // A namesake replaces it; the old one still reports, for nobody.
    auto second = std::make_shared<FakeSource>("gps", 0);
    manager.addSource(second);
    EXPECT_EQ(manager.findSource("gps"), second);
    first->report(DateTime::currentDateTime());
    EXPECT_EQ(reasons, std::vector<std::string>{"gps NewSource"});
    first.reset();
    // Still current, so still alive.
    EXPECT_EQ(destroyed, 0);

    // The new one takes over on a thread of its own; the old one must not
    // die there, inside a report, but at the next pass.
    std::thread reporter([&second] { second->report(DateTime::currentDateTime()); });
    reporter.join();
    EXPECT_EQ(reasons, (std::vector<std::string>{"gps NewSource", "gps LostSource"}));
    EXPECT_EQ(manager.source(), second);
    EXPECT_EQ(destroyed, 0);
    manager.sync();
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(firstGone.expired());
}

TEST(ClockManager, SourceOutlivingTheManagerReportsToNobody)
{
    auto gps = std::make_shared<FakeSource>("gps", 0);
    {
        Manager manager;
        manager.start(10);
        manager.addSource(gps);
    }
    // The manager is gone; a report must not reach it.
    gps->report(DateTime::currentDateTime());
    EXPECT_TRUE(recordedClockSets().empty());
}

TEST(ClockManager, ReportsRaceWithReplacementsAndPasses)
{
    Manager manager;
    manager.start(10);
    const std::string names[] = {"gps", "ntp", "tb"};
    std::mutex mutex;
    std::shared_ptr<FakeSource> live[3];
    for (int i = 0; i < 3; ++i) {
        live[i] = std::make_shared<FakeSource>(names[i], i);
        manager.addSource(live[i]);
    }
    std::atomic<bool> done{false};
    std::atomic<int> reports{0};
    std::vector<std::thread> reporters;
    for (int i = 0; i < 3; ++i) {
        reporters.emplace_back([&, i] {
            while (!done) {
                std::shared_ptr<FakeSource> source;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    source = live[i];
                }
                source->report(DateTime::currentDateTime());
                ++reports;
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        const int i = round % 3;
        auto next = std::make_shared<FakeSource>(names[i], (round / 3) % 3);
        {
            std::lock_guard<std::mutex> lock(mutex);
            live[i] = next;
        }
        manager.addSource(next);
        if (round % 10 == 0)
            manager.sync();
        manager.synced();
        manager.source();
    }
    done = true;
    for (auto& t : reporters)
        t.join();
    EXPECT_GT(reports, 0);
    // A busy machine may have run the reporters only while their sources
    // were being replaced; the sources that stayed are heard.
    for (const auto& source : live)
        source->report(DateTime::currentDateTime());
    ASSERT_NE(manager.source(), nullptr);
    EXPECT_TRUE(recordedClockSets().empty());
}

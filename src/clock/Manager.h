#pragma once

#include "DateTime.h"
#include "Signal.h"
#include "Timer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn {
namespace Clock {

class Source;

// Keeps the system clock in step with the best of its sources. Each pass
// asks every source for the time; a report is arbitrated on the reporting
// source's thread: the first source, a better one, or any source once the
// current one has been silent for three intervals becomes current, and the
// current source's time sets the system clock (and the hardware clock) when
// it is more than two seconds off.
//
// The mutex guards the table and the current source and is never held while
// a signal is emitted or connected to, a source is asked or a source is
// released: reports are arbitrated on the MQTT library's receive thread,
// which holds the library's lock that every link shares. Sources leave the
// manager only on threads that are not reporting through it: a replaced
// source is parked and released once no arbitration is under way. The
// hardware clock is written after each setting of the system clock on a
// thread of its own: a reporting thread may be the MQTT library's, which
// every broker link shares.
//
// Must not be destroyed from a slot of its own signals.
class Manager
{
public:
    // The shortest and the longest pass interval. The upper bound keeps the
    // interval, and three of them, inside the timer's milliseconds.
    static constexpr int MinIntervalMs = 10000;
    static constexpr int MaxIntervalMs = 7 * 24 * 3600 * 1000;

    Manager();
    ~Manager();

    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Previous source (empty the first time), new source, reason.
    Signal<std::shared_ptr<Source>, std::shared_ptr<Source>, const std::string&> sourceChanged;
    // The local time the system clock was just set to.
    Signal<DateTime> timeChanged;
    // End of a sync pass.
    Signal<> syncFinished;

    // 0 changes nothing; any other value runs a pass now and then every
    // interval (seconds, at least 10, at most a week).
    void start(int seconds);
    // For a manager that has been replaced: ends its work at once and waits
    // for nothing but a report being arbitrated right now. The timer stops
    // (a pass under way ends on its own thread), no report reaches the
    // manager any more and every source closes its link. The manager then
    // sets no clock and emits nothing; what is left to wait for (the timer
    // thread's end, the links' close) is the destructor's.
    void stop();
    // Registers the source under its name, replacing a namesake, and asks it
    // for the time at once. An empty pointer is ignored.
    void addSource(std::shared_ptr<Source> source);

    std::shared_ptr<Source> findSource(const std::string& name) const;
    // Empty before the first report.
    std::shared_ptr<Source> source() const;
    // A current source exists and reported within three intervals.
    bool synced() const;
    std::string timezone() const;
    // The pass interval in milliseconds; 0 before the first start.
    int interval() const;

    // One pass; also the timer's slot.
    void sync();
    // The slot of every source's timeSynced.
    void onTimeSynced(const Source* source, DateTime time);
    void setSource(std::shared_ptr<Source> source, const std::string& reason);
    void setTime(const DateTime& time);

    // The interval that start(seconds) runs at, 0 for no change.
    static int intervalFor(int seconds);
    // Whether a report made at lastSync still counts at now: less than three
    // intervals ago (or ahead, after the clock was set back). With an
    // interval of 0 nothing is fresh.
    static bool isFresh(const DateTime& lastSync, const DateTime& now, int intervalMs);

private:
    // Entries to release once no arbitration holds copies taken from them.
    using Released = std::vector<std::shared_ptr<Source>>;

    bool isFreshLocked(const Source& source) const;
    // Under the mutex: takes the parked sources when nothing is arbitrating.
    Released takeReleasedLocked();
    void arbitrate(const Source* reporter, const DateTime& time);

    std::shared_ptr<Source> current;
    std::map<std::string, std::shared_ptr<Source>> sources;
    Timer timer;
    mutable std::mutex mutex;

    // Writes the hardware clock from the system clock; see writeHardwareClock.
    struct HwClockWriter;
    // Asks for a write of the hardware clock and returns at once.
    void writeHardwareClock();

    std::shared_ptr<HwClockWriter> m_hwClock;

    // Ids of the manager's slots in the registered sources' timeSynced.
    std::map<const Source*, int> m_slotIds;
    Released m_released;
    // Arbitrations under way; parked sources wait until none are.
    int m_arbitrating = 0;
    // stop() ran: no source is asked or added and no report is taken.
    bool m_stopped = false;
    // stop() ended the timer; the destructor waits for its thread.
    std::atomic<bool> m_timerStopped{false};
};

} // namespace Clock
} // namespace vorn

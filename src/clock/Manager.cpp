#include "clock/Manager.h"

#include "Clock.h"
#include "Log.h"
#include "Shell.h"
#include "Thread.h"
#include "clock/Source.h"

#include <cmath>
#include <exception>

namespace vorn {
namespace Clock {

namespace {

const char DateFormat[] = "%Y-%m-%dT%H:%M:%S";
// How long the destructor waits for a pass under way on the timer thread.
const int StopWaitMs = 10000;
// Writing the clock chip waits for its next second; more means it hangs.
const int HwClockLimitMs = 10000;

// The manager whose pass runs on this thread, so that a slot of
// syncFinished that drops the manager does not wait for itself.
thread_local const Manager* t_passOf = nullptr;

class PassScope
{
public:
    explicit PassScope(const Manager* manager) : m_previous(t_passOf) { t_passOf = manager; }
    ~PassScope() { t_passOf = m_previous; }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

private:
    const Manager* m_previous;
};

// A source's timeSynced may be emitting on this very thread (a report that
// leads to a source being dropped): the slot goes all the same, and only the
// call under way on this thread is not waited for.
void disconnectQuietly(Source& source, int slotId)
{
    try {
        source.timeSynced.disconnect(slotId);
    } catch (const std::exception& e) {
        Log::error("[Clock::Manager] ERROR: Could not detach source %s : %s", source.toString().c_str(),
                   e.what());
    }
}

} // namespace

// One write at a time, and at most one more asked for meanwhile: each write
// copies the system clock as it is when it runs, so a later request adds
// nothing to one still waiting. The thread is detached and holds this state
// by a shared pointer: a hung clock chip must not hold the thread that drops
// the manager either. A write asked for still runs after the manager is
// gone, as the clock was set; each ends within HwClockLimitMs.
struct Manager::HwClockWriter
{
    std::mutex mutex;
    bool pending = false;   // a write asked for and not yet started
    bool running = false;   // a thread takes the pending writes

    static void run(const std::shared_ptr<HwClockWriter>& writer)
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(writer->mutex);
                if (!writer->pending) {
                    writer->running = false;
                    return;
                }
                writer->pending = false;
            }
            try {
                std::string output;
                const int status = Shell::execute("hwclock -w -u", output, HwClockLimitMs);
                if (status != 0)
                    Log::error("[Clock::Manager] ERROR: Could not sync hardware clock : ret=%d %s", status,
                               Log::cut(output).c_str());
            } catch (const std::exception& e) {
                Log::error("[Clock::Manager] ERROR: Could not sync hardware clock : %s", e.what());
            } catch (...) {
                Log::error("[Clock::Manager] ERROR: Could not sync hardware clock");
            }
        }
    }
};

Manager::Manager()
    : timer(Timer::Periodic)
    , m_hwClock(std::make_shared<HwClockWriter>())
{
    timer.timeout.connect_member(this, &Manager::sync);
}

Manager::~Manager()
{
    // A pass under way when stop() ended the timer may still be running.
    const bool wasRunning = timer.running();
    if (wasRunning || m_timerStopped) {
        Signal<>* stopped = timer.stop();
        if (t_passOf != this && !stopped->semaphore.Wait(StopWaitMs))
            Log::error("[Clock::Manager] ERROR: Sync pass still running after %d ms", StopWaitMs);
    }
    if (wasRunning)
        Log::info("[Clock::Manager] Stopped monitoring");
    std::map<std::string, std::shared_ptr<Source>> table;
    std::map<const Source*, int> slotIds;
    std::shared_ptr<Source> last;
    Released released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        table.swap(sources);
        slotIds.swap(m_slotIds);
        last.swap(current);
        released.swap(m_released);
    }
    // Each detach waits for a report of that source that is being arbitrated,
    // so once all are detached no thread is inside this manager any more.
    for (auto& entry : table) {
        auto id = slotIds.find(entry.second.get());
        if (id != slotIds.end())
            disconnectQuietly(*entry.second, id->second);
    }
}

void Manager::stop()
{
    if (timer.running()) {
        timer.stop();
        m_timerStopped = true;
        Log::info("[Clock::Manager] Stopped monitoring");
    }
    std::vector<std::shared_ptr<Source>> table;
    std::map<const Source*, int> slotIds;
    {
        std::lock_guard<std::mutex> lock(mutex);
        m_stopped = true;
        for (const auto& entry : sources)
            table.push_back(entry.second);
        slotIds.swap(m_slotIds);
    }
    for (const auto& source : table) {
        auto id = slotIds.find(source.get());
        if (id != slotIds.end())
            disconnectQuietly(*source, id->second);
        try {
            source->stop();
        } catch (const std::exception& e) {
            Log::error("[Clock::Manager] ERROR: Could not stop source %s : %s", source->toString().c_str(), e.what());
        }
    }
    // The copies go here and the table keeps the sources: their destruction
    // waits, and is the destructor's.
}

int Manager::intervalFor(int seconds)
{
    // Seconds come from the configuration and from server attributes: in
    // 32 bits a large value would wrap.
    const int64_t ms = static_cast<int64_t>(seconds) * 1000;
    if (ms == 0)
        return 0;
    if (ms < MinIntervalMs)
        return MinIntervalMs;
    if (ms > MaxIntervalMs)
        return MaxIntervalMs;
    return static_cast<int>(ms);
}

bool Manager::isFresh(const DateTime& lastSync, const DateTime& now, int intervalMs)
{
    const double age = std::trunc(std::fabs(DateTime::diff(now, lastSync)));
    const int64_t limit = 3 * static_cast<int64_t>(intervalMs) / 1000;
    return age < static_cast<double>(limit);
}

void Manager::start(int seconds)
{
    const int ms = intervalFor(seconds);
    if (ms == 0)
        return;
    if (timer.running() && timer.interval() == ms)
        return;
    sync();
    timer.start(ms);
    Log::info("[Clock::Manager] Started monitoring : interval=%d sec(s)", ms / 1000);
}

void Manager::addSource(std::shared_ptr<Source> source)
{
    if (!source)
        return;
    Log::info("[Clock::Manager] Adding source : %s", source->toString().c_str());
    // The slot is connected, and the source asked, outside the mutex: a
    // report arbitrated on the source's thread (the MQTT library's, holding
    // the library's lock) takes the mutex, so whatever the mutex is held
    // across must never wait for that thread. A report that comes before the
    // source is in the table speaks for nobody, as for a replaced source.
    const int slot = source->timeSynced.connect_member(this, &Manager::onTimeSynced);
    std::shared_ptr<Source> replaced;
    int replacedSlot = 0;
    bool registered = false;
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = m_stopped;
        auto found = sources.find(source->name());
        if (!stopped && (found == sources.end() || found->second != source)) {
            if (found != sources.end()) {
                replaced = found->second;
                auto id = m_slotIds.find(replaced.get());
                if (id != m_slotIds.end()) {
                    replacedSlot = id->second;
                    m_slotIds.erase(id);
                }
                m_released.push_back(replaced);
            }
            m_slotIds[source.get()] = slot;
            sources[source->name()] = source;
            registered = true;
        }
    }
    if (!registered)
        disconnectQuietly(*source, slot);
    if (stopped) {
        Log::warning("[Clock::Manager] WARN: Source %s not added : the manager is stopped", source->toString().c_str());
        return;
    }
    try {
        source->sync();
    } catch (const std::exception& e) {
        Log::error("[Clock::Manager] ERROR: Source %s failed to sync : %s", source->toString().c_str(), e.what());
    }
    // Waits for a report of the old source that is being arbitrated, which
    // needs the mutex: hence outside it.
    if (replaced)
        disconnectQuietly(*replaced, replacedSlot);
    Released released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = takeReleasedLocked();
    }
    replaced.reset();
    released.clear();
}

std::shared_ptr<Source> Manager::findSource(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sources.find(name);
    return found == sources.end() ? std::shared_ptr<Source>() : found->second;
}

std::shared_ptr<Source> Manager::source() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

bool Manager::synced() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return current && isFreshLocked(*current);
}

std::string Manager::timezone() const
{
    return ::Clock::timezone();
}

int Manager::interval() const
{
    return timer.interval();
}

bool Manager::isFreshLocked(const Source& source) const
{
    return isFresh(source.lastSync(), DateTime::currentDateTime(), timer.interval());
}

Manager::Released Manager::takeReleasedLocked()
{
    Released out;
    if (m_arbitrating == 0)
        out.swap(m_released);
    return out;
}

void Manager::sync()
{
    PassScope scope(this);
    Released released;
    std::vector<std::shared_ptr<Source>> asked;
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = takeReleasedLocked();
        if (m_stopped || sources.empty())
            return;
        Log::info("[Clock::Manager] Syncing system clock with %d sources :", static_cast<int>(sources.size()));
        for (auto& entry : sources) {
            Source& source = *entry.second;
            const bool isCurrent = current && current->name() == source.name();
            Log::info("[Clock::Manager]   - [%d] %-3s (synced=%-3s, lastSync=%s) %s", source.priority(),
                      source.name().c_str(), isFreshLocked(source) ? "yes" : "no",
                      source.lastSync().toString(DateFormat).c_str(), isCurrent ? "[CURRENT]" : "");
            asked.push_back(entry.second);
        }
    }
    // Asked outside the mutex: a source calls into its link (the MQTT
    // library's lock), whose receive thread may be arbitrating a report
    // that waits for the mutex.
    for (const auto& source : asked) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (m_stopped)
                break;
        }
        try {
            source->sync();
        } catch (const std::exception& e) {
            Log::error("[Clock::Manager] ERROR: Source %s failed to sync : %s", source->toString().c_str(),
                       e.what());
        }
    }
    asked.clear();
    released.clear();
    syncFinished.emit();
}

void Manager::onTimeSynced(const Source* reporter, DateTime time)
{
    // Runs inside the source's emission, on the thread of its provider.
    try {
        arbitrate(reporter, time);
    } catch (const std::exception& e) {
        Log::error("[Clock::Manager] ERROR: Time report failed : %s", e.what());
    } catch (...) {
        Log::error("[Clock::Manager] ERROR: Time report failed");
    }
}

void Manager::arbitrate(const Source* reporter, const DateTime& time)
{
    Log::debug("[Clock::Manager] Time synced %s from : %s", time.toString(DateFormat).c_str(),
               reporter->toString().c_str());
    std::shared_ptr<Source> candidate;
    std::shared_ptr<Source> previous;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (m_stopped)
            return;
        auto found = sources.find(reporter->name());
        // A source that was replaced by a namesake speaks for nobody.
        if (found == sources.end() || found->second.get() != reporter)
            return;
        candidate = found->second;
        previous = current;
        ++m_arbitrating;
    }
    // The copies keep both sources alive to the end; they are dropped while
    // still counted, so the last reference never goes on this thread.
    struct Done
    {
        Manager& manager;
        std::shared_ptr<Source>& candidate;
        std::shared_ptr<Source>& previous;
        ~Done()
        {
            candidate.reset();
            previous.reset();
            std::lock_guard<std::mutex> lock(manager.mutex);
            --manager.m_arbitrating;
        }
    } done{*this, candidate, previous};

    bool fresh = false;
    if (previous) {
        std::lock_guard<std::mutex> lock(mutex);
        fresh = isFreshLocked(*previous);
    }
    if (!previous) {
        setSource(candidate, "NewSource");
    } else if (!fresh) {
        setSource(candidate, "LostSource");
    } else if (candidate->priority() < previous->priority()) {
        setSource(candidate, "BetterSource");
    } else if (candidate->name() != previous->name()) {
        return;
    }
    setTime(time);
}

void Manager::setSource(std::shared_ptr<Source> source, const std::string& reason)
{
    std::shared_ptr<Source> previous;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (source == current)
            return;
        previous = current;
        current = source;
        // The previous source may be one that a namesake replaced; its
        // last reference must not go on a reporting thread.
        if (previous)
            m_released.push_back(previous);
    }
    sourceChanged.emit(previous, source, reason);
}

void Manager::setTime(const DateTime& time)
{
    const DateTime now = DateTime::currentDateTime();
    // A time from outside may lie centuries away, beyond an int (never
    // beyond 64 bits: a calendar year is an int).
    const long long delta = static_cast<long long>(DateTime::diff(time, now));
    if (delta >= -2 && delta <= 2) {
        Log::info("[Clock::Manager] System clock is synced (delta=%lld sec)", delta);
        return;
    }
    Log::info("[Clock::Manager] Setting system time (curr=%s, diff=%lld) : %s", now.toString(DateFormat).c_str(),
              delta, time.toString(DateFormat).c_str());
    if (!::Clock::setTime(time.toCTime()))
        return;
    // Not on the thread of the source that gave the time: a clock chip that
    // never answers must not hold it, nor a rebuild that waits for it.
    writeHardwareClock();
    timeChanged.emit(time);
}

void Manager::writeHardwareClock()
{
    const std::shared_ptr<HwClockWriter> writer = m_hwClock;
    std::lock_guard<std::mutex> lock(writer->mutex);
    writer->pending = true;
    if (writer->running)
        return;
    try {
        Thread::startDetached([writer] { HwClockWriter::run(writer); });
        writer->running = true;
    } catch (const std::exception& e) {
        writer->pending = false;
        Log::error("[Clock::Manager] ERROR: Could not sync hardware clock : %s", e.what());
    }
}

} // namespace Clock
} // namespace vorn

#pragma once

#include "DateTime.h"
#include "Signal.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vorn {
namespace Clock {

// A provider of the current time. `sync` only starts a request; the answer
// comes later, on whatever thread the provider uses, through `setTime`,
// which stamps the source and reports the time through `timeSynced`.
class Source
{
public:
    Source(const std::string& name, int priority);
    virtual ~Source();

    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // The reporting source and the reported local time.
    Signal<const Source*, DateTime> timeSynced;

    std::string name() const;
    // The lower number wins.
    int priority() const;
    // When the source last reported a valid time; the invalid time before.
    DateTime lastSync() const;
    // "name(priority)".
    std::string toString() const;

    // Reports a local time; the invalid time (a default DateTime) is ignored.
    void setTime(const DateTime& time);

    // Asks the provider for the time and returns at once.
    virtual void sync() = 0;
    // Ends the source's own work at once, without waiting for anything: a
    // source whose manager was replaced must not act until it is destroyed.
    // Only the destructor may wait (for a link's close to complete).
    virtual void stop() {}

    // The window of times from outside that can be true, in seconds since
    // 1970-01-01 00:00:00 UTC: from 2026-01-01 00:00:00 up to, but not
    // including, 2100-01-01 00:00:00 UTC. A GPS receiver without a fix, a unit
    // slip (milliseconds) or a hostile server must not move the clock decades
    // away. The floor is a date this software cannot have run before, not a
    // moving bound; the end is left out because exactly 2100-01-01 is the
    // round value a broken receiver sends.
    static constexpr long long EarliestTime = 1767225600;
    static constexpr long long LatestTime = 4102444800;

    // The local time that seconds since 1970-01-01 00:00:00 UTC denote, or
    // the invalid time when they lie outside the window above: a number
    // from outside must never become a date that then sets the clock.
    static DateTime fromUnixSeconds(long long seconds);

protected:
    // For a source that learns of a report later than it happened (and for
    // tests that age a source without waiting).
    void setLastSync(const DateTime& time);

    // A slot for another component's signal that reaches this source only
    // while it lives. A source may be released on the very thread that is
    // emitting that signal (its report made the manager drop it); the signal
    // then cannot detach the slot, which finds the source gone instead.
    template <class Derived, class... Args>
    std::function<void(Args...)> guarded(void (Derived::*method)(Args...))
    {
        std::shared_ptr<std::atomic<Source*>> self = m_self;
        return [self, method](Args... args) {
            if (Source* source = self->load())
                (static_cast<Derived*>(source)->*method)(args...);
        };
    }
    // First thing in a derived destructor: no guarded slot reaches it after.
    void unguard() { m_self->store(nullptr); }

private:
    const std::string m_name;
    const int m_priority;
    // The report time is written on the reporting thread and read by the
    // manager's passes and by synced() on others.
    mutable std::mutex m_mutex;
    DateTime m_lastSync;
    std::shared_ptr<std::atomic<Source*>> m_self;
};

} // namespace Clock
} // namespace vorn

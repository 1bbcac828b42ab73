#include "clock/Source.h"

namespace vorn {
namespace Clock {

Source::Source(const std::string& name, int priority)
    : m_name(name)
    , m_priority(priority)
    , m_self(std::make_shared<std::atomic<Source*>>(this))
{
}

Source::~Source() = default;

std::string Source::name() const
{
    return m_name;
}

int Source::priority() const
{
    return m_priority;
}

DateTime Source::lastSync() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastSync;
}

std::string Source::toString() const
{
    return m_name + "(" + std::to_string(m_priority) + ")";
}

void Source::setTime(const DateTime& time)
{
    if (time == DateTime())
        return;
    setLastSync(DateTime::currentDateTime());
    timeSynced.emit(this, time);
}

void Source::setLastSync(const DateTime& time)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastSync = time;
}

DateTime Source::fromUnixSeconds(long long seconds)
{
    if (seconds < EarliestTime || seconds >= LatestTime)
        return DateTime();
    return DateTime::fromUnixTime(static_cast<long>(seconds)).toLocal(std::string());
}

} // namespace Clock
} // namespace vorn

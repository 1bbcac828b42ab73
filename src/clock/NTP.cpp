#include "clock/NTP.h"

#include "Log.h"
#include "inspector/Manager.h"

#include <exception>

namespace vorn {
namespace Clock {

NTP::NTP(int priority, std::shared_ptr<Inspector::Manager> manager)
    : Source("ntp", priority)
    , inspector(std::move(manager))
{
    if (inspector)
        slotId = inspector->ntpStatusChanged.connect(guarded(&NTP::onStatusChanged));
}

NTP::~NTP()
{
    unguard();
    if (!inspector || slotId == 0)
        return;
    try {
        // Waits for a status that is being reported right now.
        inspector->ntpStatusChanged.disconnect(slotId);
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::NTP] ERROR: Could not detach from the inspector : %s", e.what());
    }
}

void NTP::sync()
{
    if (!inspector || !inspector->isRunning())
        return;
    try {
        // The clock manager asks at every pass, and behind a long upload the
        // requests would fill the inspector's queue and crowd out everyone
        // else's: one waiting request answers them all.
        const Inspector::NtpSync sync(std::string(), std::make_shared<char>());
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            if (!request.expired())
                return;
            request = sync.ticket;
        }
        // Handed on outside the lock; a request that could not be handed
        // on takes its ticket with it, and the next pass asks again.
        inspector->sendMsg(sync);
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::NTP] ERROR: Sync request failed : %s", e.what());
    }
}

void NTP::onStatusChanged(const Inspector::NtpStatus& status)
{
    if (!status.synced)
        return;
    try {
        // timesyncd keeps the system clock right: the report marks the source
        // alive, and the manager finds it about 0 seconds off.
        setTime(DateTime::currentDateTime());
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::NTP] ERROR: Time report failed : %s", e.what());
    } catch (...) {
        Log::error("[Clock::Source::NTP] ERROR: Time report failed");
    }
}

} // namespace Clock
} // namespace vorn

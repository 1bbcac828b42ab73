#include "clock/TB.h"

#include "Log.h"
#include "thingsboard/Client.h"

#include <exception>

namespace vorn {
namespace Clock {

TB::TB(int priority, std::shared_ptr<Thingsboard::Client> link)
    : Source("tb", priority)
    , client(link)
{
    if (link)
        slotId = link->timeReceived.connect(guarded(&TB::onTimeReceived));
}

TB::~TB()
{
    unguard();
    std::shared_ptr<Thingsboard::Client> link = client.lock();
    if (!link || slotId == 0)
        return;
    try {
        // Waits for an answer that is being reported right now.
        link->timeReceived.disconnect(slotId);
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::TB] ERROR: Could not detach from the server link : %s", e.what());
    }
}

void TB::sync()
{
    std::shared_ptr<Thingsboard::Client> link = client.lock();
    if (!link)
        return;
    try {
        link->getTime();
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::TB] ERROR: Time request failed : %s", e.what());
    }
}

void TB::onTimeReceived(long seconds)
{
    try {
        setTime(Source::fromUnixSeconds(seconds));
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::TB] ERROR: Time answer failed : %s", e.what());
    } catch (...) {
        Log::error("[Clock::Source::TB] ERROR: Time answer failed");
    }
}

} // namespace Clock
} // namespace vorn

#pragma once

#include "clock/Source.h"

#include <atomic>
#include <memory>

namespace Thingsboard {
class Client;
}

namespace vorn {
namespace Clock {

// The ThingsBoard server's time, asked through the server link's "getTime"
// RPC. The source only watches the link: it holds a weak reference and goes
// quiet once the link is gone.
class TB : public Source
{
public:
    TB(int priority, std::shared_ptr<Thingsboard::Client> client);
    ~TB() override;

    void sync() override;
    void onTimeReceived(long seconds);

private:
    // What the slot in the client's timeReceived reaches. A source may be
    // dropped while that very signal is emitting on this thread (a report
    // through the same link); the signal then cannot detach the slot, which
    // finds the source gone instead.
    struct Target
    {
        std::atomic<TB*> source;
    };

    std::weak_ptr<Thingsboard::Client> client;
    int slotId = 0;
    std::shared_ptr<Target> m_target;
};

} // namespace Clock
} // namespace vorn

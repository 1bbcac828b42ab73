#pragma once

#include "clock/Source.h"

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
    std::weak_ptr<Thingsboard::Client> client;
    int slotId = 0;
};

} // namespace Clock
} // namespace vorn

#pragma once

#include "clock/Source.h"

#include <memory>
#include <mutex>

namespace Inspector {
class Manager;
struct NtpStatus;
} // namespace Inspector

namespace vorn {
namespace Clock {

// Network time as systemd-timesyncd keeps it, seen through the inspector:
// while the inspector reports the clock as synchronised, the source vouches
// for the system clock's present time. A sync asks the inspector to make
// sure network time is on; its refreshed status brings the answer.
class NTP : public Source
{
public:
    NTP(int priority, std::shared_ptr<Inspector::Manager> inspector);
    ~NTP() override;

    void sync() override;
    void onStatusChanged(const Inspector::NtpStatus& status);

private:
    std::shared_ptr<Inspector::Manager> inspector;
    int slotId = 0;
    // The ticket of the last request posted; expired once the inspector has
    // handled or dropped it.
    std::mutex requestMutex;
    std::weak_ptr<const void> request;
};

} // namespace Clock
} // namespace vorn

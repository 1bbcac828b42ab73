#pragma once

#include <ctime>
#include <vector>

namespace testsupport {

// Installs the seams that keep tests off the host, such as a clock setter
// that records instead of setting the system clock.
void installTestHooks();

// Times handed to the clock setter since the current test started.
std::vector<struct timespec> recordedClockSets();

} // namespace testsupport

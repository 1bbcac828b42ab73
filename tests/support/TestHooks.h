#pragma once

#include <ctime>
#include <vector>

namespace testsupport {

// Installs the seams that keep tests off the host, such as a clock setter
// that records instead of setting the system clock.
void installTestHooks();

// Times handed to the clock setter since the current test started.
std::vector<struct timespec> recordedClockSets();

// Lets the next `count` detached threads (Thread::startDetached) start and
// makes every later one fail with std::system_error(EAGAIN), as when the
// process has reached its limit of threads. A negative count lets every
// thread start again, as before every test.
void limitThreadStarts(int count);
// Thread starts refused since the last limitThreadStarts.
int refusedThreadStarts();

} // namespace testsupport

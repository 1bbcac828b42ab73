#pragma once

#include <semaphore.h>
#include <string>

// Counting, process-private semaphore. Wait takes milliseconds: below 0 waits
// for ever, 0 only tries, above 0 waits at most that long. Timed waits run on
// the monotonic clock, so setting the system time never stretches them.
//
// The maximum only caps the initial count; Post never enforces it, and the
// signals rely on posts piling up when nobody waits.
class Semaphore
{
public:
    explicit Semaphore(const std::string& name = std::string(), unsigned initialCount = 0,
                       unsigned maxCount = 1);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds n counts (0 counts as 1). False when the semaphore could not be
    // created or a post failed.
    bool Post(unsigned n = 1);
    // Takes one count; true when one was taken within the time limit.
    bool Wait(int milliseconds);
    unsigned GetMaxCount() const;

private:
    std::string m_name;
    sem_t* m_semaphore;
    unsigned m_maxCount;
};

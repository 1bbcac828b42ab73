#include "Semaphore.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#if defined(__SANITIZE_THREAD__)
#define KELMON_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELMON_TSAN 1
#endif
#endif
#if defined(KELMON_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

Semaphore::Semaphore(const std::string& name, unsigned initialCount, unsigned maxCount)
    : m_name(name), m_semaphore(new sem_t), m_maxCount(maxCount)
{
    if (::sem_init(m_semaphore, 0, std::min(initialCount, maxCount)) != 0) {
        delete m_semaphore;
        m_semaphore = nullptr;
    }
}

Semaphore::~Semaphore()
{
    if (m_semaphore != nullptr) {
        ::sem_destroy(m_semaphore);
        delete m_semaphore;
    }
}

bool Semaphore::Post(unsigned n)
{
    if (m_semaphore == nullptr)
        return false;
    if (n == 0)
        n = 1;
    for (unsigned i = 0; i < n; ++i) {
        if (::sem_post(m_semaphore) != 0)
            return false;
    }
    return true;
}

bool Semaphore::Wait(int milliseconds)
{
    if (m_semaphore == nullptr)
        return false;
    if (milliseconds < 0)
        return ::sem_wait(m_semaphore) == 0;
    if (milliseconds == 0)
        return ::sem_trywait(m_semaphore) == 0;

    // The agent sets the system clock itself; a deadline on the real-time
    // clock would stretch this wait by however far the clock was set back.
    struct timespec deadline;
    if (::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        return false;
    const int64_t nanoseconds = int64_t(deadline.tv_nsec) + int64_t(milliseconds) * 1000000;
    deadline.tv_sec += time_t(nanoseconds / 1000000000);
    deadline.tv_nsec = long(nanoseconds % 1000000000);

    int result;
    do {
        result = ::sem_clockwait(m_semaphore, CLOCK_MONOTONIC, &deadline);
    } while (result != 0 && errno == EINTR);
#if defined(KELMON_TSAN)
    // ThreadSanitizer does not know sem_clockwait; without this it misses
    // the hand-over from the poster and reports races that are not there.
    if (result == 0)
        __tsan_acquire(m_semaphore);
#endif
    return result == 0;
}

unsigned Semaphore::GetMaxCount() const
{
    return m_maxCount;
}

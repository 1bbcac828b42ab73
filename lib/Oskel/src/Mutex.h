#pragma once

#include <pthread.h>

// A plain POSIX mutex: not recursive, no error checking.
class Mutex
{
public:
    Mutex();
    ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool lock();
    bool unlock();

private:
    pthread_mutex_t m_mutex;
};

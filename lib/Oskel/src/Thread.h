#pragma once

#include "Semaphore.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>

// A POSIX thread running a start routine, or the virtual task when the
// routine is null. The owner joins it; a Thread destroyed while joinable
// detaches its thread instead of waiting for it.
class Thread
{
public:
    typedef void (*StartRoutine)(void*);

    explicit Thread(StartRoutine routine = nullptr, void* argument = nullptr);
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread. False while the routine still runs or when the
    // thread cannot be created. The argument is only taken when none was
    // given at construction.
    bool run(void* argument = nullptr);
    // Waits for the thread's end. False on the thread itself, when there is
    // nothing to join, or when the join fails.
    bool join();
    // Posts the stop semaphore once; the routine decides whether to look.
    bool terminate();

    bool isRunning() const;
    bool isJoinable() const;

    // Raised by terminate; a task that wants to end on request waits on it.
    Semaphore& stopSemaphore() { return m_stopSemaphore; }

    // Runs body on a new detached thread; throws std::system_error when no
    // thread can be created (EAGAIN once the process hits its limits).
    // Detached threads start here so that tests can make that happen.
    using DetachedStarter = void (*)(std::function<void()> body);
    static void startDetached(std::function<void()> body);
    // Replaces how startDetached creates the thread (null: std::thread) and
    // returns the starter that was in use.
    static DetachedStarter setDetachedStarter(DetachedStarter starter);

protected:
    virtual void task(void* argument);

private:
    struct Launch;
    static void* threadFunction(void* launch);

    StartRoutine m_routine;
    void* m_argument;
    // Shared with the thread so that a Thread destroyed (and detached) while
    // its routine runs is never written to by that thread afterwards.
    std::shared_ptr<std::atomic<int>> m_running;
    std::atomic<bool> m_joinable;
    pthread_t m_handle;
    Semaphore m_stopSemaphore;
    // Serialises run, join and the destructor's detach around the handle.
    mutable std::mutex m_lock;
};

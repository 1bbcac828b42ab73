#pragma once

#include "Log.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

class Thread;

namespace Oskel {

// A named unit of work with a life cycle. onStart, task and onStop run either
// on the caller of run(true) or on a thread of the service's own (run(false)).
class Service
{
public:
    enum State : int
    {
        Idle = 0,
        Running = 1,
        Stopping = 2,
        Stopped = 3
    };

    explicit Service(const std::string& name);
    virtual ~Service();

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Ignored while the service runs or stops. With block the steps run on the
    // caller and run returns when they are done, rethrowing (after onStop) an
    // exception that left onStart or task; otherwise they run on a new thread,
    // which logs such an exception, and run returns at once.
    void run(bool block);
    // Asks the service to end; never waits. A task that loops while
    // isRunning() ends after its current step.
    virtual void stop();
    // Joins the service thread of a running or stopping service. Blocks until
    // the task ends, so somebody must have asked it to stop.
    void waitStop();

    bool isRunning() const;
    State state() const;
    const std::string& name() const { return m_name; }

    // "[name] " in front of the format; the name is part of the format and
    // therefore holds no "%".
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

protected:
    virtual void onStart();
    virtual void onStop();
    virtual void task();

    static void threadTask(void* service);

    // Runs one step of the service; an exception it lets escape is logged as
    // "ERROR: Exception in <what> : ..." and goes no further, so no exception
    // ends a service thread or loop.
    template <class F>
    void guarded(const char* what, F&& step)
    {
        try {
            step();
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Exception in %s : %s", what, e.what());
        } catch (...) {
            log(Log::Error, "ERROR: Exception in %s : unknown exception", what);
        }
    }

private:
    // onStart, task and onStop in this order; no exception leaves them. The
    // exception that ended onStart or task, if any.
    std::exception_ptr runSteps();

    std::string m_name;
    Thread* m_thread;
    // Read by the loop while other threads stop the service.
    std::atomic<State> m_state;
    // Guards m_thread against a stop that races a waitStop.
    mutable std::mutex m_threadMutex;
    // One waitStop at a time joins and deletes the thread.
    std::mutex m_joinMutex;
};

} // namespace Oskel

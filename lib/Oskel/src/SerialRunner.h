#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// Runs jobs one at a time, in the order they were handed in, without a lock
// held while a job runs: a job may call into the MQTT library, emit, wait for
// a link. Whichever thread holds the turn runs every job handed in until
// none is left; any other caller leaves its job to that thread and returns
// at once. A job's exceptions stay in it.
class SerialRunner
{
public:
    using Job = std::function<void()>;

    SerialRunner() = default;
    // Waits for the job under way, as close() does.
    ~SerialRunner();
    SerialRunner(const SerialRunner&) = delete;
    SerialRunner& operator=(const SerialRunner&) = delete;

    // Runs the job on this thread when nobody holds the turn (true), else
    // leaves it to the thread that does (false).
    bool run(Job job);
    // Never runs the job on this thread: without a holder of the turn, a
    // thread is started for it (a thread that must not wait, such as a
    // message loop's, hands work on this way). When no thread can be
    // started, the job runs here after all.
    void post(Job job);
    // Drops what is not started, refuses what comes later and waits for the
    // job under way, unless that job is this thread's own.
    void close();

private:
    // Takes the turn when it is free; false when a job was dropped instead.
    bool enqueue(Job job, bool& takeTurn);
    // Runs the queued jobs on this thread, which holds the turn.
    void drain();

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    bool m_running = false;
    bool m_closed = false;
};

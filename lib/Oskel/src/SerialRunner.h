#pragma once

#include <deque>
#include <functional>
#include <mutex>

// Runs jobs one at a time, in the order they were handed in, without a lock
// held while a job runs: a job may call into the MQTT library, emit, wait for
// a link. The thread that finds no job running runs its own and then every
// job handed in meanwhile; any other caller leaves its job to that thread and
// returns at once. A job's exceptions stay in it.
class SerialRunner
{
public:
    using Job = std::function<void()>;

    SerialRunner() = default;
    SerialRunner(const SerialRunner&) = delete;
    SerialRunner& operator=(const SerialRunner&) = delete;

    // True when the job ran on this thread; false when it was left to the
    // thread running jobs, which runs it before it returns.
    bool run(Job job);

private:
    std::mutex m_mutex;
    std::deque<Job> m_jobs;
    bool m_running = false;
};

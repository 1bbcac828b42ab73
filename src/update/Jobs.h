#pragma once

#include "Logger.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Update {

// The thread that update work runs on: checks and the waits they make,
// installations and the reboot that follows one. Jobs run one at a time in
// the order they were posted, so that a step that decides on a reboot still
// stops the steps behind it. Whoever posts goes on at once: the manager's
// thread must keep answering while a check waits minutes for a server.
class Jobs : public Oskel::Core::Logger
{
public:
    using Job = std::function<void()>;

    Jobs(const std::string& name, size_t capacity);
    // Stops and joins the thread.
    ~Jobs() override;

    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    void start();
    // Drops the jobs not yet started, runs cancel (which is to cut short the
    // waits of the running job) and joins the thread. Not from a job.
    void stop(const std::function<void()>& cancel = nullptr);

    // Queues the job; false, with why in refusal, when the queue is full or
    // the thread does not run: the job will then never run.
    bool post(Job job, std::string& refusal);
    // Waits up to milliseconds unless stop() is asked meanwhile; false when
    // it was. For the waits that jobs make themselves.
    bool pause(int milliseconds);

    size_t capacity() const { return m_capacity; }

private:
    void task();

    const size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace Update

#include "SerialRunner.h"

#include "Log.h"
#include "Thread.h"

#include <exception>
#include <thread>

namespace {

// The runner whose jobs this thread runs now, so that close() from one of
// them does not wait for itself.
thread_local const SerialRunner* t_runnerOf = nullptr;

} // namespace

SerialRunner::~SerialRunner()
{
    close();
}

bool SerialRunner::enqueue(Job job, bool& takeTurn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return false;
    m_jobs.push_back(std::move(job));
    takeTurn = !m_running;
    if (takeTurn)
        m_running = true;
    return true;
}

bool SerialRunner::run(Job job)
{
    bool takeTurn = false;
    if (!enqueue(std::move(job), takeTurn) || !takeTurn)
        return false;
    drain();
    return true;
}

void SerialRunner::post(Job job)
{
    bool takeTurn = false;
    if (!enqueue(std::move(job), takeTurn) || !takeTurn)
        return;
    try {
        // close() waits for this thread's jobs, so `this` outlives it.
        Thread::startDetached([this] { drain(); });
    } catch (const std::exception& e) {
        Log::error("[SerialRunner] ERROR: Could not start a thread, the job runs here : %s", e.what());
        drain();
    }
}

void SerialRunner::drain()
{
    const SerialRunner* previous = t_runnerOf;
    t_runnerOf = this;
    for (;;) {
        Job next;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_jobs.empty()) {
                m_running = false;
                t_runnerOf = previous;
                m_idle.notify_all();
                return;
            }
            next = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        try {
            next();
        } catch (const std::exception& e) {
            Log::error("[SerialRunner] ERROR: Job failed : %s", e.what());
        } catch (...) {
            Log::error("[SerialRunner] ERROR: Job failed");
        }
    }
}

void SerialRunner::close()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    m_jobs.clear();
    if (t_runnerOf == this)
        return;
    m_idle.wait(lock, [this] { return !m_running; });
}

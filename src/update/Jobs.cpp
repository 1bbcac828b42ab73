#include "update/Jobs.h"

#include "String.h"

#include <chrono>
#include <exception>
#include <system_error>

namespace Update {

Jobs::Jobs(const std::string& name, size_t capacity) : Oskel::Core::Logger(name), m_capacity(capacity) {}

Jobs::~Jobs()
{
    stop();
}

void Jobs::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running || m_thread.joinable())
        return;
    try {
        m_thread = std::thread([this] { task(); });
        m_running = true;
        m_stopping = false;
    } catch (const std::system_error& e) {
        log(Log::Error, "ERROR: Could not start the update thread : %s", e.what());
    }
}

void Jobs::stop(const std::function<void()>& cancel)
{
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_running = false;
        dropped.swap(m_jobs);
    }
    m_wake.notify_all();
    if (!dropped.empty())
        log(Log::Warning, "WARN: Stopping with %d update job(s) not started", static_cast<int>(dropped.size()));
    // Destroyed outside the lock: a job's captures may take locks of their own.
    dropped.clear();
    if (cancel) {
        try {
            cancel();
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Could not cancel the running update job : %s", e.what());
        }
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool Jobs::post(Job job, std::string& refusal)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) {
            refusal = "Update thread is not running: request refused";
            return false;
        }
        if (m_jobs.size() >= m_capacity) {
            refusal = String::format("Update queue is full (%d jobs waiting): request refused",
                                     static_cast<int>(m_jobs.size()));
            return false;
        }
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
    return true;
}

bool Jobs::pause(int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stopping; });
}

void Jobs::task()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_stopping)
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Update job failed : %s", e.what());
        } catch (...) {
            log(Log::Error, "ERROR: Update job failed");
        }
        // Whatever the job held goes here, before the next one starts.
        job = nullptr;
        lock.lock();
    }
}

} // namespace Update

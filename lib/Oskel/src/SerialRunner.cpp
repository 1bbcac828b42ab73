#include "SerialRunner.h"

#include "Log.h"

#include <exception>

bool SerialRunner::run(Job job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_running)
            return false;
        m_running = true;
    }
    for (;;) {
        Job next;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_jobs.empty()) {
                m_running = false;
                return true;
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

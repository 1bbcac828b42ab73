#include "Thread.h"

#include "Log.h"

#include <cxxabi.h>
#include <exception>
#include <thread>

namespace {

void startStdThread(std::function<void()> body)
{
    std::thread(std::move(body)).detach();
}

std::atomic<Thread::DetachedStarter> g_detachedStarter{&startStdThread};

} // namespace

// What the new thread needs; it owns this and never looks at the Thread
// after the routine returned, so a detached Thread may be gone by then.
struct Thread::Launch
{
    Thread* thread;
    StartRoutine routine;
    void* argument;
    std::shared_ptr<std::atomic<int>> running;
};

Thread::Thread(StartRoutine routine, void* argument)
    : m_routine(routine),
      m_argument(argument),
      m_running(std::make_shared<std::atomic<int>>(0)),
      m_joinable(false),
      m_handle(),
      m_stopSemaphore(std::string(), 0, 1)
{
}

Thread::~Thread()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_joinable && ::pthread_detach(m_handle) == 0)
        m_joinable = false;
}

bool Thread::run(void* argument)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_running->load() != 0)
        return false;
    if (m_joinable) {
        // The last routine has ended but nobody joined its thread: reap it
        // before the handle is reused, or it would never be released.
        ::pthread_join(m_handle, nullptr);
        m_joinable = false;
    }
    if (m_argument == nullptr)
        m_argument = argument;

    Launch* launch = new Launch{this, m_routine, m_argument, m_running};
    // Marked before the thread exists, so that a second run cannot slip in
    // before the new thread has begun, and a join right after run waits.
    m_running->store(1);
    if (::pthread_create(&m_handle, nullptr, &Thread::threadFunction, launch) != 0) {
        m_running->store(0);
        delete launch;
        return false;
    }
    m_joinable = true;
    return true;
}

void* Thread::threadFunction(void* argument)
{
    Launch* launch = static_cast<Launch*>(argument);
    std::shared_ptr<std::atomic<int>> running = launch->running;
    try {
        if (launch->routine != nullptr)
            launch->routine(launch->argument);
        else
            launch->thread->task(launch->argument);
    } catch (abi::__forced_unwind&) {
        delete launch;
        running->store(0);
        throw;
    } catch (const std::exception& e) {
        Log::error("[Thread] ERROR: Uncaught exception in thread : %s", e.what());
    } catch (...) {
        Log::error("[Thread] ERROR: Uncaught exception in thread");
    }
    delete launch;
    running->store(0);
    return nullptr;
}

void Thread::task(void*)
{
}

bool Thread::join()
{
    pthread_t handle;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_joinable || ::pthread_equal(::pthread_self(), m_handle))
            return false;
        handle = m_handle;
        m_joinable = false;
    }
    if (::pthread_join(handle, nullptr) != 0) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_joinable = true;
        return false;
    }
    return true;
}

bool Thread::terminate()
{
    return m_stopSemaphore.Post(1);
}

bool Thread::isRunning() const
{
    return m_running->load() != 0;
}

bool Thread::isJoinable() const
{
    return m_joinable.load();
}

void Thread::startDetached(std::function<void()> body)
{
    g_detachedStarter.load()(std::move(body));
}

Thread::DetachedStarter Thread::setDetachedStarter(DetachedStarter starter)
{
    return g_detachedStarter.exchange(starter ? starter : &startStdThread);
}

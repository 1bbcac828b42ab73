#include "Service.h"

#include "Thread.h"

#include <cstdarg>

namespace Oskel {

Service::Service(const std::string& name)
    : m_name(name)
    , m_thread(nullptr)
    , m_state(Idle)
{
    log(Log::Info, "Initializing service...");
}

Service::~Service()
{
    // A service thread that is still looping would otherwise keep the
    // destructor waiting for ever.
    Service::stop();
    waitStop();
    log(Log::Info, "Service terminated. Bye!");
}

void Service::run(bool block)
{
    // The state and the thread change together, so a stop from another thread
    // never sees a running service without the thread that runs it.
    std::unique_lock<std::mutex> lock(m_threadMutex);
    State state = m_state.load();
    if (state == Running || state == Stopping)
        return;
    m_state = Running;

    if (block) {
        lock.unlock();
        log(Log::Info, "Running service...");
        const std::exception_ptr failure = runSteps();
        m_state = Stopped;
        // The caller owns this thread and decides what a failed start means
        // (the program ends with an error); swallowed here, it would look
        // like an orderly end.
        if (failure)
            std::rethrow_exception(failure);
        return;
    }

    log(Log::Info, "Running service in new thread...");
    m_thread = new Thread(&Service::threadTask, this);
    if (!m_thread->run()) {
        // Left as it was, the service would pretend to run while nothing
        // handles its work.
        delete m_thread;
        m_thread = nullptr;
        m_state = Stopped;
        log(Log::Error, "ERROR: Could not start the service thread");
    }
}

void Service::stop()
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_state.load() != Running)
        return;
    log(Log::Info, "Stopping service...");
    if (m_thread == nullptr) {
        m_state = Stopped;
        log(Log::Info, "Service stopped");
        return;
    }
    m_thread->terminate();
    m_state = Stopping;
}

void Service::waitStop()
{
    std::lock_guard<std::mutex> joining(m_joinMutex);
    Thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        State state = m_state.load();
        if (state != Running && state != Stopping)
            return;
        thread = m_thread;
    }
    // Joined without the lock, so that stop() from another thread, or from the
    // task itself, does not wait for the end it is asking for.
    if (thread != nullptr)
        thread->join();
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        m_thread = nullptr;
        m_state = Stopped;
    }
    delete thread;
    log(Log::Info, "Service stopped");
}

bool Service::isRunning() const
{
    return m_state.load() == Running;
}

Service::State Service::state() const
{
    return m_state.load();
}

void Service::log(Log::Level level, const char* format, ...) const
{
    std::string prefixed = "[" + m_name + "] " + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

void Service::onStart()
{
}

void Service::onStop()
{
}

void Service::task()
{
}

void Service::threadTask(void* service)
{
    Service* self = static_cast<Service*>(service);
    self->log(Log::Info, "Thread started");
    // Nobody waits on this thread for the failure: it is logged and ends here.
    if (const std::exception_ptr failure = self->runSteps())
        self->guarded("task", [&failure] { std::rethrow_exception(failure); });
}

std::exception_ptr Service::runSteps()
{
    std::exception_ptr failure;
    try {
        onStart();
        task();
    } catch (...) {
        failure = std::current_exception();
    }
    // onStop runs even after a failure so that what onStart set up is undone.
    guarded("stop step", [this] { onStop(); });
    return failure;
}

} // namespace Oskel

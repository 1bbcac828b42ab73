#include "Timer.h"

#include "Log.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

typedef std::chrono::steady_clock MonotonicClock;

// How long a destructor waits for a timer thread that is busy in a slot.
// Past it the owner goes on: a hang here would stall whoever destroys.
const std::chrono::milliseconds DestroyWait(10000);

// The timer state whose thread the current thread is, if any; a Timer
// destroyed from its own slot must not wait for itself.
thread_local const void* t_currentTimer = nullptr;
// Set while that thread runs the slots of `stopped`.
thread_local bool t_emittingStopped = false;

// No exception leaves a timer thread: the timer logs it and goes on.
void emitGuarded(Signal<>& signal, const char* which)
{
    try {
        signal.emit();
    } catch (const std::exception& e) {
        Log::error("[Timer] ERROR: Exception in %s slot : %s", which, e.what());
    } catch (...) {
        Log::error("[Timer] ERROR: Unknown exception in %s slot", which);
    }
}

} // namespace

struct Timer::State
{
    explicit State(Type timerType) : type(timerType) {}

    const Type type;
    Signal<> timeout;
    Signal<> stopped;

    std::mutex mutex;
    // Wakes the timer thread (start, stop) and the destructor (thread ended).
    std::condition_variable wake;
    int interval = 0;
    int remaining = 0;
    bool running = false;
    // A thread is inside the loop. A start that finds the timer stopped but
    // the old thread not yet out of its wait lets that thread carry on, so
    // there is never a second loop.
    bool loopActive = false;
    // Timer threads not yet finished, the one still emitting `stopped`
    // after its loop ended included.
    int threads = 0;
    MonotonicClock::time_point countdownStart;
};

Timer::Timer(Type type)
    : m_state(std::make_shared<State>(type)), timeout(m_state->timeout), stopped(m_state->stopped)
{
}

Timer::~Timer()
{
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.running = false;
    s.wake.notify_all();
    if (t_currentTimer == &s) {
        // The thread goes on to emit `stopped` after this slot returns; its
        // slots belong to an owner that is being destroyed right now.
        lock.unlock();
        if (!t_emittingStopped)
            s.stopped.disconnectAll();
        return;
    }
    if (!s.wake.wait_for(lock, DestroyWait, [&s] { return s.threads == 0; }))
        Log::error("[Timer] ERROR: Timer thread still busy after %lld ms, destroying anyway",
                   static_cast<long long>(DestroyWait.count()));
}

Timer& Timer::start(int milliseconds)
{
    if (milliseconds < 0)
        milliseconds = 0;
    State& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.interval = milliseconds;
    s.remaining = milliseconds;
    s.countdownStart = MonotonicClock::now();
    if (s.running || s.loopActive) {
        s.running = true;
        s.wake.notify_all();
        return *this;
    }
    s.running = true;
    s.loopActive = true;
    ++s.threads;
    try {
        std::thread(&Timer::tick, m_state).detach();
    } catch (const std::system_error& e) {
        s.running = false;
        s.loopActive = false;
        --s.threads;
        Log::error("[Timer] ERROR: Could not start timer thread : %s", e.what());
    }
    return *this;
}

Signal<>* Timer::stop()
{
    State& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.running) {
        s.running = false;
        s.wake.notify_all();
    }
    return &s.stopped;
}

bool Timer::running() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->running;
}

int Timer::interval() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->interval;
}

void Timer::tick(std::shared_ptr<State> state)
{
    State& s = *state;
    t_currentTimer = &s;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        // start moves the deadline, stop ends the wait; both notify.
        while (s.running) {
            const MonotonicClock::time_point deadline =
                s.countdownStart + std::chrono::milliseconds(s.remaining);
            if (MonotonicClock::now() >= deadline)
                break;
            s.wake.wait_until(lock, deadline);
        }
        if (!s.running)
            break;

        s.remaining = 0;
        lock.unlock();
        emitGuarded(s.timeout, "timeout");
        lock.lock();

        if (!s.running)
            break;
        if (s.type == Periodic) {
            s.remaining = s.interval;
        } else if (s.remaining == 0) {
            // Nobody renewed the single shot while its slots ran.
            s.running = false;
            break;
        }
        // Periods count from the end of the slots: missed ones are not
        // caught up.
        s.countdownStart = MonotonicClock::now();
    }
    s.loopActive = false;
    lock.unlock();

    t_emittingStopped = true;
    emitGuarded(s.stopped, "stopped");
    t_emittingStopped = false;

    lock.lock();
    --s.threads;
    s.wake.notify_all();
    lock.unlock();
    t_currentTimer = nullptr;
}

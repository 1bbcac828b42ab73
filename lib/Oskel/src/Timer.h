#pragma once

#include "Signal.h"

#include <memory>

// A single-shot or periodic timer with a thread of its own: `timeout` is
// emitted on that thread at each expiry, `stopped` when the thread leaves its
// loop (after stop, destruction, or a single-shot expiry nobody renewed).
// Time runs on the monotonic clock, so setting the system time does not move
// pending expiries.
//
// A periodic timer measures each period from the moment its timeout slots
// returned; missed periods are never caught up. A timeout slot may call
// start (renewing a single-shot timer on the same thread), stop, or even
// destroy the Timer (its `stopped` slots are then not called: they belong to
// the owner being destroyed). An exception that a slot lets escape is logged and the
// timer carries on.
class Timer
{
public:
    enum Type
    {
        SingleShot = 0,
        Periodic = 1,
    };

    explicit Timer(Type type = SingleShot);
    // Stops the timer. From any thread but the timer's own it then waits
    // (bounded) until the timer thread has left its loop and emitted
    // `stopped`, so no slot of this timer runs once the destructor returned.
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Sets the interval. A stopped timer starts its thread; a running one
    // restarts its countdown from now with the new interval. Negative
    // intervals count as 0 (fire at once).
    Timer& start(int milliseconds);
    // When running, ends the loop without another timeout. Always returns
    // `stopped`, whose semaphore a caller (not a slot of this timer) can wait
    // on for the end of the timer thread.
    Signal<>* stop();

    bool running() const;
    // The last value given to start, 0 before the first.
    int interval() const;

private:
    struct State;
    static void tick(std::shared_ptr<State> state);

    // Shared with the timer thread, which may outlive the Timer object; the
    // signals live there too so that a Timer destroyed from its own slot
    // does not pull the emitting signal from under the emission.
    std::shared_ptr<State> m_state;

public:
    Signal<>& timeout;
    Signal<>& stopped;
};

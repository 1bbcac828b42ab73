#pragma once

#include "Message.h"
#include "Queue.h"
#include "Service.h"

#include <atomic>
#include <memory>
#include <utility>

// A service whose task is a message loop: any thread hands it a payload with
// sendMsg, and the concrete service T handles it in its onMessage overload for
// that payload type, on the service's own thread, one message at a time and in
// the order of sending. This is how work from library threads (callbacks,
// slots, timers) reaches the thread that owns the state.
template <class T>
class MsgService : public Oskel::Service
{
public:
    static constexpr int DefaultCapacity = 100;

    MsgService(const std::string& name, int idleWaitMs)
        : MsgService(name, DefaultCapacity, idleWaitMs)
    {
    }

    MsgService(const std::string& name, int capacity, int idleWaitMs)
        : Oskel::Service(name)
        , m_queue(capacity)
        , m_idleWait(idleWaitMs)
    {
    }

    ~MsgService() override
    {
        stop();
        waitStop();
        BaseMessage* message = nullptr;
        while (m_queue.receive(0, message))
            delete message;
    }

    // A T on the heap, owned by a shared pointer that stops the service and
    // waits for its thread before deleting it.
    template <typename... Args>
    static std::shared_ptr<T> create(Args&&... args)
    {
        // The shared pointer applies the deleter itself when its control
        // block cannot be allocated.
        return std::shared_ptr<T>(new T(std::forward<Args>(args)...), &MsgService::deleteDerived);
    }

    static void deleteDerived(T* service)
    {
        if (service == nullptr)
            return;
        // The loop must have ended before the handlers' object goes away.
        service->stop();
        service->waitStop();
        delete service;
    }

    // Callable from any thread, the service's own handlers included. Dropped
    // silently while the service does not run; refused with an error when
    // the queue is full. True only when the payload was queued: a caller
    // that answers someone for the work must not claim it will be done.
    template <class P>
    bool sendMsg(const P& payload)
    {
        Message<P, T> message(payload, static_cast<T*>(this));
        if (!isRunning())
            return false;
        BaseMessage* copy = message.clone();
        if (!m_queue.send(copy)) {
            log(Log::Error, "Failed to store message in queue");
            delete copy;
            return false;
        }
        return true;
    }

    // Callable from any thread: wakes the loop for work that other threads
    // left for its onHandled step. At most one wake-up waits in the queue at
    // a time, so that a burst of them never takes the places of messages.
    // False when the queue refused it; the work is done all the same after
    // the next message or idle wait.
    bool wake()
    {
        if (m_wakePending.exchange(true))
            return true;
        if (isRunning()) {
            BaseMessage* message = new WakeUp(this);
            if (m_queue.send(message))
                return true;
            delete message;
        }
        m_wakePending = false;
        return false;
    }

protected:
    void task() override
    {
        while (isRunning()) {
            BaseMessage* message = nullptr;
            // A failing handler must not end the loop: every later message of
            // the service would be lost.
            if (!m_queue.receive(m_idleWait, message)) {
                guarded("idle step", [this] { onIdle(); });
                continue;
            }
            guarded("message handler", [message] { message->handler(); });
            delete message;
            guarded("after message", [this] { onHandled(); });
        }
    }

    // After each wait that found no message within the idle wait.
    virtual void onIdle() {}
    // After each handled message: a steady stream of messages never lets the
    // idle step run, so housekeeping that must not wait for a quiet moment
    // goes here.
    virtual void onHandled() {}

private:
    // Handled as any message, so onHandled runs after it. The flag is down
    // before that step: work left after the step has looked gets a wake-up
    // of its own.
    class WakeUp : public BaseMessage
    {
    public:
        explicit WakeUp(MsgService* service)
            : m_service(service)
        {
        }
        BaseMessage* clone() const override { return new WakeUp(*this); }
        void handler() const override { m_service->m_wakePending = false; }

    private:
        MsgService* m_service;
    };

    Queue<BaseMessage*> m_queue;
    int m_idleWait;
    std::atomic<bool> m_wakePending{false};
};

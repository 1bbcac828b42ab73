#pragma once

#include "Semaphore.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

// The event of a component. Slots are kept under ids from 1 upwards, in the
// order of connection, and ids are never given twice. emit runs every slot in
// id order on the emitting thread while the signal's mutex is held, then
// posts `semaphore` once, so a caller can block until the next emission.
// Posts that nobody takes pile up: a waiter that needs the emission caused by
// its own next action drains them first with Wait(0).
//
// A slot must not connect to, disconnect from or emit the signal that is
// calling it. Doing so would lock the signal's own mutex a second time; it
// throws std::logic_error instead of hanging the thread.
template <typename... Args>
class Signal
{
public:
    typedef std::function<void(Args...)> Slot;

    Signal() : semaphore(std::string(), 0, 1) {}
    // The slots go without being called.
    ~Signal() = default;

    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Binds a member function of object; a virtual one dispatches on the
    // object's dynamic type. The signal does not track the object's life.
    // The method's parameters need only accept the signal's arguments (a
    // slot may take by const reference what the signal passes by value).
    template <class T, class C, class... Params>
    int connect_member(T* object, void (C::*method)(Params...))
    {
        static_assert(sizeof...(Params) == sizeof...(Args), "method must take the signal's arguments");
        return bindMember(static_cast<C*>(object), method);
    }

    template <class T, class C, class... Params>
    int connect_member(const T* object, void (C::*method)(Params...) const)
    {
        static_assert(sizeof...(Params) == sizeof...(Args), "method must take the signal's arguments");
        return bindMember(static_cast<const C*>(object), method);
    }

    // Any callable taking the signal's arguments (a lambda, a std::function).
    template <class F>
    int connect(F&& callable)
    {
        return add(Slot(std::forward<F>(callable)));
    }

    // An id that is not connected changes nothing.
    void disconnect(int id)
    {
        std::lock_guard<std::mutex> lock(lockFromOutside());
        m_slots.erase(id);
    }

    void disconnectAll()
    {
        std::lock_guard<std::mutex> lock(lockFromOutside());
        m_slots.clear();
    }

    // Value arguments reach every slot as a copy of their own; reference
    // arguments are shared by all slots. When a slot throws, the later slots
    // are skipped, the semaphore is still posted and the exception passes on:
    // a waiter must never hang because a slot failed.
    void emit(Args... args)
    {
        std::lock_guard<std::mutex> lock(lockFromOutside());
        EmitterMark mark(m_emitter);
        try {
            for (auto& entry : m_slots)
                entry.second(args...);
        } catch (...) {
            semaphore.Post();
            throw;
        }
        semaphore.Post();
    }

    // Posted once after every emission.
    Semaphore semaphore;

private:
    // Records the emitting thread for the duration of an emission, so that a
    // slot re-entering its own signal is caught rather than deadlocking.
    class EmitterMark
    {
    public:
        explicit EmitterMark(std::atomic<std::thread::id>& emitter) : m_emitter(emitter)
        {
            m_emitter.store(std::this_thread::get_id());
        }
        ~EmitterMark() { m_emitter.store(std::thread::id()); }

    private:
        std::atomic<std::thread::id>& m_emitter;
    };

    std::mutex& lockFromOutside()
    {
        if (m_emitter.load() == std::this_thread::get_id())
            throw std::logic_error("signal used from inside one of its own slots");
        return m_mutex;
    }

    template <class Target, class Method>
    int bindMember(Target target, Method method)
    {
        return add(Slot([target, method](Args... args) {
            (target->*method)(std::forward<Args>(args)...);
        }));
    }

    int add(Slot slot)
    {
        std::lock_guard<std::mutex> lock(lockFromOutside());
        const int id = ++m_lastId;
        m_slots.emplace(id, std::move(slot));
        return id;
    }

    std::map<int, Slot> m_slots;
    int m_lastId = 0;
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_emitter{};
};

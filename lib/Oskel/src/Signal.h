#pragma once

#include "Semaphore.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

// The event of a component. Slots are kept under ids from 1 upwards, in the
// order of connection, and ids are never given twice. emit runs the slots
// connected when it starts, in id order, on the emitting thread, then posts
// `semaphore` once, so a caller can block until the next emission. Posts that
// nobody takes pile up: a waiter that needs the emission caused by its own
// next action drains them first with Wait(0).
//
// No lock is held while a slot runs: a slot chain reaches other components,
// files and the MQTT library, whose threads emit signals of their own, and a
// lock held across it would close a cycle with theirs. Emissions from
// several threads may therefore run at once, and a slot guards its own
// state. A slot may connect to, disconnect from or emit its own signal.
//
// disconnect waits until the slot has finished on every other thread, and
// from then on it is never called again, so the owner of a slot may go once
// disconnect returns. The thread that is itself inside that slot (an owner
// destroyed from its own slot) is not waited for: the emission is its own.
// Two slots of one signal that disconnect each other, each on a thread where
// the other runs, would wait for ever; nothing here does that.
template <typename... Args>
class Signal
{
public:
    typedef std::function<void(Args...)> Slot;

    Signal() : semaphore(std::string(), 0, 1) {}
    // The slots go without being called. No emission may be under way.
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
    // An emission already under way does not call it.
    template <class F>
    int connect(F&& callable)
    {
        return add(Slot(std::forward<F>(callable)));
    }

    // An id that is not connected changes nothing.
    void disconnect(int id)
    {
        remove([id](const Entry& entry) { return entry.id == id; });
    }

    void disconnectAll()
    {
        remove([](const Entry&) { return true; });
    }

    // Value arguments reach every slot as a copy of their own; reference
    // arguments are shared by all slots. When a slot throws, the later slots
    // are skipped, the semaphore is still posted and the exception passes on:
    // a waiter must never hang because a slot failed.
    void emit(Args... args)
    {
        List slots;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            slots = m_slots;
        }
        try {
            for (const std::shared_ptr<Entry>& entry : *slots) {
                Running running(*this, *entry);
                if (running.entered())
                    entry->slot(args...);
            }
        } catch (...) {
            semaphore.Post();
            throw;
        }
        semaphore.Post();
    }

    // Posted once after every emission.
    Semaphore semaphore;

private:
    struct Entry
    {
        Entry(int slotId, Slot callable) : id(slotId), slot(std::move(callable)) {}
        const int id;
        // Written under the signal's mutex, and only once no thread runs it.
        Slot slot;
        // Under the signal's mutex: false once disconnected.
        bool connected = true;
        // Under the signal's mutex: the threads inside the slot right now,
        // once for every call under way (a slot may emit its own signal).
        std::vector<std::thread::id> runners;
    };
    // Replaced whole on every change, so an emission walks the list it took
    // without any lock while slots come and go.
    typedef std::shared_ptr<const std::vector<std::shared_ptr<Entry>>> List;

    // Marks the current thread as inside a slot for the time of the call,
    // unless the slot was disconnected before its turn came.
    class Running
    {
    public:
        Running(Signal& signal, Entry& entry) : m_signal(signal), m_entry(entry)
        {
            std::lock_guard<std::mutex> lock(m_signal.m_mutex);
            m_entered = m_entry.connected;
            if (m_entered)
                m_entry.runners.push_back(std::this_thread::get_id());
        }
        ~Running()
        {
            if (!m_entered)
                return;
            std::lock_guard<std::mutex> lock(m_signal.m_mutex);
            std::vector<std::thread::id>& runners = m_entry.runners;
            runners.erase(std::find(runners.begin(), runners.end(), std::this_thread::get_id()));
            if (!m_entry.connected)
                m_signal.m_finished.notify_all();
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

        bool entered() const { return m_entered; }

    private:
        Signal& m_signal;
        Entry& m_entry;
        bool m_entered = false;
    };

    // True while a thread other than the current one runs the slot.
    static bool runsElsewhere(const Entry& entry)
    {
        const std::thread::id self = std::this_thread::get_id();
        for (const std::thread::id& runner : entry.runners)
            if (runner != self)
                return true;
        return false;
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
        std::lock_guard<std::mutex> lock(m_mutex);
        const int id = ++m_lastId;
        auto slots = std::make_shared<std::vector<std::shared_ptr<Entry>>>(*m_slots);
        slots->push_back(std::make_shared<Entry>(id, std::move(slot)));
        m_slots = std::move(slots);
        return id;
    }

    // Takes the matching slots out of the list and waits until no other
    // thread runs them. Their callables are destroyed here, after the lock,
    // unless the current thread is inside one: the emission that holds it
    // then lets it go.
    template <class Match>
    void remove(Match match)
    {
        std::vector<Slot> released;
        std::vector<std::shared_ptr<Entry>> removed;
        std::unique_lock<std::mutex> lock(m_mutex);
        auto kept = std::make_shared<std::vector<std::shared_ptr<Entry>>>();
        for (const std::shared_ptr<Entry>& entry : *m_slots)
            (match(*entry) ? removed : *kept).push_back(entry);
        if (removed.empty())
            return;
        m_slots = std::move(kept);
        for (const std::shared_ptr<Entry>& entry : removed)
            entry->connected = false;
        for (const std::shared_ptr<Entry>& entry : removed) {
            m_finished.wait(lock, [&entry] { return !runsElsewhere(*entry); });
            if (entry->runners.empty())
                released.push_back(std::move(entry->slot));
        }
        lock.unlock();
    }

    List m_slots = std::make_shared<const std::vector<std::shared_ptr<Entry>>>();
    int m_lastId = 0;
    std::mutex m_mutex;
    // Wakes a disconnect when a disconnected slot finishes on some thread.
    std::condition_variable m_finished;
};

#pragma once

#include "Mutex.h"
#include "Semaphore.h"

#include <deque>
#include <string>

// A bounded first-in-first-out queue between threads. The semaphore counts
// the items nobody has claimed yet, so a receiver sleeps until an item comes
// or its time is up. The queue does not own what its items point to.
template <class T>
class Queue
{
public:
    explicit Queue(int capacity)
        : m_items(std::string(), 0, capacity > 0 ? static_cast<unsigned>(capacity) : 0u)
    {
    }

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // False, storing nothing, when the queue already holds its capacity.
    bool send(const T& item)
    {
        m_mutex.lock();
        bool stored = m_list.size() < m_items.GetMaxCount();
        if (stored) {
            m_list.push_back(item);
            m_items.Post(1);
        }
        m_mutex.unlock();
        return stored;
    }

    // Waits up to milliseconds (below 0 for ever, 0 only a try) for the
    // oldest item.
    bool receive(int milliseconds, T& item)
    {
        if (!m_items.Wait(milliseconds))
            return false;
        m_mutex.lock();
        bool taken = !m_list.empty();
        if (taken) {
            item = m_list.front();
            m_list.pop_front();
        }
        m_mutex.unlock();
        return taken;
    }

    int capacity() const { return static_cast<int>(m_items.GetMaxCount()); }

private:
    Semaphore m_items;
    Mutex m_mutex;
    std::deque<T> m_list;
};

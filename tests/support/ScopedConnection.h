#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace testsupport {

// A slot connected for the life of this object. A signal calls its slots
// until they are disconnected, so a test helper that dies before the signal
// it listens to must take its slot away first, or a later emission runs in
// a dead frame. A signal that dies first drops the slot itself; the slot
// notices, and the destructor then leaves the dead signal alone. Either may
// go first, but not both at once on two threads.
class ScopedConnection
{
public:
    ScopedConnection() = default;

    template <class S, class F>
    ScopedConnection(S& signal, F&& slot) : m_connected(std::make_shared<std::atomic<bool>>(true))
    {
        auto life = std::make_shared<SlotLife>(m_connected);
        const int id = signal.connect([life, slot = std::forward<F>(slot)](auto&&... args) mutable {
            slot(std::forward<decltype(args)>(args)...);
        });
        m_disconnect = [&signal, id] { signal.disconnect(id); };
    }

    ~ScopedConnection() { disconnect(); }

    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    ScopedConnection(ScopedConnection&& other) noexcept = default;
    ScopedConnection& operator=(ScopedConnection&& other) noexcept
    {
        if (this != &other) {
            disconnect();
            m_connected = std::move(other.m_connected);
            m_disconnect = std::move(other.m_disconnect);
        }
        return *this;
    }

    // Waits for an emission under way on another thread to end.
    void disconnect()
    {
        const std::function<void()> disconnect = std::move(m_disconnect);
        m_disconnect = nullptr;
        if (disconnect && m_connected && m_connected->load())
            disconnect();
        m_connected.reset();
    }

private:
    // Owned by the slot alone: it goes when the signal drops the slot, on a
    // disconnect or with the signal itself.
    struct SlotLife
    {
        explicit SlotLife(std::shared_ptr<std::atomic<bool>> connected) : connected(std::move(connected)) {}
        ~SlotLife() { connected->store(false); }
        std::shared_ptr<std::atomic<bool>> connected;
    };

    std::shared_ptr<std::atomic<bool>> m_connected;
    std::function<void()> m_disconnect;
};

} // namespace testsupport

#pragma once

#include <atomic>

// Takes a flag that says one operation is under way, for as long as it
// lives: a second caller finds it taken and gives up at once. Unlike a
// try-locked mutex it is no lock, so the operation may emit, run commands
// and call other components while it holds the flag.
class BusyFlag
{
public:
    explicit BusyFlag(std::atomic<bool>& flag) : m_flag(flag), m_taken(!flag.exchange(true)) {}
    ~BusyFlag()
    {
        if (m_taken)
            m_flag.store(false);
    }

    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;

    // Whether this holder took the flag (nobody had it).
    bool taken() const { return m_taken; }

private:
    std::atomic<bool>& m_flag;
    const bool m_taken;
};

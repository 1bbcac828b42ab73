#pragma once

#include "Signal.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Device {

// The latest values the on-device applications reported, as one document of
// kind, then key, then value. Every update that changes it is announced.
//
// Any thread may use it: a lock guards the document, readers get copies, and
// `changed` is emitted after the lock is released.
//
// Keys come from the applications' payloads, so any local publisher can make
// new ones: the document keeps at most maxKeys members (at every depth), and
// an update costs in proportion to its own size, not to the document's.
class Data
{
public:
    // Far more than a device reports; few enough that a flood of new keys
    // costs little memory and little work at each send.
    static constexpr std::size_t DefaultMaxKeys = 4096;
    // A publisher that makes a new key with every message would otherwise
    // cost a log line a message: the first key left out is warned of at
    // once, later ones counted and warned of at most this often.
    static constexpr std::chrono::milliseconds DefaultWarnEvery = std::chrono::seconds(60);

    explicit Data(std::size_t maxKeys = DefaultMaxKeys, std::chrono::milliseconds warnEvery = DefaultWarnEvery);
    virtual ~Data();

    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    // Emitted with the update as it was passed to set(), less the new keys
    // the bound left out, only when it changed the document, on the thread
    // that called set().
    Signal<const nlohmann::json&> changed;

    virtual std::vector<std::string> keys() const;
    virtual bool contains(const std::string& key) const;
    // A copy: the document may be replaced on another thread at any time.
    virtual nlohmann::json get() const;
    // Merges the update as a JSON merge patch; emits `changed` when the
    // result differs from what was stored. A key that is not stored yet and
    // would take the document beyond its bound is left out, with a warning
    // (bounded as DefaultWarnEvery says);
    // the keys already stored keep taking their latest values.
    virtual void set(const nlohmann::json& update);

private:
    bool apply(nlohmann::json& target, const nlohmann::json& patch, nlohmann::json& applied, std::size_t& dropped);

    const std::size_t m_maxKeys;
    const std::chrono::milliseconds m_warnEvery;
    mutable std::mutex m_mutex;
    // Keys left out since the last warning, and when that was (monotonic).
    std::size_t m_droppedSinceWarning = 0;
    std::optional<std::chrono::steady_clock::time_point> m_warnedAt;
    nlohmann::json values;
    // The members of every object in values.
    std::size_t m_keys = 0;
};

} // namespace Device

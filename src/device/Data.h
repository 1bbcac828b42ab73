#pragma once

#include "Signal.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace Device {

// The latest values the on-device applications reported, as one document of
// kind, then key, then value. Every update that changes it is announced.
//
// Any thread may use it: a lock guards the document, readers get copies, and
// `changed` is emitted after the lock is released.
class Data
{
public:
    Data();
    virtual ~Data();

    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    // Emitted with the update as it was passed to set(), only when it changed
    // the document, on the thread that called set().
    Signal<const nlohmann::json&> changed;

    virtual std::vector<std::string> keys() const;
    virtual bool contains(const std::string& key) const;
    // A copy: the document may be replaced on another thread at any time.
    virtual nlohmann::json get() const;
    // Merges the update as a JSON merge patch; emits `changed` when the
    // result differs from what was stored.
    virtual void set(const nlohmann::json& update);

private:
    mutable std::mutex m_mutex;
    nlohmann::json values;
};

} // namespace Device

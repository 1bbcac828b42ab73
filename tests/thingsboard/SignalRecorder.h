#pragma once

#include "ScopedConnection.h"
#include "Signal.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"

#include <chrono>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace testsupport {

// Collects the emissions of one signal, from whatever thread they come, until
// the recorder goes; the signal must outlive it.
template <typename... Args>
class SignalRecorder
{
public:
    using Call = std::tuple<std::decay_t<Args>...>;

    template <class S>
    explicit SignalRecorder(S& signal)
        : m_connection(signal, [this](Args... args) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.emplace_back(args...);
        })
    {
    }

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    size_t count() const { return calls().size(); }

    bool waitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        return waitFor([this, n] { return count() >= n; }, timeout);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    // Last, so that the slot goes before what it writes to.
    ScopedConnection m_connection;
};

// The publishes the stand-in received on topics starting with prefix, as
// (topic, qos, payload), in arrival order.
inline std::vector<std::tuple<std::string, int, std::string>> publishes(ThingsboardStandIn& server,
                                                                        const std::string& prefix = "")
{
    std::vector<std::tuple<std::string, int, std::string>> out;
    for (const auto& e : server.events("publish")) {
        const std::string topic = e["topic"].get<std::string>();
        if (topic.compare(0, prefix.size(), prefix) == 0)
            out.emplace_back(topic, e["qos"].get<int>(), e.value("payload", std::string()));
    }
    return out;
}

// Topic filters of every SUBSCRIBE, in order, with their QoS.
inline std::vector<std::pair<std::string, int>> subscriptions(ThingsboardStandIn& server)
{
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : server.events("subscribe"))
        for (const auto& t : e["topics"])
            out.emplace_back(t["topic"].get<std::string>(), t["qos"].get<int>());
    return out;
}

inline const std::vector<std::pair<std::string, int>>& linkSubscriptions()
{
    static const std::vector<std::pair<std::string, int>> expected = {
        {"v1/devices/me/attributes", 0},
        {"v1/devices/me/attributes/response/+", 0},
        {"v1/devices/me/rpc/request/+", 0},
        {"v2/fw/error", 0},
    };
    return expected;
}

} // namespace testsupport

#pragma once

#include "Transfer.h"

#include <cstddef>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Small helpers of the FTP and HTTP client tests.
namespace testsupport {

// Bytes that no off-by-one can pass for the right ones.
inline std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator() & 0xFF);
    return data;
}

// Records every progress call of a client, in order.
struct ProgressLog
{
    std::vector<std::pair<Transfer::Size, Transfer::Size>> calls;

    Transfer::ProgressCallback callback()
    {
        return [this](Transfer::Size done, Transfer::Size total) { calls.emplace_back(done, total); };
    }
};

// The text of the std::runtime_error the action throws, or "(no exception)".
inline std::string errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace testsupport

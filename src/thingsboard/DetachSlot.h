#pragma once

namespace Thingsboard {

// Removes a slot, waiting for an emission of the signal under way. From
// inside that very emission (an owner destroyed from one of its slots) the
// signal refuses, and the slot stays: the emission is this thread's own.
template <class SignalType>
void detachSlot(SignalType& signal, int id) noexcept
{
    try {
        signal.disconnect(id);
    } catch (...) {
    }
}

} // namespace Thingsboard

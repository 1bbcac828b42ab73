#pragma once

namespace Thingsboard {

// Removes a slot, waiting for it to finish where it runs on another thread;
// it is never called again. From inside that very slot (an owner destroyed
// from one of its slots) this thread's own call is not waited for. Nothing
// escapes a destructor that calls this.
template <class SignalType>
void detachSlot(SignalType& signal, int id) noexcept
{
    try {
        signal.disconnect(id);
    } catch (...) {
    }
}

} // namespace Thingsboard

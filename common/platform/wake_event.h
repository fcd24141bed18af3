#pragma once

#include <atomic>
#include <chrono>

namespace common::platform {

// A one-way signal that another thread can wait for together with sockets:
// its descriptor becomes readable when the event is set and stays readable,
// so every later wait on it ends at once. It cannot be cleared.
//
// set() and is_set() may be called from any thread at any time; the
// descriptor is valid for the life of the object.
class WakeEvent {
public:
    // Throws std::system_error when the system gives no descriptor.
    WakeEvent();
    ~WakeEvent();

    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void set() noexcept;
    bool is_set() const noexcept;

    // Waits up to `timeout` for the event; returns whether it is set. A wait
    // the system interrupts goes on for the time that is left.
    bool wait_for(std::chrono::steady_clock::duration timeout) const;

    // The descriptor to poll for input, for example as a ZeroMQ poll item.
    int native_handle() const noexcept { return m_descriptor; }

private:
    int m_descriptor;
    // Mirrors the descriptor's state, so that asking costs no system call.
    std::atomic<bool> m_set{false};
};

}  // namespace common::platform

#pragma once
// Waiting in tests for a state that no event announces.

#include <chrono>
#include <functional>
#include <thread>

namespace plovan_test {

// Asks `condition` until it holds, sleeping `interval` between questions, or
// until `timeout` has passed; returns whether it held. The time-out only ends
// a test that would otherwise hang: a loaded machine is slow, not wrong.
inline bool poll_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace plovan_test

#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace common {

// A countdown latch: `wait` returns once the count has reached zero. It
// counts down once and is never reset. It must not be destroyed while a
// thread waits on it; a waiter woken by the last `count_down` may destroy it
// as soon as `wait` returns.
class Latch {
public:
    explicit Latch(std::size_t count);

    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    // Decrements the count; the call that brings it to zero wakes every
    // waiter. At zero it changes nothing.
    void count_down();

    // Returns when the count is zero, without a time limit.
    void wait();

private:
    std::size_t m_count;
    std::mutex m_count_mutex;
    std::condition_variable_any m_count_reached_zero;
};

}  // namespace common

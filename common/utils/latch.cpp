#include "common/utils/latch.h"

namespace common {

Latch::Latch(std::size_t count) : m_count(count) {}

void Latch::count_down() {
    std::lock_guard<std::mutex> lock(m_count_mutex);
    if (m_count == 0) {
        return;
    }
    --m_count;
    if (m_count == 0) {
        // Notified under the mutex: a waiter may destroy the latch as soon
        // as it can take the mutex, which is only after this call is done
        // with the condition.
        m_count_reached_zero.notify_all();
    }
}

void Latch::wait() {
    std::unique_lock<std::mutex> lock(m_count_mutex);
    m_count_reached_zero.wait(lock, [this] { return m_count == 0; });
}

}  // namespace common

#include "ipc_tools/buffer_pool.h"

#include <algorithm>

namespace ipc_tools {

namespace {

// Below this a buffer is cheap to allocate; raw blocks and batches of
// samples are far larger.
constexpr std::size_t message_pool_min_size = std::size_t{64} << 10;
// A few buffers of the largest messages a client builds.
constexpr std::size_t message_pool_max_bytes = std::size_t{32} << 20;

}  // namespace

BufferPool::BufferPool(std::size_t min_size, std::size_t max_bytes)
        : m_min_size(min_size),
          m_max_bytes(max_bytes) {}

BufferPool::~BufferPool() {
    common::MutexLock lock(m_mutex);
    for (const auto& kept : m_kept) {
        delete[] kept.first;
    }
}

std::uint8_t* BufferPool::allocate(std::size_t size) {
    if (size >= m_min_size) {
        common::MutexLock lock(m_mutex);
        // The newest first: the buffer most likely still in the cache.
        const auto found = std::find_if(m_kept.rbegin(), m_kept.rend(),
                                        [size](const auto& kept) { return kept.second == size; });
        if (found != m_kept.rend()) {
            std::uint8_t* buffer = found->first;
            m_kept_bytes -= size;
            m_kept.erase(std::next(found).base());
            return buffer;
        }
        ++m_new_buffers;
    }
    return new std::uint8_t[size];
}

void BufferPool::deallocate(std::uint8_t* buffer, std::size_t size) {
    if (buffer == nullptr) {
        return;
    }
    if (size >= m_min_size && size <= m_max_bytes) {
        std::deque<std::pair<std::uint8_t*, std::size_t>> dropped;
        {
            common::MutexLock lock(m_mutex);
            m_kept.emplace_back(buffer, size);
            m_kept_bytes += size;
            while (m_kept_bytes > m_max_bytes) {
                m_kept_bytes -= m_kept.front().second;
                dropped.push_back(m_kept.front());
                m_kept.pop_front();
            }
        }
        for (const auto& old : dropped) {
            delete[] old.first;
        }
        return;
    }
    delete[] buffer;
}

std::size_t BufferPool::kept_bytes() const {
    common::MutexLock lock(m_mutex);
    return m_kept_bytes;
}

std::uint64_t BufferPool::new_buffers() const {
    common::MutexLock lock(m_mutex);
    return m_new_buffers;
}

BufferPool& BufferPool::messages() {
    // Never destroyed: messages may be released while the process ends.
    static auto* pool = new BufferPool(message_pool_min_size, message_pool_max_bytes);
    return *pool;
}

}  // namespace ipc_tools

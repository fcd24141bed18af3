#pragma once
// Large message buffers kept for reuse. A read message of samples is built
// into a buffer of the same size again and again (batches of like reads, raw
// blocks of the block size); allocating and freeing one per message makes the
// heap grow and shrink each time. Buffers come back here when the socket
// library releases the message, on its own thread.

#include "common/utils/mutex.h"

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace ipc_tools {

class BufferPool final : public flatbuffers::Allocator {
public:
    // Keeps released buffers of at least min_size bytes, at most max_bytes of
    // them in all, the most recently released first.
    BufferPool(std::size_t min_size, std::size_t max_bytes);
    ~BufferPool() override;

    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A kept buffer of exactly `size` bytes, or a new one.
    std::uint8_t* allocate(std::size_t size) override;
    // `size` must be what allocate was asked for.
    void deallocate(std::uint8_t* buffer, std::size_t size) override;

    // Bytes kept for reuse.
    std::size_t kept_bytes() const;
    // Buffers of at least the pool's minimum size that no kept buffer could
    // serve, so far: in a steady stream of like messages it stops growing.
    std::uint64_t new_buffers() const;

    // The pool of the messages of reads. It lives as long as the process, so
    // a message the socket library releases late still finds it.
    static BufferPool& messages();

private:
    const std::size_t m_min_size;
    const std::size_t m_max_bytes;
    mutable common::Mutex m_mutex;
    // Oldest first.
    std::deque<std::pair<std::uint8_t*, std::size_t>> m_kept PLOVAN_GUARDED_BY(m_mutex);
    std::size_t m_kept_bytes PLOVAN_GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_new_buffers PLOVAN_GUARDED_BY(m_mutex) = 0;
};

}  // namespace ipc_tools

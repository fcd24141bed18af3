/*
 * Tests a pool that keeps released buffers by size and hands one back only to an allocate of that
 * same size, judged through kept_bytes and new_buffers after allocate and deallocate pairs. The
 * constructor arguments act as a minimum kept size and a bound on kept bytes, as the 50, 2000 and
 * 4 × 400 cases show, and each test returns all of its buffers before the pool goes away.
 */
#include "ipc_tools/buffer_pool.h"

#include <gtest/gtest.h>

namespace {

using ipc_tools::BufferPool;

TEST(BufferPool, GivesBackAReleasedBufferOfTheSameSizeOnly) {
    BufferPool pool(100, 1000);
    std::uint8_t* first = pool.allocate(300);
    pool.deallocate(first, 300);
    EXPECT_EQ(pool.kept_bytes(), 300u);
    std::uint8_t* other_size = pool.allocate(200);
    EXPECT_NE(other_size, first);
    EXPECT_EQ(pool.allocate(300), first);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    // The reused buffer was no new one; below the minimum size none counts.
    pool.deallocate(pool.allocate(50), 50);
    EXPECT_EQ(pool.new_buffers(), 2u);
    pool.deallocate(first, 300);
    pool.deallocate(other_size, 200);
    // Both buffers are kept again: 300 + 200 = 500 bytes.
    EXPECT_EQ(pool.kept_bytes(), 500u);
}

TEST(BufferPool, KeepsNeitherSmallBuffersNorMoreThanItsBound) {
    BufferPool pool(100, 1000);
    for (const std::size_t size : {50, 2000}) {
        std::uint8_t* buffer = pool.allocate(size);
        pool.deallocate(buffer, size);
        EXPECT_EQ(pool.kept_bytes(), 0u) << size;
    }
    // The oldest buffers go first.
    std::uint8_t* buffers[4];
    for (auto*& buffer : buffers) {
        buffer = pool.allocate(400);
    }
    for (auto* buffer : buffers) {
        pool.deallocate(buffer, 400);
    }
    // Each release past the 1000-byte bound drops the oldest kept buffer, so only buffers[2] and
    // buffers[3] remain: 2 × 400 = 800.
    EXPECT_EQ(pool.kept_bytes(), 800u);
    // The most recently released buffer of a size comes back first.
    EXPECT_EQ(pool.allocate(400), buffers[3]);
    EXPECT_EQ(pool.allocate(400), buffers[2]);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    std::uint8_t* fresh = pool.allocate(400);
    for (auto* buffer : {buffers[3], buffers[2], fresh}) {
        pool.deallocate(buffer, 400);
    }
}

}  // namespace

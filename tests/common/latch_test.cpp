/*
 * Checks common::Latch. wait blocks until count_down has been called as many times as the starting
 * count, and then every waiter is released. Later count_downs, or a starting count of zero, never
 * block.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/utils/latch.h"

namespace {

using common::Latch;

TEST(Latch, ReleasesWaitersOnlyAtZeroAndIgnoresFurtherCountDowns) {
    Latch latch(2);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int index = 0; index < 3; ++index) {
        waiters.emplace_back([&] {
            latch.wait();
            ++released;
        });
    }
    latch.count_down();
    // The pause only gives a wrongly released waiter time to be counted; it cannot prove that none
    // would be released later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(released.load(), 0);
    latch.count_down();
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.load(), 3);
    // A count_down past zero, and a wait after it, must both return at once.
    latch.count_down();
    latch.wait();
}

TEST(Latch, ZeroCountNeverBlocks) {
    Latch latch(0);
    latch.wait();
    latch.count_down();
    latch.wait();
}

TEST(Latch, WaiterMayDestroyTheLatchAsSoonAsWaitReturns) {
    // The last count_down must be done with the latch before the woken
    // waiter can destroy it (run under the sanitizers).
    for (int round = 0; round < 200; ++round) {
        auto latch = std::make_unique<Latch>(1);
        std::thread counter([raw = latch.get()] { raw->count_down(); });
        latch->wait();
        latch.reset();
        counter.join();
    }
}

}  // namespace

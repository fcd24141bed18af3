/*
 * These tests check that WakeEvent starts unset, that wait_for times out when nothing sets it,
 * that a set from another thread ends a long wait, and that once set it stays set. Its native
 * handle is a pollable descriptor that becomes readable when the event is set.
 */
#include "common/platform/wake_event.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

namespace {

using common::platform::WakeEvent;
using namespace std::chrono_literals;

bool readable(const WakeEvent& event) {
    // A zero timeout makes poll return at once. The event counts as readable only when its single
    // descriptor reports POLLIN.
    pollfd item{event.native_handle(), POLLIN, 0};
    return ::poll(&item, 1, 0) == 1 && (item.revents & POLLIN) != 0;
}

TEST(WakeEventTest, WaitsUntilSetFromAnotherThreadAndStaysSet) {
    WakeEvent event;
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(readable(event));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait_for(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        event.set();
    });
    EXPECT_TRUE(event.wait_for(std::chrono::hours(1)));
    setter.join();

    // Every later wait ends at once, and the descriptor stays readable for
    // whoever polls it beside other sockets.
    event.set();
    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(event.wait_for(std::chrono::hours(1)));
    EXPECT_TRUE(readable(event));
}

}  // namespace

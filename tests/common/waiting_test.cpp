/*
 * These tests cover the waiting helpers. saturating_deadline adds a delay to the steady clock but
 * clamps any overflow to the clock's last time point. sleep_full_interval_unless sleeps in slices,
 * asks the stop predicate at each one, and returns true only when the whole interval passed.
 * saturate_to_int keeps unsigned values that fit in int and clamps larger ones to INT_MAX.
 */
#include "common/utils/waiting.h"
#include "common/utils/narrowing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>

namespace {

using common::SteadyClock;
using namespace std::chrono_literals;

TEST(SaturatingDeadline, LiesAheadByTheDelayOrAtTheEndOfTime) {
    const auto before = SteadyClock::now();
    const auto deadline = common::saturating_deadline(250ms);
    EXPECT_GE(deadline, before + 250ms);
    // The deadline is bounded by now plus the delay, taken before and after the call.
    EXPECT_LE(deadline, SteadyClock::now() + 250ms);

    const auto end = SteadyClock::time_point::max();
    EXPECT_EQ(common::saturating_deadline(std::chrono::milliseconds::max()), end);
    EXPECT_EQ(common::saturating_deadline(std::chrono::nanoseconds::max()), end);
    // Seconds of an unsigned count: too many to convert into the clock's
    // nanoseconds without overflowing.
    EXPECT_EQ(common::saturating_deadline(std::chrono::duration<std::uint64_t>(
                      std::numeric_limits<std::uint64_t>::max())),
              end);
    // A million years in hours is far beyond the roughly 292 years that signed 64-bit nanoseconds
    // can hold, so the result must clamp.
    EXPECT_EQ(common::saturating_deadline(std::chrono::hours(24 * 365 * 1000000LL)), end);
}

TEST(SleepFullInterval, SleepsTheWholeIntervalUnlessStopped) {
    const auto start = SteadyClock::now();
    common::sleep_full_interval(30ms);
    EXPECT_GE(SteadyClock::now() - start, 30ms);

    int asked = 0;
    // With a predicate that never stops, the call returns true after the full 30 ms, and the
    // predicate has been asked at least once.
    EXPECT_TRUE(common::sleep_full_interval_unless(30ms, 5ms, [&] {
        ++asked;
        return false;
    }));
    EXPECT_GE(asked, 1);

    // Stopped before the first slice: nothing of a long interval is slept.
    EXPECT_FALSE(common::sleep_full_interval_unless(1h, 5ms, [] { return true; }));

    std::atomic<int> slices{0};
    // The predicate stops on its third call; the call then returns false and the predicate is not
    // asked again.
    EXPECT_FALSE(common::sleep_full_interval_unless(1h, 1ms, [&] { return ++slices == 3; }));
    EXPECT_EQ(slices.load(), 3);
}

TEST(SaturateToInt, KeepsWhatFitsAndClampsTheRest) {
    struct Case {
        std::uint64_t value;
        int expected;
    };
    // INT_MAX + 1 is the first value that gets clamped.
    const Case cases[] = {{0, 0},
                          {100, 100},
                          {INT_MAX, INT_MAX},
                          {std::uint64_t{INT_MAX} + 1, INT_MAX},
                          {std::numeric_limits<std::uint64_t>::max(), INT_MAX}};
    for (const auto& test : cases) {
        EXPECT_EQ(common::saturate_to_int(test.value), test.expected) << test.value;
    }
}

}  // namespace

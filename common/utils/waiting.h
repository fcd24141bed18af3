#pragma once
// Deadlines and sleeps on the steady clock, so that a step of the wall clock
// neither shortens nor stretches a wait.

#include <chrono>
#include <functional>

namespace common {

using SteadyClock = std::chrono::steady_clock;

// Now plus `delay`, or the clock's largest time point when the sum would not
// fit: a huge time-out means "no limit", never an overflow into the past.
// The headroom is compared in the delay's own unit, so no conversion of a
// huge delay can overflow either.
template <typename Rep, typename Period>
SteadyClock::time_point saturating_deadline(std::chrono::duration<Rep, Period> delay) {
    const auto now = SteadyClock::now();
    const auto headroom = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
            SteadyClock::time_point::max() - now);
    if (delay >= headroom) {
        return SteadyClock::time_point::max();
    }
    return now + std::chrono::duration_cast<SteadyClock::duration>(delay);
}

// Returns once `interval` has passed: a sleep that wakes early sleeps again
// for the rest.
void sleep_full_interval(SteadyClock::duration interval);

// As sleep_full_interval, in slices of at most `slice`, asking
// `stop_requested` before each. Returns false as soon as it answers true (the
// rest is not slept), true once the whole interval has passed.
bool sleep_full_interval_unless(SteadyClock::duration interval,
                                SteadyClock::duration slice,
                                const std::function<bool()>& stop_requested);

}  // namespace common

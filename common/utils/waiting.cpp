/*
 * Sleeps until a fixed steady-clock deadline, sleeping again after early wakes; the plain sleep
 * reuses the interruptible one with a stop check that never fires.
 */
#include "common/utils/waiting.h"

#include <algorithm>
#include <thread>

namespace common {

void sleep_full_interval(SteadyClock::duration interval) {
    sleep_full_interval_unless(interval, interval, [] { return false; });
}

bool sleep_full_interval_unless(SteadyClock::duration interval,
                                SteadyClock::duration slice,
                                const std::function<bool()>& stop_requested) {
    const auto resume_at = SteadyClock::now() + interval;
    for (auto now = SteadyClock::now(); now < resume_at; now = SteadyClock::now()) {
        if (stop_requested()) {
            return false;
        }
        // Sleeps the smaller of the time left and the slice: 250 ms left with 100 ms slices sleeps
        // 100 ms.
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(resume_at - now, slice));
    }
    return true;
}

}  // namespace common

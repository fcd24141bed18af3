/*
 * Reads the standard steady clock and returns its time since the clock's origin as unsigned whole
 * nanoseconds.
 */
#include "common/platform/steady_clock.h"

#include <chrono>

namespace common::platform {

std::uint64_t steady_clock_ns() {
    const auto since_origin = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_origin).count());
}

}  // namespace common::platform

#pragma once

#include <cstdint>

namespace common::platform {

// The monotonic high-resolution clock in nanoseconds since an arbitrary
// origin; never goes backwards.
std::uint64_t steady_clock_ns();

}  // namespace common::platform

#pragma once

#include <climits>
#include <cstdint>

namespace common {

// `value` as an int, saturating at INT_MAX, for interfaces that read a
// negative count as "no limit" (the socket library's poll time-out).
constexpr int saturate_to_int(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

}  // namespace common

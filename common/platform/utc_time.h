#pragma once

#include <cstdint>
#include <ctime>

namespace common::platform {

// Converts seconds since the epoch into UTC broken-down time in `result`.
// Reentrant. Returns false when the value cannot be represented.
bool to_utc_time(std::int64_t seconds, std::tm& result) noexcept;

}  // namespace common::platform

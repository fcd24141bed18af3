/*
 * Converts a 64-bit count of seconds to UTC broken-down time with gmtime_r.
 */
#include "common/platform/utc_time.h"

#include <limits>

namespace common::platform {

bool to_utc_time(std::int64_t seconds, std::tm& result) noexcept {
    // Checked first, so the cast below never changes a value that time_t cannot hold.
    if (seconds < std::numeric_limits<std::time_t>::min() ||
        seconds > std::numeric_limits<std::time_t>::max()) {
        return false;
    }
    const std::time_t value = static_cast<std::time_t>(seconds);
    return ::gmtime_r(&value, &result) != nullptr;
}

}  // namespace common::platform

#pragma once

#include <cstdint>
#include <ostream>

namespace common::logging::attributes {

// Importance of a record. The system writes error, warning, info and
// verbose records only; trace and message exist for sink settings.
enum class SeverityLevel : std::uint8_t {
    trace = 0,
    verbose = 1,
    message = 2,
    info = 3,
    warning = 4,
    error = 5,
};

// The level's text; "unknown" for values outside the enumeration. Never null.
const char* severity_name(SeverityLevel level) noexcept;

std::ostream& operator<<(std::ostream& stream, SeverityLevel level);

}  // namespace common::logging::attributes

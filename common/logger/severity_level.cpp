/*
 * Maps each severity level to its lower-case name, and streams a level by that same name.
 */
#include "common/logger/severity_level.h"

namespace common::logging::attributes {

const char* severity_name(SeverityLevel level) noexcept {
    switch (level) {
        case SeverityLevel::trace: return "trace";
        case SeverityLevel::verbose: return "verbose";
        case SeverityLevel::message: return "message";
        case SeverityLevel::info: return "info";
        case SeverityLevel::warning: return "warning";
        case SeverityLevel::error: return "error";
    }
    // Reached only for a value cast from an integer outside the enumeration, such as 6.
    return "unknown";
}

std::ostream& operator<<(std::ostream& stream, SeverityLevel level) {
    return stream << severity_name(level);
}

}  // namespace common::logging::attributes

/*
 * Turns a kit's printf-style name pattern and a number into a barcode name, and joins an outer and
 * an inner name into one dual-barcode name. The pattern is checked before it reaches
 * boost::format, so the format only ever holds one integer directive for its one argument.
 */
#include "client_api/src/barcode_names.h"
#include "common/utils/lasting_text.h"

#include <boost/format.hpp>

#include <cctype>
#include <stdexcept>

namespace plovan::server_query {

namespace {

// Never destroyed: a thread the caller never joined may still make names
// while the process destroys its statics.
PLOVAN_LASTING_TEXT(external_prefix, "barcode_external")
PLOVAN_LASTING_TEXT(internal_infix, "_internal")

bool is_normalised_pattern(const std::string& pattern) {
    // A second "%" fails too, "%%" included. Only "i" may end the directive, so "bc%d" is refused.
    const auto percent = pattern.find('%');
    if (percent == std::string::npos || pattern.find('%', percent + 1) != std::string::npos) {
        return false;
    }
    auto position = percent + 1;
    while (position < pattern.size() &&
           std::isdigit(static_cast<unsigned char>(pattern[position])) != 0) {
        ++position;
    }
    return position < pattern.size() && pattern[position] == 'i';
}

std::string last_two_characters(const std::string& name) {
    if (name.size() < 2) {
        throw std::out_of_range("invalid string position");
    }
    return name.substr(name.size() - 2);
}

}  // namespace

std::string format_barcode_number(const std::string& pattern, int number, bool variant_12a) {
    if (!is_normalised_pattern(pattern)) {
        throw std::runtime_error("Invalid normalised pattern: " + pattern);
    }
    std::string name = (boost::format(pattern) % number).str();
    if (variant_12a && number == 12) {
        name += "a";
    }
    return name;
}

// Outer "barcode05" and inner "barcode03" give "barcode_external05_internal03".
std::string join_dual_barcode_name(const std::string& outer_name, const std::string& inner_name) {
    return external_prefix() + last_two_characters(outer_name) + internal_infix() +
            last_two_characters(inner_name);
}

}  // namespace plovan::server_query

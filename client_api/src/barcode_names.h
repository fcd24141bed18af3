#pragma once
// Barcode names from a kit's name pattern.

#include <string>

namespace plovan::server_query {

/// `number` formatted through `pattern`, which must hold exactly one "%"
/// followed by zero or more digits and "i" (text may follow): the digits are
/// the width, a leading 0 pads with zeros ("barcode%02i" and 5 give
/// "barcode05"). With `variant_12a` set, 12 gets a trailing "a". Throws
/// std::runtime_error "Invalid normalised pattern: <pattern>" otherwise.
std::string format_barcode_number(const std::string& pattern, int number, bool variant_12a);

/// "barcode_external" + the last two characters of outer_name + "_internal"
/// + the last two characters of inner_name. Throws std::out_of_range
/// "invalid string position" when a name is shorter than two characters.
std::string join_dual_barcode_name(const std::string& outer_name, const std::string& inner_name);

}  // namespace plovan::server_query

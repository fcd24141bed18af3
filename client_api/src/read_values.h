#pragma once
// Values of a called read that the SAM output reads, with the failures every
// builder reports the same way.

#include <string>

namespace interfaces {
class ReadHolder;
}
namespace quarn::data_wrappers {
class Metadata;
}

namespace plovan {

// The string viewed by the read's sequence dataset. Throws std::runtime_error
// "Read <read_id> does not contain a sequence! Cannot generate SAM line." when
// the dataset is absent (std::out_of_range for a missing read_id) and "Data
// does not view string data." when it views something else.
const std::string& get_read_sequence(const interfaces::ReadHolder& read);

// The string under key; "" when the key is absent or holds another type.
const std::string& string_or_empty(const quarn::data_wrappers::Metadata& metadata,
                                   const std::string& key);

}  // namespace plovan

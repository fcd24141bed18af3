#pragma once
// The "ServerInformation" part of a server's internal-state JSON.

#include <string>

namespace plovan::server_query {

/// The value of the member "ServerInformation" of the JSON object in
/// `state_json`, written back as compact JSON. Throws std::runtime_error
/// "ServerInformation field not found in internal state json." when the text
/// is not a JSON object with that member. Neither reading nor writing
/// recurses, so a deeply nested text cannot exhaust the stack.
std::string extract_server_information(const std::string& state_json);

}  // namespace plovan::server_query

#pragma once

#include <map>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace quarn::data_wrappers {
class Metadata;
}

namespace ipc_tools {

// Keys of the registration items.
const std::string& client_name_key();       // "client_name"
const std::string& client_uid_key();        // "client_uid"
const std::string& minimap_version_key();   // "minimap_version"
const std::string& server_version_key();    // "server_version"
const std::string& timeout_interval_key();  // "timeout_interval"

// One basecalling parameter that a CONNECT text may carry, with the value
// type it is meant to hold.
struct ParameterSpec {
    std::string key;
    std::type_index type;
};

// The 37 basecalling parameters in the order they are written. Built afresh
// on each call, so it is safe from any thread.
std::vector<ParameterSpec> parameter_schema();

// Parses a parameter text: zero or more items ">key=value". An empty text
// gives an empty map; a malformed text gives nothing. A later item replaces
// an earlier one of the same key; a value may hold "=".
std::optional<std::map<std::string, std::string>> parse_parameter_string(const std::string& text);

// ">" + key + "=" + value in unsigned decimal.
std::string format_parameter(const std::string& key, unsigned int value);

// The items of every schema parameter that `parameters` holds, in schema
// order; other keys are not written. Floating-point values are written in
// fixed form with six decimals whatever the process locale. Throws
// std::invalid_argument for a value containing ">", which the server would
// read as the start of another item, or a NUL character, and passes on the
// exceptions of Metadata::to_string for types it cannot print.
std::string serialise_parameters(const quarn::data_wrappers::Metadata& parameters);

// Throws std::invalid_argument naming `what` when `value` holds ">" or a NUL
// character (which would end the request text there).
void check_item_value(const std::string& what, const std::string& value);

// Throws std::invalid_argument naming `what` when `text`, which leads a
// request text ahead of its items (a configuration name, a file path), holds
// ":>", where the server would take the items to begin, or a NUL character.
void check_leading_text(const std::string& what, const std::string& text);

}  // namespace ipc_tools

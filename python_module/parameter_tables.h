#pragma once

// Client parameters from a Python dict. The library takes a Metadata whose
// values must have exact types, while a Python caller writes plain ints,
// floats, bools, strings and lists: two fixed tables give every accepted key
// its expected type, and each value is converted to that type.

#include "data_model/metadata.h"
#include "plovan/read.h"

#include <pybind11/pybind11.h>

#include <map>
#include <optional>
#include <string>
#include <typeinfo>

namespace pybasecall {

namespace py = pybind11;

using ParamTypes = std::map<std::string, const std::type_info*>;

/// The keys the library client interprets itself; built when the module is
/// loaded, never changed.
extern const ParamTypes client_param_types;
/// The basecalling-configuration keys that travel to the server.
const ParamTypes& config_param_types();

/// Converts value to the expected type and stores it under key, replacing an
/// earlier value. Strings take a str, a list of str (joined by blanks) or
/// None (""); any other value throws py::cast_error, as does a value that
/// does not convert to the other types. A list holding anything but str
/// throws std::runtime_error "Could not convert python list to string.". An
/// expected type without a conversion stores nothing.
void set_metadata_from_python(quarn::data_wrappers::Metadata& metadata,
                              const std::string& key,
                              py::handle value,
                              const std::type_info& expected);

/// Appends the list's strings to out, one blank between two items (an empty
/// item adds only its blank, and nothing is put before the first text while
/// out is empty). Returns false at the first item that is not a str, with out
/// keeping what was appended so far.
bool str_list_to_std_string(const py::list& items, std::string& out);

/// What one set_params dict asks of every library client.
struct ClientParams {
    quarn::data_wrappers::Metadata metadata;
    std::optional<plovan::Read::Priority> priority;
};

/// The dict's items in its order: table keys converted into the metadata,
/// "priority" taken as a read_priority value. Returns nothing when a key is
/// in neither table; throws for a key that is not a str and for a value that
/// does not convert.
std::optional<ClientParams> params_from_dict(const py::dict& params);

}  // namespace pybasecall

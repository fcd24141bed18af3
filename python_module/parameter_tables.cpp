/*
 * Turns a set_params dict into ClientParams. Each key is looked up first in the configuration
 * table and then in the client table, and the expected type found there picks the conversion: text
 * goes through store_text and every other type through the store_cast chain. Both tables feed one
 * Metadata, priority is handled on its own, and an unknown key stops the whole conversion.
 */
#include "python_module/parameter_tables.h"

#include "python_module/read_conversions.h"

#include <cstdint>
#include <stdexcept>

namespace pybasecall {

namespace {

// Stores the value converted to the expected type when that is one of the
// listed ones; stores nothing for any other type.
template <typename T, typename... Rest>
void store_cast(quarn::data_wrappers::Metadata& metadata,
                const std::string& key,
                py::handle value,
                const std::type_info& expected) {
    // Each instantiation compares one listed type with the runtime type_info; on a miss it
    // recurses into the rest, and if constexpr ends the chain. For an expected uint32_t, the list
    // in set_metadata_from_python tries bool, then int32_t, then uint32_t, which casts. A type not
    // in the list falls off the end and stores nothing.
    if (expected == typeid(T)) {
        // py::cast throws py::cast_error when the value does not convert, so a str given for a
        // timeout fails before anything is stored under its key.
        metadata.set(key, py::cast<T>(value));
    } else if constexpr (sizeof...(Rest) > 0) {
        store_cast<Rest...>(metadata, key, value, expected);
    }
}

void store_text(quarn::data_wrappers::Metadata& metadata,
                const std::string& key,
                py::handle value) {
    // Checked in this order: str, then None (stored as an empty string), then list; anything else
    // throws.
    if (PyUnicode_Check(value.ptr()) != 0) {
        metadata.set(key, py::cast<std::string>(value));
        return;
    }
    if (value.is_none()) {
        metadata.set(key, std::string());
        return;
    }
    if (PyList_Check(value.ptr()) != 0) {
        std::string joined;
        // joined starts empty, so the first text gets no leading blank. A non-str item throws, and
        // nothing is stored for this key.
        if (!str_list_to_std_string(py::reinterpret_borrow<py::list>(value), joined)) {
            throw std::runtime_error("Could not convert python list to string.");
        }
        metadata.set(key, std::move(joined));
        return;
    }
    // A path object, a tuple or a number stored as "" would connect the
    // client without the alignment index or barcode kits the caller named.
    throw py::cast_error("Parameter '" + key + "' takes a str, a list of str or None.");
}

}  // namespace

// Keys the library client reads itself; the unsigned width given for each decides how its Python
// int is cast.
const ParamTypes client_param_types = {
        {"client_name", &typeid(std::string)},
        {"query_timeout", &typeid(std::uint32_t)},
        {"pass_read_timeout", &typeid(std::uint32_t)},
        {"server_file_load_timeout", &typeid(std::uint32_t)},
        {"connection_timeout", &typeid(std::uint32_t)},
        {"reconnect_timeout", &typeid(std::uint32_t)},
        {"max_reads_queued", &typeid(std::uint64_t)},
        {"max_message_size", &typeid(std::uint64_t)},
        {"max_server_read_failures", &typeid(std::uint64_t)},
};

const ParamTypes& config_param_types() {
    // Built once, on the first call, as a function-local static, and returned by reference
    // afterwards.
    static const ParamTypes types = {
            {"barcode_kits", &typeid(std::string)},
            {"num_extra_bases_trim", &typeid(std::int32_t)},
            {"require_barcodes_both_ends", &typeid(bool)},
            {"allow_inferior_barcodes", &typeid(bool)},
            {"detect_barcodes", &typeid(bool)},
            {"detect_adapter", &typeid(bool)},
            {"detect_primer", &typeid(bool)},
            {"detect_mid_strand_barcodes", &typeid(bool)},
            {"detect_mid_strand_adapter", &typeid(bool)},
            {"min_score_barcode_front", &typeid(float)},
            {"min_score_barcode_rear", &typeid(float)},
            {"min_score_barcode_mask", &typeid(float)},
            {"min_score_barcode_mid", &typeid(float)},
            {"min_score_adapter_mid", &typeid(float)},
            {"min_score_adapter", &typeid(float)},
            {"min_score_primer", &typeid(float)},
            {"enable_trim_barcodes", &typeid(bool)},
            {"trim_adapters", &typeid(bool)},
            {"trim_primers", &typeid(bool)},
            {"lamp_kit", &typeid(std::string)},
            {"min_score_lamp", &typeid(float)},
            {"min_score_lamp_mask", &typeid(float)},
            {"min_score_lamp_target", &typeid(float)},
            {"additional_lamp_context_bases", &typeid(std::uint64_t)},
            {"min_length_lamp_context", &typeid(std::uint64_t)},
            {"min_length_lamp_target", &typeid(std::uint64_t)},
            {"align_ref", &typeid(std::string)},
            {"align_type", &typeid(std::string)},
            {"bed_file", &typeid(std::string)},
            {"minimap_opt_string", &typeid(std::string)},
            {"move_and_trace_enabled", &typeid(bool)},
            {"post_out", &typeid(bool)},
            {"do_read_splitting", &typeid(bool)},
            {"max_read_split_depth", &typeid(std::uint32_t)},
            {"min_score_read_splitting", &typeid(float)},
            {"barcode_list", &typeid(std::string)},
            {"pair_by_channel", &typeid(bool)},
    };
    return types;
}

void set_metadata_from_python(quarn::data_wrappers::Metadata& metadata,
                              const std::string& key,
                              py::handle value,
                              const std::type_info& expected) {
    if (expected == typeid(std::string)) {
        store_text(metadata, key, value);
    } else {
        // Strings were handled by store_text above; these are the only other types that a table
        // entry can name and have a conversion for.
        store_cast<bool, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double>(
                metadata, key, value, expected);
    }
}

bool str_list_to_std_string(const py::list& items, std::string& out) {
    // Example: with out empty, ["a", "", "b"] gives "a", then "a " for the empty item, then "a  b"
    // with two blanks.
    for (const py::object& item : list_snapshot(items)) {
        if (PyUnicode_Check(item.ptr()) == 0) {
            return false;
        }
        // Only a non-empty out gets a blank, so a leading empty item leaves no trace: ["", "x"]
        // gives "x". When out already holds text on entry, the first item does get a blank.
        if (!out.empty()) {
            out += ' ';
        }
        out += py::cast<std::string>(item);
    }
    return true;
}

std::optional<ClientParams> params_from_dict(const py::dict& params) {
    ClientParams converted;
    const ParamTypes& config_types = config_param_types();
    // The dict is walked in its own order, through a snapshot; str_key throws for a key that is
    // not a str.
    for (const auto& [key_object, value] : dict_snapshot(params)) {
        const std::string key = str_key(key_object);
        if (const auto config = config_types.find(key); config != config_types.end()) {
            set_metadata_from_python(converted.metadata, key, value, *config->second);
        } else if (const auto client = client_param_types.find(key);
                   client != client_param_types.end()) {
            set_metadata_from_python(converted.metadata, key, value, *client->second);
        } else if (key == "priority") {
            // Kept apart from the metadata, because set_params applies it to each client through
            // set_priority.
            converted.priority = py::cast<plovan::Read::Priority>(value);
        } else {
            // An unknown key returns at once. Everything converted so far is dropped along with
            // converted, so set_params stores nothing and reports failed.
            return std::nullopt;
        }
    }
    return converted;
}

}  // namespace pybasecall

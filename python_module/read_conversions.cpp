/*
 * Converts read dicts into plovan::Read objects and called reads back into dicts and NumPy arrays.
 * dict_to_readholder walks a snapshot of the dict and sends each key to one of two handlers.
 * take_required handles the five keys a read must have, and take_optional handles the nine
 * optional keys that optional_metadata_key renames. Each handler checks the exact Python type
 * first, and one refusal ends the conversion. The return path runs readholder_to_dict into
 * metadata_to_dict and datasets_to_dict, which turn one entry at a time into a Python value.
 */
#include "python_module/read_conversions.h"

#include "python_module/align_results_record.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace pybasecall {

namespace {

using quarn::data_wrappers::DataType;
using quarn::data_wrappers::DataView;
using quarn::data_wrappers::Metadata;

// The largest unsigned 32-bit value: a read_tag of 4294967296 or -1 is refused even though both
// fit the int64 cast.
constexpr std::uint64_t k_max_read_tag = 4294967295ULL;

// The outcome of converting one key; no makes dict_to_readholder return false at once.
enum class Accepted { no, yes };

bool is_float(py::handle value) {
    return PyFloat_Check(value.ptr()) != 0;
}

// bool is an int subclass, so True and False pass here and convert as 1 and 0.
bool is_int(py::handle value) {
    return PyLong_Check(value.ptr()) != 0;
}

// Subclasses of str pass too; an int passed where a float is expected does not, so daq_offset=0 is
// refused while 0.0 is accepted.
bool is_str(py::handle value) {
    return PyUnicode_Check(value.ptr()) != 0;
}

void store_float(plovan::Read& read, const char* key, py::handle value) {
    // The double is narrowed to float, so digits beyond float precision are lost in the stored
    // metadata.
    read.get_metadata().set(key, static_cast<float>(PyFloat_AsDouble(value.ptr())));
}

// The raw signal is copied element by element at the array's byte stride:
// a field of a packed structured array or a view into a byte buffer may put
// its samples at any byte, so neither the stride nor the address is assumed
// to be a multiple of two. Stride 0 and negative strides walk the same way.
std::vector<std::int16_t> copy_samples(const py::array& samples) {
    // The caller has already checked that the array is one-dimensional, so shape(0) is its whole
    // length.
    const auto count = static_cast<std::size_t>(samples.shape(0));
    const py::ssize_t stride = samples.strides(0);
    const auto* first = static_cast<const unsigned char*>(samples.data());
    std::vector<std::int16_t> copy(count);
    // Only a stride of exactly two bytes is contiguous; an empty array skips the block copy and
    // returns an empty vector.
    if (count != 0 && stride == static_cast<py::ssize_t>(sizeof(std::int16_t))) {
        // Contiguous: one block copy, whatever the address.
        std::memcpy(copy.data(), first, count * sizeof(std::int16_t));
        return copy;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The offset is computed signed, so for a reversed view with stride -2, sample i is read
        // 2*i bytes before the first one.
        std::memcpy(&copy[i], first + static_cast<py::ssize_t>(i) * stride, sizeof(std::int16_t));
    }
    return copy;
}

// One known key of a read dict; Accepted::no ends the conversion.
Accepted take_required(const std::string& key, py::handle value, plovan::Read& read) {
    if (key == "read_tag") {
        if (!is_int(value)) {
            return Accepted::no;
        }
        // A value beyond 64 bits throws py::cast_error here rather than being refused.
        const auto tag = py::cast<std::int64_t>(value);
        if (tag < 0 || static_cast<std::uint64_t>(tag) > k_max_read_tag) {
            return Accepted::no;
        }
        read.set_read_tag(static_cast<std::uint64_t>(tag));
        return Accepted::yes;
    }
    if (key == "raw_data") {
        // Equivalence to int16 also refuses the other byte order.
        if (!py::isinstance<py::array_t<std::int16_t>>(value)) {
            return Accepted::no;
        }
        // Borrowing adds a reference without copying; the samples are copied by copy_samples.
        const auto samples = py::reinterpret_borrow<py::array>(value);
        // A 2-D int16 array is refused even though its type matched.
        if (samples.ndim() != 1) {
            return Accepted::no;
        }
        read.get_datasets().emplace(dataset::raw_data, DataView(copy_samples(samples), true));
        return Accepted::yes;
    }
    if (key == "read_id") {
        if (!is_str(value)) {
            return Accepted::no;
        }
        auto text = py::cast<std::string>(value);
        // An empty read_id is refused and does not count toward the five required keys.
        if (text.empty()) {
            return Accepted::no;
        }
        read.get_metadata().set("read_id", std::move(text));
        return Accepted::yes;
    }
    // daq_offset or daq_scaling
    if (!is_float(value)) {
        return Accepted::no;
    }
    store_float(read, key.c_str(), value);
    return Accepted::yes;
}

Accepted take_optional(const std::string& metadata_key,
                       const std::string& key,
                       py::handle value,
                       plovan::Read& read) {
    Metadata& metadata = read.get_metadata();
    if (key == "override_scaling") {
        // PyBool_Check is exact, so override_scaling=1 is refused.
        if (!PyBool_Check(value.ptr())) {
            return Accepted::no;
        }
        // Comparing with the Py_True singleton turns the Python bool into a C++ bool.
        metadata.set(metadata_key, value.ptr() == Py_True);
    } else if (key == "channel" || key == "mux") {
        if (!is_int(value)) {
            return Accepted::no;
        }
        // Out-of-range channel or mux values throw py::cast_error; mux is then cast to unsigned,
        // so -1 is stored as 4294967295.
        const auto number = py::cast<std::int32_t>(value);
        if (key == "channel") {
            metadata.set(metadata_key, number);
        } else {
            metadata.set(metadata_key, static_cast<std::uint32_t>(number));
        }
    } else if (key == "start_time" || key == "duration") {
        if (!is_int(value)) {
            return Accepted::no;
        }
        // Both values are stored as uint64, so the cast throws for a negative number.
        metadata.set(metadata_key, py::cast<std::uint64_t>(value));
    } else if (key == "run_id") {
        if (!is_str(value)) {
            return Accepted::no;
        }
        metadata.set(metadata_key, py::cast<std::string>(value));
    } else {
        // The remaining keys that reach this point are scaling_med, scaling_mad and sampling_rate,
        // each stored as float.
        if (!is_float(value)) {
            return Accepted::no;
        }
        store_float(read, metadata_key.c_str(), value);
    }
    return Accepted::yes;
}

// Each of these names, when accepted, adds one to the count that dict_to_readholder compares with
// 5.
bool is_required_key(const std::string& key) {
    return key == "read_tag" || key == "raw_data" || key == "read_id" || key == "daq_offset" ||
            key == "daq_scaling";
}

// The metadata key an optional read-dict key is stored under; null for a key
// the conversion ignores.
const char* optional_metadata_key(const std::string& key) {
    // Three dict keys are renamed in the metadata; the other six keep their names.
    static const std::pair<const char*, const char*> keys[] = {
            {"override_scaling", "scaling_override"},
            {"scaling_med", "scaling_override_median"},
            {"scaling_mad", "scaling_override_med_abs_dev"},
            {"channel", "channel"},
            {"mux", "mux"},
            {"run_id", "run_id"},
            {"sampling_rate", "sampling_rate"},
            {"start_time", "start_time"},
            {"duration", "duration"},
    };
    for (const auto& [dict_key, metadata_key] : keys) {
        if (key == dict_key) {
            return metadata_key;
        }
    }
    return nullptr;
}

// Sets value from the metadata's number when its type is one of the listed
// ones; false for any other type.
template <typename T, typename... Rest>
bool number_to_python(const Metadata& metadata,
                      const std::string& key,
                      const std::type_info& type,
                      py::object& value) {
    // The types are tried left to right with exact typeid equality; a uint32 entry, for example,
    // falls through bool to int32 before it matches.
    if (type == typeid(T)) {
        const T* number = nullptr;
        if (!metadata.get(key, number)) {
            // Reached only when keys_and_types reported a key that get cannot return.
            throw std::out_of_range("Could not find key '" + key + "' in map.");
        }
        value = py::cast(*number);
        return true;
    }
    // The recursion stops at the last listed type, so an unlisted type yields false and no value.
    if constexpr (sizeof...(Rest) > 0) {
        return number_to_python<Rest...>(metadata, key, type, value);
    }
    return false;
}

// There is no default case: an id not listed returns null, and dataset_to_python skips that entry.
const char* dataset_name(dataset id) {
    switch (id) {
        case dataset::raw_data: return "raw_data";
        case dataset::sequence: return "sequence";
        case dataset::qstring: return "qstring";
        case dataset::movement: return "movement";
        case dataset::flipflop_trace: return "flipflop_trace";
        case dataset::state_data: return "state_data";
        case dataset::rle_base: return "rle_base";
        case dataset::rle_shape: return "rle_shape";
        case dataset::rle_scale: return "rle_scale";
        case dataset::rle_weight: return "rle_weight";
        case dataset::rle_index: return "rle_index";
        case dataset::rle_runlength: return "rle_runlength";
        case dataset::base_mod_probs: return "base_mod_probs";
        case dataset::align_results: return "align_results";
    }
    return nullptr;
}

// A new array of T shaped like the view: (rows, columns) when the view has
// rows, else (count).
template <typename T>
py::array shaped_array(const DataView& view, DataType expected) {
    if (view.type() != expected) {
        throw std::runtime_error("Invalid array type requested.");
    }
    // A view with 3 rows and 4 columns gives a (3, 4) array; the array is left unfilled here and
    // data_view_to_array copies into it.
    if (view.rows() != 0) {
        return py::array_t<T>(
                {static_cast<py::ssize_t>(view.rows()), static_cast<py::ssize_t>(view.columns())});
    }
    return py::array_t<T>(static_cast<py::ssize_t>(view.count()));
}

// An alignment table is recognised only by its first field being named "Genome".
bool is_alignment_table(const DataView& view) {
    return !view.fields().empty() && view.fields().front().m_name == "Genome";
}

}  // namespace

py::str library_text(const std::string& text) {
    PyObject* decoded =
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    // With "replace", invalid bytes do not fail, so null here means a failure such as out of
    // memory, with the Python error already set.
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

std::string str_key(py::handle key) {
    // The check runs first so that a bytes key throws cast_error instead of being decoded as text.
    if (!is_str(key)) {
        throw py::cast_error("Unable to cast Python instance of type " +
                             py::str(py::type::handle_of(key)).cast<std::string>() +
                             " to C++ type 'std::string'");
    }
    return py::cast<std::string>(key);
}

// Each borrow takes a new strong reference, so items stay alive if the caller's code empties the
// dict during conversion.
std::vector<std::pair<py::object, py::object>> dict_snapshot(const py::dict& dict) {
    std::vector<std::pair<py::object, py::object>> items;
    items.reserve(dict.size());
    for (const auto& [key, value] : dict) {
        items.emplace_back(py::reinterpret_borrow<py::object>(key),
                           py::reinterpret_borrow<py::object>(value));
    }
    return items;
}

std::vector<py::object> list_snapshot(const py::list& list) {
    std::vector<py::object> items;
    items.reserve(list.size());
    for (const py::handle item : list) {
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return items;
}

bool dict_to_readholder(const py::dict& read_dict, plovan::Read& read) {
    // Dict keys are unique, so reaching 5 means each required key was seen and accepted exactly
    // once.
    int required_accepted = 0;
    // An int subclass beyond 64 bits is converted through its own __int__.
    for (const auto& [key_object, value] : dict_snapshot(read_dict)) {
        const std::string key = str_key(key_object);
        if (is_required_key(key)) {
            if (take_required(key, value, read) == Accepted::no) {
                return false;
            }
            ++required_accepted;
        } else if (const char* metadata_key = optional_metadata_key(key)) {
            if (take_optional(metadata_key, key, value, read) == Accepted::no) {
                return false;
            }
        }
    }
    return required_accepted == 5;
}

py::dict readholder_to_dict(const plovan::Read& read) {
    py::dict dict;
    // Tags go through py::int_, so their unsigned values arrive in Python as plain ints.
    dict["read_tag"] = py::int_(read.get_read_tag());
    dict["sub_tag"] = py::int_(read.get_sub_tag());
    dict["priority"] = py::cast(read.get_priority());
    dict["metadata"] = metadata_to_dict(read.get_metadata());
    dict["datasets"] = datasets_to_dict(read.get_datasets());
    return dict;
}

py::dict metadata_to_dict(const Metadata& metadata) {
    py::dict dict;
    for (const auto& key_and_type : metadata.keys_and_types()) {
        metadata_value_to_python(dict, metadata, key_and_type);
    }
    return dict;
}

void metadata_value_to_python(py::dict& dict,
                              const Metadata& metadata,
                              const std::pair<std::string, const std::type_info*>& key_and_type) {
    const std::string& key = key_and_type.first;
    const std::type_info& type = *key_and_type.second;
    py::object value;
    // Strings pass through library_text so that non-UTF-8 metadata cannot make the whole
    // conversion throw.
    if (type == typeid(std::string)) {
        const std::string* text = nullptr;
        if (!metadata.get(key, text)) {
            throw std::out_of_range("Could not find key '" + key + "' in map.");
        }
        value = library_text(*text);
    } else if (!number_to_python<bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                                 std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float,
                                 double>(metadata, key, type, value)) {
        // A type with no Python counterpart leaves no entry, so the dict can have fewer keys than
        // the metadata.
        return;
    }
    dict[py::str(key)] = std::move(value);
}

py::dict datasets_to_dict(const DatasetMap& datasets) {
    py::dict dict;
    for (const auto& entry : datasets) {
        dataset_to_python(dict, entry);
    }
    return dict;
}

void dataset_to_python(py::dict& dict, const DatasetMap::value_type& entry) {
    const char* name = dataset_name(entry.first);
    if (name == nullptr) {
        return;
    }
    const DataView& view = entry.second;
    // String datasets become str; every other type goes to data_view_to_array.
    if (view.type() == quarn::data_wrappers::dt_string) {
        dict[name] = library_text(view.get_string());
    } else {
        dict[name] = data_view_to_array(view);
    }
}

py::array data_view_to_array(const DataView& view) {
    namespace dw = quarn::data_wrappers;
    py::array array;
    switch (view.type()) {
        case dw::dt_int8: array = shaped_array<std::int8_t>(view, dw::dt_int8); break;
        case dw::dt_int16: array = shaped_array<std::int16_t>(view, dw::dt_int16); break;
        case dw::dt_int32: array = shaped_array<std::int32_t>(view, dw::dt_int32); break;
        case dw::dt_int64: array = shaped_array<std::int64_t>(view, dw::dt_int64); break;
        case dw::dt_uint8: array = shaped_array<std::uint8_t>(view, dw::dt_uint8); break;
        case dw::dt_uint16: array = shaped_array<std::uint16_t>(view, dw::dt_uint16); break;
        case dw::dt_uint32: array = shaped_array<std::uint32_t>(view, dw::dt_uint32); break;
        case dw::dt_uint64: array = shaped_array<std::uint64_t>(view, dw::dt_uint64); break;
        case dw::dt_float: array = shaped_array<float>(view, dw::dt_float); break;
        case dw::dt_double: array = shaped_array<double>(view, dw::dt_double); break;
        // A data table whose first field is not "Genome" returns an empty float64 array before the
        // size check, so it never throws.
        case dw::dt_data_table:
            if (is_alignment_table(view)) {
                // One AlignResults record for each row of the table; the bytes are copied below.
                array = py::array_t<apps::AlignResults>(static_cast<py::ssize_t>(view.count()));
                break;
            }
            return py::array_t<double>(0);
        default: return py::array_t<double>(0);
    }
    const auto item_size = static_cast<std::size_t>(array.itemsize());
    // The check ensures that count times item size is the size of the view's buffer, so the memcpy
    // below stays within both buffers.
    if (item_size != view.element_size()) {
        throw std::runtime_error("Python data type size (" + std::to_string(item_size) +
                                 ") for DataType " + std::to_string(view.type()) +
                                 " does not match input data size (" +
                                 std::to_string(view.element_size()) + ")");
    }
    // For a 3 by 4 int32 view, count is 12 and the copy is 48 bytes.
    const std::size_t bytes = view.count() * item_size;
    // An empty view skips memcpy, because mutable_data of a zero-length array may not be a usable
    // address.
    if (bytes != 0) {
        std::memcpy(array.mutable_data(), view.data(), bytes);
    }
    return array;
}

}  // namespace pybasecall

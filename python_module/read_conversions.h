#pragma once

// Reads between Python and the library: a read dict with a NumPy raw signal
// into a plovan::Read, and a called read (metadata, datasets, alignment
// table) back into dicts and NumPy arrays. Every value is copied: no Python
// object keeps a reference into library memory and no library object into
// Python memory. Every function here needs the interpreter lock.

#include "data_model/data_view.h"
#include "data_model/metadata.h"
#include "data_model/read_holder.h"
#include "plovan/read.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace pybasecall {

namespace py = pybind11;

/// Library text as a Python str. Text that is not UTF-8 (the server's, a
/// file name's) is decoded with replacement characters rather than refused,
/// so one bad byte never costs the caller a read or a result.
py::str library_text(const std::string& text);

/// The text of a dict key that must be a str; any other key (bytes
/// included) throws py::cast_error.
std::string str_key(py::handle key);

/// What a caller's dict or list holds now, every item held by a strong
/// reference. Converting an item may run the caller's code (__index__,
/// __float__, __bool__, __int__, a mapping's keys() or __getitem__), and that
/// code may change or empty the container: a loop over the snapshot neither
/// touches a freed item nor loses the items still to come. Taking it runs no
/// Python code.
std::vector<std::pair<py::object, py::object>> dict_snapshot(const py::dict& dict);
std::vector<py::object> list_snapshot(const py::list& list);

/// Fills an empty read from a read dict, visiting the dict's items in order.
/// Returns true when read_tag, raw_data, read_id, daq_offset and daq_scaling
/// were all accepted; a refused value of a known key ends the conversion
/// with false (what was stored stays in the read, which the caller drops).
/// Unknown keys are ignored. Throws py::cast_error for a non-str key and for
/// values of the accepted Python type that do not fit their target (a
/// read_tag beyond 64 bits, a channel beyond 32 bits, a negative start_time).
bool dict_to_readholder(const py::dict& read_dict, plovan::Read& read);

/// "read_tag", "sub_tag", "priority", "metadata", "datasets", in this order.
py::dict readholder_to_dict(const plovan::Read& read);

/// One entry per key of a type with a Python counterpart, in key order.
py::dict metadata_to_dict(const quarn::data_wrappers::Metadata& metadata);
inline py::dict config_details_to_dict(const quarn::data_wrappers::Metadata& details) {
    return metadata_to_dict(details);
}
/// Sets dict[key] from the metadata's value; a type without a Python
/// counterpart leaves the dict unchanged. Throws std::out_of_range "Could not
/// find key '<key>' in map." when the metadata holds no such value.
void metadata_value_to_python(py::dict& dict,
                              const quarn::data_wrappers::Metadata& metadata,
                              const std::pair<std::string, const std::type_info*>& key_and_type);

/// One entry per known dataset id, under its name, in id order.
py::dict datasets_to_dict(const DatasetMap& datasets);
void dataset_to_python(py::dict& dict, const DatasetMap::value_type& entry);

/// A new C-ordered array holding a copy of the view's elements: numeric views
/// by their element type (2-D when the view has rows), an alignment table as
/// apps::AlignResults records; any other view gives an empty float64 array.
/// Throws std::runtime_error when the view's element size is not the
/// array's item size.
py::array data_view_to_array(const quarn::data_wrappers::DataView& view);

}  // namespace pybasecall

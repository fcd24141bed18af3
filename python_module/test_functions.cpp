/*
 * Builds fixed sample metadata, datasets, reads and configuration details in C++ and passes each
 * through one of the module's conversion functions, returning the Python-side result for Python
 * tests to compare against expected values. Each function rebuilds its inputs on every call, so
 * they share no state and may be called in any order.
 */
#include "python_module/test_functions.h"

#include "python_module/parameter_tables.h"
#include "python_module/read_conversions.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace pybasecall {

namespace {

using quarn::data_wrappers::DataView;
using quarn::data_wrappers::MatrixView;
using quarn::data_wrappers::Metadata;

// The value does not fit in 32 bits, so it shows whether a conversion keeps the full 64-bit tag.
constexpr std::uint64_t k_sample_read_tag = 4294967286ULL;  // 2^32 - 10

// Each key holds a different C++ type (string, int32, float, uint64), so one conversion exercises
// four kinds of value.
Metadata sample_metadata() {
    Metadata metadata;
    metadata.set("read_id", std::string("Test read-id"));
    metadata.set("channel", std::int32_t{4});
    metadata.set("daq_scaling", 2.7F);
    // At about twelve billion, the duration exceeds 2^32 and would lose its high bits in any
    // 32-bit field.
    metadata.set("duration", std::uint64_t{12000450138ULL});
    return metadata;
}

// The three datasets differ in shape: 1000 int16 samples counting 0 to 999, a 100 by 40 byte
// matrix filled with 128, and a ten-letter sequence.
DatasetMap sample_datasets() {
    DatasetMap datasets;
    std::vector<std::int16_t> samples(1000);
    std::iota(samples.begin(), samples.end(), std::int16_t{0});
    datasets.emplace(dataset::raw_data, DataView(std::move(samples), true));

    std::vector<std::uint8_t> states(100 * 40, 128);
    // The shape is taken from `states` before the vector is moved into the DataView, while data()
    // still refers to the vector's buffer.
    const MatrixView shape(states.data(), 100, 40);
    datasets.emplace(dataset::state_data, DataView(shape, std::move(states)));

    datasets.emplace(dataset::sequence, DataView(std::string("ACGTCGTGTT"), true));
    return datasets;
}

}  // namespace

py::dict test_metadata_to_dict() {
    return metadata_to_dict(sample_metadata());
}

py::dict test_datasets_to_dict() {
    return datasets_to_dict(sample_datasets());
}

// Converts a dictionary shaped like one from Python into a Read and back again. An empty dict in
// the result means dict_to_readholder refused the input.
py::dict test_dict_to_readholder() {
    // Fills 100 samples with the values 0 to 99 through an unchecked view. The loop bound matches
    // the array size, so no index goes out of range.
    py::array_t<std::int16_t> samples(100);
    auto elements = samples.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < 100; ++i) {
        elements(i) = static_cast<std::int16_t>(i);
    }
    py::dict read_dict;
    read_dict["read_tag"] = k_sample_read_tag;
    read_dict["read_id"] = "test_read";
    read_dict["daq_offset"] = 1.5;
    read_dict["daq_scaling"] = 2.5;
    read_dict["override_scaling"] = true;
    read_dict["scaling_med"] = 3.5;
    read_dict["scaling_mad"] = 4.5;
    read_dict["raw_data"] = samples;

    plovan::Read read;
    if (!dict_to_readholder(read_dict, read)) {
        return py::dict();
    }
    return readholder_to_dict(read);
}

// Builds a Read directly, with the sample metadata plus a float daq_offset and the sample
// datasets, and converts it to a dictionary.
py::dict test_readholder_to_dict() {
    plovan::Read read;
    read.set_read_tag(k_sample_read_tag);
    read.set_priority(plovan::Read::MEDIUM_PRIORITY);
    Metadata& metadata = read.get_metadata();
    metadata = sample_metadata();
    metadata.set("daq_offset", 1.8F);
    read.get_datasets() = sample_datasets();
    return readholder_to_dict(read);
}

// Returns a pair: whether every item was a string, and the joined text as passed through
// library_text.
py::tuple test_str_list_concat(const py::list& items) {
    std::string joined;
    const bool all_strings = str_list_to_std_string(items, joined);
    return py::make_tuple(all_strings, library_text(joined));
}

// Uses fixed values, zero temperature and offset and false flags among them, so the expected
// dictionary is known in advance.
py::dict test_config_details_to_dict() {
    Metadata details;
    details.set("config_name", std::string("test_config_filename.cfg"));
    details.set("model_type", std::string("test_model_type"));
    details.set("model_version_id", std::string("test_model_version_id"));
    details.set("model_stride", std::uint64_t{1});
    details.set("label_length", std::uint64_t{1});
    details.set("temp_weight", 0.0F);
    details.set("temp_bias", 0.0F);
    details.set("qscore_scale", 1.0F);
    details.set("qscore_offset", 0.0F);
    details.set("int8_mode", false);
    details.set("duplex", false);
    return config_details_to_dict(details);
}

}  // namespace pybasecall

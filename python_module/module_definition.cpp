/*
 * Fills the module at import. It registers the NumPy record layout for alignment results, then
 * adds the client class, the four enumerations and the test helpers. Each enumeration maps library
 * enumerators to Python names, and export_values also sets every name on the module itself. A name
 * used in two enumerations would therefore meet on the module.
 */
#include "python_module/module_definition.h"

#include "python_module/align_results_record.h"
#include "python_module/test_functions.h"

#include "plovan/read.h"
#include "plovan/types.h"

namespace pybasecall {

namespace {

void define_enums(py::module_& module) {
    using plovan::ConnectionStatus;
    // The library's error value is shown as error_state. Each name is reachable both as
    // status.connected and as the module attribute connected.
    py::enum_<ConnectionStatus>(module, "status")
            .value("disconnected", ConnectionStatus::disconnected)
            .value("preparing_connection", ConnectionStatus::preparing_connection)
            .value("loading_config", ConnectionStatus::loading_config)
            .value("loading_alignment_index", ConnectionStatus::loading_alignment_index)
            .value("loading_bed_file", ConnectionStatus::loading_bed_file)
            .value("connecting", ConnectionStatus::connecting)
            .value("connected", ConnectionStatus::connected)
            .value("error_state", ConnectionStatus::error)
            .export_values();

    // align_index_no_seq (10) and file_load_timeout (11) have no Python name;
    // a call that returns one still gives a "result" of that value.
    using plovan::Result;
    py::enum_<Result>(module, "result")
            .value("success", Result::success)
            .value("no_connection", Result::no_connection)
            .value("already_connected", Result::already_connected)
            .value("not_ready", Result::not_ready)
            .value("timed_out", Result::timed_out)
            .value("invalid_response", Result::invalid_response)
            .value("basecall_config_unavailable", Result::basecall_config_unavailable)
            .value("barcode_kit_unavailable", Result::barcode_kit_unavailable)
            .value("align_index_unavailable", Result::align_index_unavailable)
            .value("bed_file_unavailable", Result::bed_file_unavailable)
            .value("failed", Result::failed)
            .value("bad_request", Result::bad_request)
            .value("bad_reply", Result::bad_reply)
            .value("invalid_aligner_options", Result::invalid_aligner_options)
            .export_values();

    using plovan::PassReadResult;
    // The library's success is named read_accepted, so its exported name differs from the success
    // that result has already set on the module.
    py::enum_<PassReadResult>(module, "pass_read_result")
            .value("read_accepted", PassReadResult::success)
            .value("not_accepting_reads", PassReadResult::not_accepting_reads)
            .value("queue_full", PassReadResult::queue_full)
            .value("bad_read", PassReadResult::bad_read)
            .export_values();

    using Priority = plovan::Read::Priority;
    // read_priority is the type that params_from_dict casts to for the priority key, so that key
    // accepts these values.
    py::enum_<Priority>(module, "read_priority")
            .value("high_priority", Priority::HIGH_PRIORITY)
            .value("medium_priority", Priority::MEDIUM_PRIORITY)
            .value("low_priority", Priority::LOW_PRIORITY)
            .export_values();
}

// Exposes the conversion helpers to Python tests, each with a one-line docstring.
void define_test_functions(py::module_& module) {
    module.def("test_metadata_to_dict", &test_metadata_to_dict,
               "Helper function for use in testing conversion of Metadata objects to a Python "
               "dicts");
    module.def("test_datasets_to_dict", &test_datasets_to_dict,
               "Helper function for use in testing conversion of DatasetMap objects to Python "
               "dicts.");
    module.def("test_dict_to_readholder", &test_dict_to_readholder,
               "Helper function for use in testing conversion of python dict to ReadHolder "
               "object.");
    module.def("test_readholder_to_dict", &test_readholder_to_dict,
               "Helper function for use in testing conversion of a ReadHolder object to a python "
               "dict.");
    module.def("test_str_list_concat", &test_str_list_concat,
               "Helper function for use in testing the str_list_to_std_string() function.");
    module.def("test_config_details_to_dict", &test_config_details_to_dict,
               "Helper function for use in testing the config_details_to_dict() function.");
}

}  // namespace

// Each listed name must be a member of AlignResults. The record's fields follow this order, and
// any member left out is absent from the NumPy dtype.
void register_align_results_dtype() {
    PYBIND11_NUMPY_DTYPE(apps::AlignResults, genome, direction, genome_start, genome_end,
                         strand_start, strand_end, num_events, num_insertions, num_deletions,
                         num_aligned, num_correct, coverage, identity, accuracy, score, bed_hits,
                         mapping_quality, secondary_alignment, supplementary_alignment);
}

// The dtype is registered first, during import, so it is in place before any client method can be
// called to return alignment records.
void define_module(py::module_& module) {
    register_align_results_dtype();
    define_client_class(module);
    define_enums(module);
    define_test_functions(module);
}

}  // namespace pybasecall

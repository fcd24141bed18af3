#pragma once

// The module's test functions: each builds fixed sample data afresh and runs
// it through one conversion, so that Python tests can check the conversions
// without a server.

#include <pybind11/pybind11.h>

namespace pybasecall {

namespace py = pybind11;

py::dict test_metadata_to_dict();
py::dict test_datasets_to_dict();
py::dict test_dict_to_readholder();
py::dict test_readholder_to_dict();
py::tuple test_str_list_concat(const py::list& items);
py::dict test_config_details_to_dict();

}  // namespace pybasecall

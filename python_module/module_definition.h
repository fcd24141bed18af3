#pragma once

#include <pybind11/pybind11.h>

namespace pybasecall {

/// Defines everything the module shows, in this order: the alignment-results
/// record type, the class "PlovanClient", the enumerations "status",
/// "result", "pass_read_result" and "read_priority" (each enumerator also a
/// module attribute), and the six test functions.
void define_module(pybind11::module_& module);

/// The class "PlovanClient" with its members in registration order.
void define_client_class(pybind11::module_& module);

}  // namespace pybasecall

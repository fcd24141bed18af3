/*
 * Exposes PlovanClientPy to Python as the class PlovanClient, binding each method to a Python name
 * with its argument names, defaults and docstring. The constructor takes address and config, plus
 * num_threads, which defaults to 1. pass_read and pass_reads default wait_duration_ms to 0, and
 * finish defaults timeout to 0. The server queries are bound as static methods, so Python calls
 * them on the class without an instance. __repr__ maps to PlovanClientPy::repr and has no
 * docstring.
 */
#include "python_module/docstrings.h"
#include "python_module/module_definition.h"
#include "python_module/plovan_client_py.h"

namespace pybasecall {

// Meant to be called once per module: pybind11 refuses to register the same C++ type a second
// time.
void define_client_class(py::module_& module) {
    // Arguments named with py::arg may also be given by keyword in Python, as in pass_read(read,
    // wait_duration_ms=100). pass_reads gets docs::pass_read as its docstring, so the two show the
    // same help text.
    py::class_<PlovanClientPy>(module, "PlovanClient")
            .def(py::init<const std::string&, const std::string&, int>(), py::arg("address"),
                 py::arg("config"), py::arg("num_threads") = 1, docs::init)
            .def("set_params", &PlovanClientPy::set_params, py::arg("params"), docs::set_params)
            .def("get_status", &PlovanClientPy::get_status, docs::get_status)
            .def("get_error_message", &PlovanClientPy::get_error_message, docs::get_error_message)
            .def("get_internal_state", &PlovanClientPy::get_internal_state,
                 docs::get_internal_state)
            .def("connect", &PlovanClientPy::connect, docs::connect)
            .def("pass_read", &PlovanClientPy::pass_read, py::arg("read"),
                 py::arg("wait_duration_ms") = 0, docs::pass_read)
            .def("pass_reads", &PlovanClientPy::pass_reads, py::arg("reads"),
                 py::arg("wait_duration_ms") = 0, docs::pass_read)
            .def("get_completed_reads", &PlovanClientPy::get_completed_reads,
                 docs::get_completed_reads)
            .def("finish", &PlovanClientPy::finish, py::arg("timeout") = 0, docs::finish)
            .def("disconnect", &PlovanClientPy::disconnect, docs::disconnect)
            .def("get_basecalling_config", &PlovanClientPy::get_basecalling_config,
                 docs::get_basecalling_config)
            .def("get_alignment_sam_header", &PlovanClientPy::get_alignment_sam_header,
                 docs::get_alignment_sam_header)
            .def("__repr__", &PlovanClientPy::repr)
            // The server queries take their two arguments by position only.
            .def_static("get_barcode_kits", &PlovanClientPy::get_barcode_kits,
                        docs::get_barcode_kits)
            .def_static("get_lamp_kits", &PlovanClientPy::get_lamp_kits, docs::get_lamp_kits)
            .def_static("get_server_stats", &PlovanClientPy::get_server_stats,
                        docs::get_server_stats)
            .def_static("get_server_information", &PlovanClientPy::get_server_information,
                        docs::get_server_information)
            .def_static("get_server_internal_state", &PlovanClientPy::get_server_internal_state,
                        docs::get_server_internal_state)
            .def_static("get_software_version", &PlovanClientPy::get_software_version,
                        docs::get_software_version)
            .def_static("get_protocol_version", &PlovanClientPy::get_protocol_version,
                        docs::get_protocol_version);
}

}  // namespace pybasecall

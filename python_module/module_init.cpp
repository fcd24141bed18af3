// The module's entry point. It is written out rather than made by
// PYBIND11_MODULE so that the interpreter check is one tested function.

#include "python_module/interpreter_check.h"
#include "python_module/module_definition.h"

#include <pybind11/pybind11.h>

namespace {

PyModuleDef pybasecall_module_definition;

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_pybasecall() {
    const char* compiled =
            PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    if (!pybasecall::interpreter_version_accepted(compiled, running)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the "
                     "interpreter version is incompatible: %s.",
                     compiled, running);
        return nullptr;
    }
    PYBIND11_ENSURE_INTERNALS_READY
    auto module = pybind11::module_::create_extension_module("pybasecall", nullptr,
                                                             &pybasecall_module_definition);
    try {
        pybasecall::define_module(module);
        return module.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}

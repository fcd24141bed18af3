#pragma once

// The module is built for one minor version of CPython; loading it into any
// other would mix two object layouts.

#include <cstring>

namespace pybasecall {

/// True when the interpreter's version text (Py_GetVersion()) belongs to the
/// compiled "major.minor": it begins with that text and the character after
/// it is no decimal digit, so "3.11.4" and "3.11a" match "3.11" while "3.110"
/// and "3.10.2" do not.
inline bool interpreter_version_accepted(const char* compiled, const char* runtime) {
    const std::size_t length = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, length) != 0) {
        return false;
    }
    const char next = runtime[length];
    return next < '0' || next > '9';
}

}  // namespace pybasecall

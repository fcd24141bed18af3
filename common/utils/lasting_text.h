#pragma once

#include <string>

// Defines `const std::string& name()`, a text made at its first use and never
// destroyed. Engine threads the caller never joined may still use texts like
// these while the process destroys its statics at exit.
#define PLOVAN_LASTING_TEXT(name, text)                           \
    const std::string& name() {                                   \
        static const std::string& value = *new std::string(text); \
        return value;                                             \
    }

#pragma once

#include <functional>
#include <string>

namespace common::platform {

// Sends one message to the platform's debugger output channel. This
// platform has none: by default the message goes to the system log at debug
// priority. Thread-safe.
void debug_output(const std::string& message);

using DebugOutputFunction = std::function<void(const std::string&)>;

// Replaces the function that receives debugger messages and returns the one
// it replaces; an empty function restores the default. Lets a host process
// (or a test) collect the messages.
DebugOutputFunction set_debug_output_function(DebugOutputFunction function);

}  // namespace common::platform

#pragma once

#include <string>

namespace common::platform {

// The full path of the running executable as the platform reports it, or an
// empty string when it reports none.
std::string running_executable_path();

}  // namespace common::platform

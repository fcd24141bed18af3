#pragma once

namespace common {

// Names the calling thread for debuggers and profilers where the platform
// offers it; a name longer than the platform allows is cut. Never fails:
// a null name or a platform error leaves the name as it was.
void set_current_thread_name(const char* name);

}  // namespace common

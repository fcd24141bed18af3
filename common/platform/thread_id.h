#pragma once

#include <cstdint>

namespace common::platform {

// The calling thread's numeric id as the operating system shows it (the
// kernel thread id), so trace lines can be matched with debugger and
// profiler views.
std::uint64_t current_thread_id();

}  // namespace common::platform

#pragma once

#include <cstddef>

namespace common::platform {

// Longest thread name the platform keeps, in bytes, without the terminator.
constexpr std::size_t max_thread_name_length = 15;

// Gives the calling thread `name`, cut to max_thread_name_length bytes.
// Errors are ignored: a thread name is a debugging aid only.
void set_native_thread_name(const char* name) noexcept;

}  // namespace common::platform

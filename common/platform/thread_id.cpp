#include "common/platform/thread_id.h"

#include <unistd.h>

namespace common::platform {

std::uint64_t current_thread_id() {
    // The id never changes for a thread, so ask the kernel only once.
    thread_local const std::uint64_t id = static_cast<std::uint64_t>(::gettid());
    return id;
}

}  // namespace common::platform

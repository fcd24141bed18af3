/*
 * Names the calling thread through pthreads, after cutting the name to the platform's limit.
 */
#include "common/platform/thread_naming.h"

#include <pthread.h>

#include <cstring>

namespace common::platform {

void set_native_thread_name(const char* name) noexcept {
    if (name == nullptr) {
        return;
    }
    // Zero-filled, so the copy stays terminated even when strncpy stops at 15 bytes.
    char truncated[max_thread_name_length + 1] = {};
    std::strncpy(truncated, name, max_thread_name_length);
    static_cast<void>(pthread_setname_np(pthread_self(), truncated));
}

}  // namespace common::platform

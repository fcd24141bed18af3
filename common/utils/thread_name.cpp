/*
 * Passes the calling thread's name straight to the platform naming call.
 */
#include "common/utils/thread_name.h"

#include "common/platform/thread_naming.h"

namespace common {

void set_current_thread_name(const char* name) {
    platform::set_native_thread_name(name);
}

}  // namespace common

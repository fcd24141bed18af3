#include "common/platform/debug_output.h"

#include <syslog.h>

#include <mutex>
#include <utility>

namespace common::platform {
namespace {

void write_to_system_log(const std::string& message) {
    ::syslog(LOG_DEBUG, "%s", message.c_str());
}

struct DebugOutputTarget {
    std::mutex function_mutex;
    // Guarded by function_mutex; copied out before it is called so a slow
    // receiver never blocks replacing it.
    DebugOutputFunction function = write_to_system_log;
};

DebugOutputTarget& target() {
    // Never destroyed: the trace writer may still send messages while the
    // process's statics are destroyed.
    static DebugOutputTarget& instance = *new DebugOutputTarget;
    return instance;
}

}  // namespace

void debug_output(const std::string& message) {
    DebugOutputFunction function;
    {
        std::lock_guard<std::mutex> lock(target().function_mutex);
        function = target().function;
    }
    function(message);
}

DebugOutputFunction set_debug_output_function(DebugOutputFunction function) {
    if (!function) {
        function = write_to_system_log;
    }
    std::lock_guard<std::mutex> lock(target().function_mutex);
    return std::exchange(target().function, std::move(function));
}

}  // namespace common::platform

#include "common/platform/executable_path.h"

#include <unistd.h>

#include <vector>

namespace common::platform {

std::string running_executable_path() {
    // readlink does not say whether it truncated, so grow the buffer until
    // the link fits with room to spare.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0) {
            return std::string();
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace common::platform

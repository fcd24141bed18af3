#include "common/platform/wake_event.h"

#include "common/utils/waiting.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace common::platform {

namespace {

// poll() on the descriptor; false on a time-out. EINTR counts as no event.
bool poll_readable(int descriptor, int timeout_ms) {
    pollfd item{descriptor, POLLIN, 0};
    const int result = ::poll(&item, 1, timeout_ms);
    if (result < 0 && errno != EINTR) {
        throw std::system_error(errno, std::system_category(), "poll on wake event");
    }
    return result > 0 && (item.revents & POLLIN) != 0;
}

}  // namespace

WakeEvent::WakeEvent() : m_descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_descriptor < 0) {
        throw std::system_error(errno, std::system_category(), "eventfd");
    }
}

WakeEvent::~WakeEvent() {
    ::close(m_descriptor);
}

void WakeEvent::set() noexcept {
    // The counter is never read back, so it stays above zero (readable) for
    // good; a full counter (EAGAIN) is readable already.
    m_set.store(true);
    const std::uint64_t one = 1;
    while (::write(m_descriptor, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

bool WakeEvent::is_set() const noexcept {
    return m_set.load();
}

bool WakeEvent::wait_for(std::chrono::steady_clock::duration timeout) const {
    const auto deadline = common::saturating_deadline(timeout);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        const auto slice = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30);
        if (poll_readable(m_descriptor, static_cast<int>(slice))) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

}  // namespace common::platform

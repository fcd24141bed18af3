#pragma once
// Orderings that the thread sanitizer cannot see for itself, because the
// synchronisation behind them happens inside a library that is not built with
// it (ZeroMQ hands a message to its I/O thread through lock-free queues of
// its own). Everything a thread did before annotate_happens_before(key) is
// taken as done before whatever a thread does after annotate_happens_after()
// of the same key. They state an order the program already has and never
// stand in for synchronisation; outside the sanitizer build they do nothing.

#if defined(__SANITIZE_THREAD__)
#define PLOVAN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLOVAN_THREAD_SANITIZER 1
#endif
#endif

#if defined(PLOVAN_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace common {

inline void annotate_happens_before(const void* key) noexcept {
#if defined(PLOVAN_THREAD_SANITIZER)
    __tsan_release(const_cast<void*>(key));
#else
    (void)key;
#endif
}

inline void annotate_happens_after(const void* key) noexcept {
#if defined(PLOVAN_THREAD_SANITIZER)
    __tsan_acquire(const_cast<void*>(key));
#else
    (void)key;
#endif
}

}  // namespace common

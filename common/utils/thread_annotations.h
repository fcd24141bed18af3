#pragma once
// Lock annotations that clang's thread-safety analysis checks
// (-Wthread-safety, an error in the clang build); under other compilers they
// expand to nothing.
//
//     mutable common::Mutex m_mutex;
//     std::uint64_t m_count PLOVAN_GUARDED_BY(m_mutex);
//     void add_locked(std::uint64_t n) PLOVAN_REQUIRES(m_mutex);
//
// A helper that needs the lock held carries PLOVAN_REQUIRES and, unless its
// name is fixed elsewhere, ends in `_locked`.

#if defined(__clang__)
#define PLOVAN_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define PLOVAN_THREAD_ANNOTATION(attribute)
#endif

// A class whose objects are locks (common::Mutex).
#define PLOVAN_CAPABILITY(kind) PLOVAN_THREAD_ANNOTATION(capability(kind))
// A class that holds a lock for its lifetime (common::MutexLock).
#define PLOVAN_SCOPED_CAPABILITY PLOVAN_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define PLOVAN_GUARDED_BY(lock) PLOVAN_THREAD_ANNOTATION(guarded_by(lock))
// A function entered with the lock held, which it leaves held.
#define PLOVAN_REQUIRES(...) PLOVAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PLOVAN_ACQUIRE(...) PLOVAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PLOVAN_RELEASE(...) PLOVAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that touches guarded members without the lock for a reason the
// analysis cannot see; the reason is written beside it.
#define PLOVAN_NO_THREAD_SAFETY_ANALYSIS PLOVAN_THREAD_ANNOTATION(no_thread_safety_analysis)

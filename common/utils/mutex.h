#pragma once
// A mutex and its scoped lock, annotated so that clang checks every member
// declared PLOVAN_GUARDED_BY the mutex (std::mutex carries no annotations).

#include "common/utils/thread_annotations.h"

#include <mutex>

namespace common {

class PLOVAN_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds the mutex from construction to destruction, like std::lock_guard.
class PLOVAN_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) PLOVAN_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLock() PLOVAN_RELEASE() {}

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // For a condition-variable wait, which lets the mutex go while it sleeps
    // and holds it again whenever it returns; to the analysis the mutex stays
    // held throughout, which is all that code after the wait can observe.
    std::unique_lock<std::mutex>& native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace common

#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace common::diagnostics::detail {

// Holds a process-wide object that is built on first use and deliberately
// never destroyed. Tracing and state reporting may still be used by threads
// that outlive the destruction of statics at process exit (and by the
// destructors of other statics); an object kept here stays valid for them.
// The storage is static, so leak checkers still see the object as reachable.
template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }

    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }
    const T& get() const { return *std::launder(reinterpret_cast<const T*>(m_storage)); }
    T* operator->() { return &get(); }
    const T* operator->() const { return &get(); }
    T& operator*() { return get(); }
    const T& operator*() const { return get(); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace common::diagnostics::detail

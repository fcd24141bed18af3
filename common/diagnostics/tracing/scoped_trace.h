#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/diagnostics/tracing/trace_context.h"

namespace common::diagnostics::tracing {

// Traces one operation: an enter line when it is made, a leave line (with
// the elapsed time when timed) when it is destroyed, also while an exception
// leaves the operation. Belongs to the thread that made it.
//
// A disabled context never sees the operation name, so it is not copied:
// a scope or event in a disabled domain costs a shared-pointer copy and a
// few virtual calls that return at once, and allocates nothing.
class ScopedTrace {
public:
    ScopedTrace(std::shared_ptr<details::TraceContext> context,
                std::string&& name,
                bool timed = false);
    ScopedTrace(std::shared_ptr<details::TraceContext> context,
                const std::string& name,
                bool timed = false);
    ScopedTrace(std::shared_ptr<details::TraceContext> context,
                const char* name,
                bool timed = false);
    // Never throws: it runs during unwinding.
    ~ScopedTrace();

    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;
    ScopedTrace(ScopedTrace&&) = delete;
    ScopedTrace& operator=(ScopedTrace&&) = delete;

    // An event of this operation.
    void trace(const std::string& text) const;
    void trace(const char* text) const;
    // An event whose text is built only when the context is enabled.
    void trace_lazy(std::function<std::string()> text) const;

    bool is_enabled() const { return m_context->is_enabled(); }

private:
    void start();

    std::shared_ptr<details::TraceContext> m_context;
    std::string m_name;
    bool m_timed;
    std::uint64_t m_start_ns = 0;
};

}  // namespace common::diagnostics::tracing

#include "common/diagnostics/tracing/scoped_trace.h"

#include <utility>

#include "common/platform/steady_clock.h"

namespace common::diagnostics::tracing {

ScopedTrace::ScopedTrace(std::shared_ptr<details::TraceContext> context,
                         std::string&& name,
                         bool timed)
        : m_context(std::move(context)),
          m_name(std::move(name)),
          m_timed(timed) {
    start();
}

// A disabled context never looks at the name: these two keep the scope free
// of allocations on the per-read paths.
ScopedTrace::ScopedTrace(std::shared_ptr<details::TraceContext> context,
                         const std::string& name,
                         bool timed)
        : m_context(std::move(context)),
          m_timed(timed) {
    if (m_context->is_enabled()) {
        m_name = name;
    }
    start();
}

ScopedTrace::ScopedTrace(std::shared_ptr<details::TraceContext> context,
                         const char* name,
                         bool timed)
        : m_context(std::move(context)),
          m_timed(timed) {
    if (m_context->is_enabled()) {
        m_name = name;
    }
    start();
}

void ScopedTrace::start() {
    if (m_timed) {
        m_start_ns = platform::steady_clock_ns();
    }
    m_context->enter(m_name);
}

ScopedTrace::~ScopedTrace() {
    // Runs while exceptions unwind the operation: a failure to trace the
    // leave line must not end the process.
    try {
        if (m_timed) {
            m_context->leave(m_name, platform::steady_clock_ns() - m_start_ns);
        } else {
            m_context->leave(m_name);
        }
    } catch (...) {
    }
}

void ScopedTrace::trace(const std::string& text) const {
    m_context->trace(m_name, text);
}

void ScopedTrace::trace(const char* text) const {
    if (m_context->is_enabled()) {
        m_context->trace(m_name, std::string(text));
    }
}

void ScopedTrace::trace_lazy(std::function<std::string()> text) const {
    m_context->trace(m_name, std::move(text));
}

}  // namespace common::diagnostics::tracing

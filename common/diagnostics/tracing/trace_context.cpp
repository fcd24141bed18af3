/*
 * Turns each scope and event call into one formatted line on the calling thread and hands it to
 * the trace writer under the domain's mode. Each name is prefixed with the domain name and "::",
 * and each line is stamped with the current time and thread.
 */
#include "common/diagnostics/tracing/trace_context.h"

#include <utility>

#include "common/diagnostics/tracing/active_trace_context.h"
#include "common/diagnostics/tracing/trace_line_format.h"

namespace common::diagnostics::tracing::details {

// For domain "a::B" and name "run", lines carry "a::B::run".
EnabledTraceContext::EnabledTraceContext(const std::string& domain_name, TraceMode mode)
        : m_line_prefix(domain_name + "::"),
          m_mode(mode) {}

// Returns without waiting; the "tracing" thread does the output.
void EnabledTraceContext::write(std::string&& line) const {
    ActiveTraceContext::instance().write(m_mode, std::move(line));
}

void EnabledTraceContext::enter(const std::string& name) {
    write(format_enter_line(TraceLineStamp::now(), full_name(name)));
}

void EnabledTraceContext::leave(const std::string& name, std::uint64_t duration_ns) {
    write(format_leave_line(TraceLineStamp::now(), full_name(name), duration_ns));
}

void EnabledTraceContext::leave(const std::string& name) {
    write(format_leave_line(TraceLineStamp::now(), full_name(name)));
}

void EnabledTraceContext::trace(const std::string& name,
                                const std::string& text,
                                std::uint64_t duration_ns) {
    write(format_trace_line(TraceLineStamp::now(), full_name(name), text, duration_ns));
}

// The text is built at once, since this context is always enabled.
void EnabledTraceContext::trace(const std::string& name, std::function<std::string()> text) {
    trace(name, text());
}

void EnabledTraceContext::trace(const std::string& name, const std::string& text) {
    write(format_trace_line(TraceLineStamp::now(), full_name(name), text));
}

}  // namespace common::diagnostics::tracing::details

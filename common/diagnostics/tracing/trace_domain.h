#pragma once

#include <memory>
#include <string>
#include <typeinfo>

#include "common/diagnostics/tracing/scoped_trace.h"
#include "common/diagnostics/tracing/trace_context.h"

namespace common::diagnostics::tracing {

// The context that the trace rules give the domain `domain_name`: the one
// shared disabled context, or a new enabled context. Thread-safe.
std::shared_ptr<details::TraceContext> get_trace_context(std::string domain_name);

namespace details {
// The qualified name of a type as written in source ("basecall_service::ReadBuffer"):
// demangled, with every "class " and "struct " removed.
std::string qualified_type_name(const std::type_info& type);
// The prefix of high-frequency domains, which only an exact rule enables.
inline constexpr const char* high_frequency_prefix = "kelvix::";
}  // namespace details

// A traced class derives from TraceDomain on itself; free functions use an
// empty tag type as T. Each domain asks the trace rules for its context once,
// at first use, and keeps it for the life of the process (it is never
// destroyed, so threads still tracing at process exit stay safe). Every
// operation is thread-safe.
template <typename T>
class TraceDomain {
public:
    static std::string domain_name() { return details::qualified_type_name(typeid(T)); }
    static std::string prefixed_domain_name() {
        return details::high_frequency_prefix + domain_name();
    }

    static std::shared_ptr<details::TraceContext> trace_context() {
        static const std::shared_ptr<details::TraceContext>& context =
                *new std::shared_ptr<details::TraceContext>(get_trace_context(domain_name()));
        return context;
    }

    // The context of the high-frequency ("kelvix::") domain, for operations
    // that run for every read.
    static std::shared_ptr<details::TraceContext> prefixed_trace_context() {
        static const std::shared_ptr<details::TraceContext>& context =
                *new std::shared_ptr<details::TraceContext>(
                        get_trace_context(prefixed_domain_name()));
        return context;
    }

    // Untimed scopes. The name is copied only for an enabled domain.
    static ScopedTrace trace_scope(std::string&& name) {
        return ScopedTrace(trace_context(), std::move(name));
    }
    static ScopedTrace trace_scope(const std::string& name) {
        return ScopedTrace(trace_context(), name);
    }
    static ScopedTrace trace_scope(const char* name) { return ScopedTrace(trace_context(), name); }
    static ScopedTrace prefixed_trace_scope(std::string&& name) {
        return ScopedTrace(prefixed_trace_context(), std::move(name));
    }
    static ScopedTrace prefixed_trace_scope(const std::string& name) {
        return ScopedTrace(prefixed_trace_context(), name);
    }
    static ScopedTrace prefixed_trace_scope(const char* name) {
        return ScopedTrace(prefixed_trace_context(), name);
    }

    // One event in the domain, outside any scope.
    static void trace(const std::string& name, const std::string& text) {
        trace_context()->trace(name, text);
    }

protected:
    TraceDomain() = default;
    ~TraceDomain() = default;
};

// The same as TraceDomain, for classes that name their base through a helper.
template <typename T>
class TraceDomainHelper : public TraceDomain<T> {
protected:
    TraceDomainHelper() = default;
    ~TraceDomainHelper() = default;
};

}  // namespace common::diagnostics::tracing

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/diagnostics/tracing/trace_mode.h"

namespace common::diagnostics::tracing::details {

// The trace sink of one domain, shared by every thread that traces in it and
// immutable once made. Names and texts are formatted on the calling thread;
// output happens on the "tracing" thread, so no call waits for I/O.
class TraceContext {
public:
    virtual ~TraceContext() = default;

    virtual void enter(const std::string& name) = 0;
    virtual void leave(const std::string& name, std::uint64_t duration_ns) = 0;
    virtual void leave(const std::string& name) = 0;
    virtual void trace(const std::string& name,
                       const std::string& text,
                       std::uint64_t duration_ns) = 0;
    // The text function is called at most once, on the calling thread, and
    // only when the context is enabled.
    virtual void trace(const std::string& name, std::function<std::string()> text) = 0;
    virtual void trace(const std::string& name, const std::string& text) = 0;
    virtual bool is_enabled() const = 0;
};

// Formats each call into one trace line and hands it to the trace writer.
class EnabledTraceContext final : public TraceContext {
public:
    // `domain_name` is the full name of the domain; `mode` is never none or
    // exclude.
    EnabledTraceContext(const std::string& domain_name, TraceMode mode);

    void enter(const std::string& name) override;
    void leave(const std::string& name, std::uint64_t duration_ns) override;
    void leave(const std::string& name) override;
    void trace(const std::string& name,
               const std::string& text,
               std::uint64_t duration_ns) override;
    void trace(const std::string& name, std::function<std::string()> text) override;
    void trace(const std::string& name, const std::string& text) override;
    bool is_enabled() const override { return true; }

private:
    std::string full_name(const std::string& name) const { return m_line_prefix + name; }
    void write(std::string&& line) const;

    // The domain name followed by "::".
    const std::string m_line_prefix;
    const TraceMode m_mode;
};

// Does nothing; one instance serves every disabled domain.
class DisabledTraceContext final : public TraceContext {
public:
    void enter(const std::string&) override {}
    void leave(const std::string&, std::uint64_t) override {}
    void leave(const std::string&) override {}
    void trace(const std::string&, const std::string&, std::uint64_t) override {}
    void trace(const std::string&, std::function<std::string()>) override {}
    void trace(const std::string&, const std::string&) override {}
    bool is_enabled() const override { return false; }
};

}  // namespace common::diagnostics::tracing::details

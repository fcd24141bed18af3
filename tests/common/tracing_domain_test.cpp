/*
 * Tests TraceDomain, which names a trace domain after a C++ type and hands out its trace context.
 * It also tests ScopedTrace, which writes an enter line when constructed and a leave line when
 * destroyed, through a context. The types in tracing_test give known qualified names, including a
 * template and an anonymous namespace. With no rules loaded, every domain is expected to get the
 * rule store's shared disabled context, which never evaluates lazy texts. RecordingContext logs
 * each call as text, so the expected order compares at once.
 */
#include "common/diagnostics/tracing/trace_domain.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/diagnostics/tracing/trace_rules.h"

namespace tracing_test {
// Derives from TraceDomain of itself; the other types here are used only for their names.
class ReadBuffer : public common::diagnostics::tracing::TraceDomain<ReadBuffer> {};
struct ConnectedInfo {};
template <typename T>
class Holder {};
namespace {
class ScopedSection {};
}  // namespace
}  // namespace tracing_test

namespace {

using common::diagnostics::tracing::ScopedTrace;
using common::diagnostics::tracing::TraceDomain;
using common::diagnostics::tracing::details::DisabledTraceContext;
using common::diagnostics::tracing::details::TraceContext;

TEST(TraceDomain, NamesAreQualifiedTypeNamesWithoutClassOrStruct) {
    EXPECT_EQ(TraceDomain<tracing_test::ReadBuffer>::domain_name(), "tracing_test::ReadBuffer");
    EXPECT_EQ(TraceDomain<tracing_test::ReadBuffer>::prefixed_domain_name(),
              "kelvix::tracing_test::ReadBuffer");
    EXPECT_EQ(TraceDomain<tracing_test::ConnectedInfo>::domain_name(),
              "tracing_test::ConnectedInfo");
    EXPECT_EQ(TraceDomain<tracing_test::Holder<tracing_test::ConnectedInfo>>::domain_name(),
              "tracing_test::Holder<tracing_test::ConnectedInfo>");
    // An anonymous namespace is expected to appear as (anonymous namespace) in the qualified name.
    EXPECT_EQ(TraceDomain<tracing_test::ScopedSection>::domain_name(),
              "tracing_test::(anonymous namespace)::ScopedSection");
}

// Relies on the global rule store holding no rules in this process.
TEST(TraceDomain, WithoutRulesEveryDomainSharesTheDisabledContext) {
    const auto context = TraceDomain<tracing_test::ReadBuffer>::trace_context();
    EXPECT_FALSE(context->is_enabled());
    EXPECT_EQ(context, TraceDomain<tracing_test::ConnectedInfo>::prefixed_trace_context());
    EXPECT_EQ(context, common::diagnostics::tracing::TraceRuleStore::instance().disabled_context());
    // Asked once: later calls give the same context.
    EXPECT_EQ(context, TraceDomain<tracing_test::ReadBuffer>::trace_context());
}

TEST(TraceDomain, DisabledDomainNeverBuildsLazyTexts) {
    const auto scope = TraceDomain<tracing_test::ReadBuffer>::prefixed_trace_scope("pass_read");
    // Each lazy text throws if evaluated, so a disabled context that built one would fail the test
    // with an exception.
    scope.trace_lazy([]() -> std::string { throw std::logic_error("evaluated"); });
    scope.trace("event");
    DisabledTraceContext().trace("x",
                                 [&]() -> std::string { throw std::logic_error("evaluated"); });
}

// Records every call, as the trace writer would see them.
class RecordingContext : public TraceContext {
public:
    void enter(const std::string& name) override { calls.push_back("enter " + name); }
    // The timed overload records a different word, so the test can tell which leave was chosen.
    void leave(const std::string& name, std::uint64_t) override {
        calls.push_back("leave timed " + name);
        throw_if_asked();
    }
    void leave(const std::string& name) override {
        calls.push_back("leave " + name);
        throw_if_asked();
    }
    void trace(const std::string& name, const std::string& text, std::uint64_t) override {
        calls.push_back("trace timed " + name + " " + text);
    }
    void trace(const std::string& name, std::function<std::string()> text) override {
        // The recorder is enabled and calls the lazy text at once, so the text shows up in order
        // with the other calls.
        calls.push_back("trace " + name + " " + text());
    }
    void trace(const std::string& name, const std::string& text) override {
        calls.push_back("trace " + name + " " + text);
    }
    bool is_enabled() const override { return true; }

    std::vector<std::string> calls;
    // When set, both leave overloads throw after recording, which exercises the destructor's
    // handling.
    bool throw_on_leave = false;

private:
    void throw_if_asked() const {
        if (throw_on_leave) {
            throw std::runtime_error("leave failed");
        }
    }
};

using Calls = std::vector<std::string>;

TEST(ScopedTrace, EntersAndLeavesAroundItsEventsAlsoWhenTheOperationThrows) {
    auto context = std::make_shared<RecordingContext>();
    try {
        ScopedTrace scope(context, "connect");
        scope.trace("step");
        scope.trace(std::string("text"));
        scope.trace_lazy([] { return std::string("lazy"); });
        throw std::runtime_error("operation failed");
    } catch (const std::runtime_error&) {
    }
    { ScopedTrace timed(context, std::string("set_connection_id"), true); }

    // The leave line comes after the throw, written by the destructor during unwinding. Passing
    // true as the third argument makes the scope use the timed leave.
    EXPECT_EQ(context->calls,
              (Calls{"enter connect", "trace connect step", "trace connect text",
                     "trace connect lazy", "leave connect", "enter set_connection_id",
                     "leave timed set_connection_id"}));
}

TEST(ScopedTrace, DestructorSwallowsFailuresOfTheLeaveLine) {
    auto context = std::make_shared<RecordingContext>();
    context->throw_on_leave = true;
    // Leave throws after recording, and the destructor has to catch it, because an exception
    // leaving a destructor calls std::terminate.
    EXPECT_NO_THROW({ ScopedTrace scope(context, "op"); });
    EXPECT_EQ(context->calls, (Calls{"enter op", "leave op"}));
}

}  // namespace

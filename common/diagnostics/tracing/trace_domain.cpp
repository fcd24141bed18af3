#include "common/diagnostics/tracing/trace_domain.h"

#include <boost/core/demangle.hpp>

namespace common::diagnostics::tracing {
namespace details {
namespace {

void erase_all(std::string& text, const std::string& word) {
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word)) {
        text.erase(at, word.size());
    }
}

}  // namespace

std::string qualified_type_name(const std::type_info& type) {
    // Some platforms spell run-time type names with "class " and "struct "
    // in front of every class; the names of rules have neither.
    auto name = boost::core::demangle(type.name());
    erase_all(name, "class ");
    erase_all(name, "struct ");
    return name;
}

}  // namespace details

std::shared_ptr<details::TraceContext> get_trace_context(std::string) {
    static ::common::diagnostics::detail::NoDestructor<const std::shared_ptr<details::TraceContext>> disabled(
        std::make_shared<details::DisabledTraceContext>());
    return *disabled;
}

}  // namespace common::diagnostics::tracing

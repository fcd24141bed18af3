#include "common/diagnostics/tracing/trace_domain.h"

#include <boost/core/demangle.hpp>

#include "common/diagnostics/tracing/trace_rules.h"
#include "common/logger/logging.h"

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

std::shared_ptr<details::TraceContext> get_trace_context(std::string domain_name) {
    const auto& rules = TraceRuleStore::instance();
    const auto mode = rules.mode_for(domain_name);
    if (mode == TraceMode::none) {
        return rules.disabled_context();
    }
    if (mode == TraceMode::verbose_log) {
        // Lines for the verbose logger are worth making only if a verbose
        // record would reach a sink now; the trial record is dropped unwritten.
        const logging::detail::OpenedRecord trial(&logging::verbose::get,
                                                  logging::SeverityLevel::verbose);
        if (!trial.record) {
            return rules.disabled_context();
        }
    }
    return std::make_shared<details::EnabledTraceContext>(domain_name, mode);
}

}  // namespace common::diagnostics::tracing

#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/diagnostics/tracing/trace_context.h"
#include "common/diagnostics/tracing/trace_mode.h"

namespace common::diagnostics::tracing {

// The trace rules: which domains are traced and where their lines go.
//
// A rule file has one rule per line: a domain name, or a prefix ending in
// "*", optionally followed by a mode word (trace_mode_from_word; none given,
// or one starting with "#", means the default mode). Blank lines and lines
// whose first word starts with "#" are skipped, lines with an unknown mode
// word are ignored, and further words are ignored. For one pattern the first
// rule wins.
//
// A domain is disabled when an exclusion names it (exactly, or by prefix,
// high-frequency "kelvix::" domains included); otherwise its mode is that of
// its exact rule, else (not for "kelvix::" domains) that of the longest
// matching prefix rule, else it is disabled.
//
// Thread-safe.
class TraceRuleStore {
public:
    // The process's store, created at first use with the rules of the file
    // that KYR_BASECALL_TRACE_CONFIG names (an unreadable file gives none).
    // Never destroyed.
    static TraceRuleStore& instance();

    // An empty store with the default mode verbose_log.
    TraceRuleStore();

    TraceRuleStore(const TraceRuleStore&) = delete;
    TraceRuleStore& operator=(const TraceRuleStore&) = delete;

    void read_rules(std::istream& input);
    void add_rule(const std::string& pattern, TraceMode mode);
    bool is_excluded(const std::string& domain_name) const;
    void set_default_mode(TraceMode mode);
    // No rule and no exclusion.
    bool empty() const;

    // The mode the rules give `domain_name`; none when it is disabled.
    TraceMode mode_for(const std::string& domain_name) const;

    // The one context shared by every disabled domain.
    const std::shared_ptr<details::TraceContext>& disabled_context() const {
        return m_disabled_context;
    }

private:
    bool is_excluded_locked(const std::string& domain_name) const;

    mutable std::mutex m_rules_mutex;
    // Guarded by m_rules_mutex. Descending order puts a longer prefix before
    // its own beginning, so the first prefix that matches is the longest.
    std::map<std::string, TraceMode, std::greater<>> m_prefix_rules;
    std::map<std::string, TraceMode, std::greater<>> m_exact_rules;
    std::set<std::string, std::greater<>> m_prefix_exclusions;
    std::set<std::string, std::greater<>> m_exact_exclusions;
    TraceMode m_default_mode = TraceMode::verbose_log;

    const std::shared_ptr<details::TraceContext> m_disabled_context;
};

}  // namespace common::diagnostics::tracing

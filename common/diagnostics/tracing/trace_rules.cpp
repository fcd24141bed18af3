/*
 * Keeps the trace rules in four guarded containers, exact and prefix rules plus exact and prefix
 * exclusions. read_rules parses a rule stream into add_rule calls, and add_rule sorts each pattern
 * into one of those containers. mode_for then answers per domain in a fixed order: exclusions,
 * exact rules, the high-frequency block, then prefix rules. instance() builds the process's store
 * once and loads the file named by the environment before any caller receives it. Every public
 * member takes m_rules_mutex; is_excluded_locked expects the caller to hold it already.
 */
#include "common/diagnostics/tracing/trace_rules.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/diagnostics/tracing/trace_domain.h"

namespace common::diagnostics::tracing {
namespace {

// A text shorter than the prefix compares unequal. An empty prefix matches every text, so the
// pattern "*" becomes a prefix rule for all domains.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Splits a pattern into its text and whether it is a prefix ("*" at the end).
std::pair<std::string, bool> split_pattern(const std::string& pattern) {
    if (!pattern.empty() && pattern.back() == '*') {
        return {pattern.substr(0, pattern.size() - 1), true};
    }
    return {pattern, false};
}

}  // namespace

TraceRuleStore& TraceRuleStore::instance() {
    // Allocated and never deleted, so the store outlives static destructors that may still trace.
    static TraceRuleStore& store = *new TraceRuleStore;
    // The initialisation of a function-local static runs once, and other threads wait for it, so
    // no caller sees the store before the file's rules are in.
    static const bool environment_read = [] {
        if (const char* path = std::getenv("KYR_BASECALL_TRACE_CONFIG")) {
            std::ifstream file(path);
            if (file) {
                store.read_rules(file);
            }
        }
        return true;
    }();
    (void)environment_read;
    return store;
}

TraceRuleStore::TraceRuleStore()
        : m_disabled_context(std::make_shared<details::DisabledTraceContext>()) {}

void TraceRuleStore::read_rules(std::istream& input) {
    std::string line;
    while (std::getline(input, line)) {
        // Words are split at white space, which takes a carriage return of a
        // CRLF line ending with it.
        std::istringstream words(line);
        std::string pattern;
        // Extraction fails on a blank or all-white line. A successful read gives a non-empty word,
        // so indexing [0] is in range.
        if (!(words >> pattern) || pattern[0] == '#') {
            continue;
        }
        std::string mode_word;
        TraceMode mode;
        // Lines with no mode word take the default mode at the time they are read, so
        // set_default_mode must come before read_rules to affect them. A default of none drops
        // such lines.
        if (!(words >> mode_word) || mode_word[0] == '#') {
            std::lock_guard<std::mutex> lock(m_rules_mutex);
            mode = m_default_mode;
        } else {
            mode = trace_mode_from_word(mode_word);
        }
        // An unknown mode word gives none and the line is skipped. An "exclude" word reaches
        // add_rule like any other mode.
        if (mode != TraceMode::none) {
            add_rule(pattern, mode);
        }
    }
}

void TraceRuleStore::add_rule(const std::string& pattern, TraceMode mode) {
    // The pattern "a::*" gives text "a::" with is_prefix true, while "a::b" stays an exact
    // pattern.
    const auto [text, is_prefix] = split_pattern(pattern);
    std::lock_guard<std::mutex> lock(m_rules_mutex);
    if (mode == TraceMode::exclude) {
        (is_prefix ? m_prefix_exclusions : m_exact_exclusions).insert(text);
    } else {
        // emplace keeps an existing entry: the first rule for a pattern wins.
        (is_prefix ? m_prefix_rules : m_exact_rules).emplace(text, mode);
    }
}

bool TraceRuleStore::is_excluded(const std::string& domain_name) const {
    std::lock_guard<std::mutex> lock(m_rules_mutex);
    return is_excluded_locked(domain_name);
}

bool TraceRuleStore::is_excluded_locked(const std::string& domain_name) const {
    if (m_exact_exclusions.count(domain_name) > 0) {
        return true;
    }
    for (const auto& prefix : m_prefix_exclusions) {
        if (starts_with(domain_name, prefix)) {
            return true;
        }
    }
    return false;
}

void TraceRuleStore::set_default_mode(TraceMode mode) {
    std::lock_guard<std::mutex> lock(m_rules_mutex);
    m_default_mode = mode;
}

bool TraceRuleStore::empty() const {
    std::lock_guard<std::mutex> lock(m_rules_mutex);
    return m_prefix_rules.empty() && m_exact_rules.empty() && m_prefix_exclusions.empty() &&
            m_exact_exclusions.empty();
}

TraceMode TraceRuleStore::mode_for(const std::string& domain_name) const {
    std::lock_guard<std::mutex> lock(m_rules_mutex);
    // An exclusion overrides every rule, including an exact one for the same name.
    if (is_excluded_locked(domain_name)) {
        return TraceMode::none;
    }
    // With the rules "a::* stdout" and "a::b trace_file", "a::b" gets trace_file here, and "a::c"
    // falls through to the prefix rules and gets stdout.
    if (const auto exact = m_exact_rules.find(domain_name); exact != m_exact_rules.end()) {
        return exact->second;
    }
    // High-frequency domains run for every read: only an exact rule may
    // enable them, never a broad prefix.
    if (starts_with(domain_name, details::high_frequency_prefix)) {
        return TraceMode::none;
    }
    for (const auto& [prefix, mode] : m_prefix_rules) {
        if (starts_with(domain_name, prefix)) {
            return mode;
        }
    }
    return TraceMode::none;
}

}  // namespace common::diagnostics::tracing

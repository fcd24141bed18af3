/*
 * Collects the trace settings from client setters under one mutex and applies them once, when
 * initialise first runs. Initialise copies the settings under the lock. It then gives the custom
 * sink, folder and identifier to the trace writer, sets the default mode on the rule store, and
 * reads the rule file. Values set after the first initialise are stored but never applied.
 */
#include "common/diagnostics/tracing/context_builder.h"

#include <fstream>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "common/diagnostics/tracing/active_trace_context.h"
#include "common/diagnostics/tracing/trace_rules.h"
#include "common/logger/logging.h"

namespace common::diagnostics::tracing {

// Letters around the identifier make it the middle of a name: an empty identifier becomes "Aa.txt"
// and is accepted, ".x" is checked as "A.xa.txt".
bool is_portable_identifier(const std::string& identifier) {
    // The identifier sits inside a file name: checked as part of one.
    return boost::filesystem::portable_name("A" + identifier + "a.txt");
}

ContextBuilder& ContextBuilder::instance() {
    // Allocated and never deleted, so the builder outlives the destruction of statics.
    static ContextBuilder& builder = *new ContextBuilder;
    return builder;
}

ContextBuilder::ContextBuilder() = default;

AbstractContextBuilder& ContextBuilder::set_custom_sink(CustomSink sink) {
    // Kept as given: the trace writer turns an empty sink into one that does
    // nothing.
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_custom_sink = std::move(sink);
    return *this;
}

AbstractContextBuilder& ContextBuilder::set_config_file(std::string path) {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_config_file = std::move(path);
    return *this;
}

AbstractContextBuilder& ContextBuilder::set_trace_folder(std::string folder) {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_trace_folder = std::move(folder);
    return *this;
}

AbstractContextBuilder& ContextBuilder::set_identifier(std::string identifier) {
    // The check runs before the lock; a rejected identifier leaves the previous one in place.
    if (is_portable_identifier(identifier)) {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        m_identifier = std::move(identifier);
    }
    return *this;
}

AbstractContextBuilder& ContextBuilder::set_numeric_identifier(int identifier) {
    // For example, 7 becomes "7" and -1 is ignored.
    if (identifier >= 0) {
        set_identifier(std::to_string(identifier));
    }
    return *this;
}

void ContextBuilder::initialise() {
    bool expected = false;
    // Only the caller that flips false to true goes on. The flag is set before the settings are
    // applied, so a concurrent caller may return before they take effect.
    if (!m_initialised.compare_exchange_strong(expected, true)) {
        return;
    }
    CustomSink custom_sink;
    std::string config_file;
    std::string trace_folder;
    std::string identifier;
    {
        // Copied out so the mutex is not held while calling into the writer and the rules.
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        custom_sink = m_custom_sink;
        config_file = m_config_file;
        trace_folder = m_trace_folder;
        identifier = m_identifier;
    }

    // The sink first, then folder and identifier: the writer applies them in
    // this order to the lines that follow.
    auto& writer = ActiveTraceContext::instance();
    writer.set_custom_sink(std::move(custom_sink));
    writer.set_folder_and_identifier(std::move(trace_folder), std::move(identifier));

    auto& rules = TraceRuleStore::instance();
    rules.set_default_mode(m_default_mode);
    // Without a configuration file the rules keep only the default mode.
    if (!config_file.empty()) {
        std::ifstream file(config_file);
        if (!file) {
            // An unreadable file is logged at info level; tracing goes on with the existing rules.
            PLOVAN_LOG_INFO << "Could not read trace configuration file: " << config_file;
        } else if (rules.empty()) {
            rules.read_rules(file);
        }
    }
}

}  // namespace common::diagnostics::tracing

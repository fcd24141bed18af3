#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "common/diagnostics/copy_and_move_disabled.h"
#include "common/diagnostics/tracing/trace_mode.h"

namespace common::diagnostics::tracing {

// The trace settings of the process, collected from the client API and
// applied once by initialise. Setters return the builder for chaining.
class AbstractContextBuilder : public common::copy_and_move_disabled<AbstractContextBuilder> {
public:
    using CustomSink = std::function<void(const std::string&)>;

    // The sink of mode custom; an empty function is a sink that does nothing.
    virtual AbstractContextBuilder& set_custom_sink(CustomSink sink) = 0;
    // A rule file read by initialise when the environment's file gave no rule.
    virtual AbstractContextBuilder& set_config_file(std::string path) = 0;
    // The folder of the trace files, unless KYR_BASECALL_TRACE_FOLDER names one.
    virtual AbstractContextBuilder& set_trace_folder(std::string folder) = 0;
    // Text carried by trace file names. Taken only when every character is
    // an ASCII letter, a digit, ".", "_" or "-" (empty is taken too);
    // otherwise the previous identifier stays.
    virtual AbstractContextBuilder& set_identifier(std::string identifier) = 0;
    // A negative number changes nothing; otherwise the identifier becomes
    // the number in decimal.
    virtual AbstractContextBuilder& set_numeric_identifier(int identifier) = 0;
    // Hands the settings to the trace writer and the rules. Only the first
    // call in the process does anything; later calls return at once.
    virtual void initialise() = 0;

protected:
    AbstractContextBuilder() = default;
    virtual ~AbstractContextBuilder() = default;
};

// Whether `identifier` can be part of a portable file name (letters, digits,
// ".", "_", "-").
bool is_portable_identifier(const std::string& identifier);

// Every operation is thread-safe: clients call the setters from their own
// controlling threads.
class ContextBuilder final : public AbstractContextBuilder {
public:
    // The builder of the process; never destroyed.
    static ContextBuilder& instance();

    ContextBuilder();
    ~ContextBuilder() override = default;

    AbstractContextBuilder& set_custom_sink(CustomSink sink) override;
    AbstractContextBuilder& set_config_file(std::string path) override;
    AbstractContextBuilder& set_trace_folder(std::string folder) override;
    AbstractContextBuilder& set_identifier(std::string identifier) override;
    AbstractContextBuilder& set_numeric_identifier(int identifier) override;
    void initialise() override;

private:
    // Guards the settings below; never held while calling out.
    mutable std::mutex m_settings_mutex;
    const TraceMode m_default_mode = TraceMode::verbose_log;
    CustomSink m_custom_sink;
    std::string m_config_file;
    std::string m_trace_folder;
    std::string m_identifier;

    std::atomic<bool> m_initialised{false};
};

}  // namespace common::diagnostics::tracing

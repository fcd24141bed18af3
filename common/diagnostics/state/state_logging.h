#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/diagnostics/state/state_record.h"
#include "common/diagnostics/tracing/trace_domain.h"

namespace common::diagnostics::state {

// While alive, the values logged through the StateLogger that made it
// belong to its section.
class ChildSection {
public:
    virtual ~ChildSection() = default;
};

// What a StateProvider writes its report to.
class StateLogger {
public:
    virtual ~StateLogger() = default;

    virtual void log(std::string name, double value) = 0;
    virtual void log(std::string name, std::uint64_t value) = 0;
    virtual void log(std::string name, std::int64_t value) = 0;
    virtual void log(std::string name, bool value) = 0;
    virtual void log(std::string name, std::string value) = 0;
    // Without this a string literal would convert to bool and be logged as
    // true.
    void log(std::string name, const char* value) { log(std::move(name), std::string(value)); }

    // Values and sections logged while the returned object lives belong to
    // the new section; sections nest.
    virtual std::unique_ptr<ChildSection> section(std::string name) = 0;
};

// An object that can describe its internal state.
class StateProvider {
public:
    virtual ~StateProvider() = default;
    // Runs on the thread that asked for the state, possibly while other
    // threads use the provider: it must take its own locks.
    virtual void report_state(StateLogger& logger) = 0;
};

namespace detail {

// The logger of one StateLogging::get_state call; appends to the caller's
// record list.
class ConcreteStateLogger : public StateLogger, public tracing::TraceDomain<ConcreteStateLogger> {
public:
    explicit ConcreteStateLogger(std::vector<StateRecord>& records);

    using StateLogger::log;
    void log(std::string name, double value) override;
    void log(std::string name, std::uint64_t value) override;
    void log(std::string name, std::int64_t value) override;
    void log(std::string name, bool value) override;
    void log(std::string name, std::string value) override;
    std::unique_ptr<ChildSection> section(std::string name) override;

private:
    void append(std::string name, boost::any value);

    std::vector<StateRecord>* m_records;
};

}  // namespace detail

namespace context {

// The process-wide registry of named state providers.
//
// The registry mutex guards only the provider map and the list of reports
// in progress; it is never held while a provider reports. A provider may be
// unregistered (and then destroyed) on any thread at any time:
// unregister_provider waits until no other thread is inside that provider's
// report, and no report of it starts afterwards.
class StateLogging : public tracing::TraceDomain<StateLogging> {
public:
    static StateLogging& instance();

    StateLogging() = default;
    StateLogging(const StateLogging&) = delete;
    StateLogging& operator=(const StateLogging&) = delete;

    // Registers `provider` under `name`, replacing any provider registered
    // under that name before.
    void register_provider(StateProvider* provider, std::string name);

    // Removes the entry of `name` if it still points at `provider` (a newer
    // provider registered under the same name stays), then waits for reports
    // of `provider` in progress on other threads. Call it from the provider's
    // destructor before any member the report uses is gone, and not while
    // holding a lock that the provider's report takes.
    void unregister_provider(StateProvider* provider, std::string name);

    // Asks every registered provider, in ascending name order, for its
    // report, each inside a section named after it. An exception that leaves
    // a report becomes a value in that provider's section:
    // "exception reporting state" with the exception's text, or
    // "error reporting state" with "unknown".
    std::vector<StateRecord> get_state();

private:
    struct ReportInProgress {
        const StateProvider* provider;
        std::thread::id thread;
    };

    bool is_reporting_elsewhere(const StateProvider* provider) const;

    std::mutex m_registry_mutex;
    // Guarded by m_registry_mutex.
    std::map<std::string, StateProvider*> m_providers;
    // Guarded by m_registry_mutex: providers that are inside report_state now.
    std::vector<ReportInProgress> m_reports_in_progress;
    // Signalled (under m_registry_mutex) whenever a report ends.
    std::condition_variable m_report_finished;
};

}  // namespace context

using context::StateLogging;

// Formats the records of one get_state call into a text.
using StateFormatter = std::function<std::string(const std::vector<StateRecord>&)>;

// The state of every registered provider, formatted by `formatter`.
std::string get_state_string(const StateFormatter& formatter);

}  // namespace common::diagnostics::state

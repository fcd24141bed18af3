#include "common/diagnostics/state/state_logging.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace common::diagnostics::state {
namespace {

class ScopedSection : public ChildSection, public tracing::TraceDomain<ScopedSection> {
public:
    ScopedSection(std::vector<StateRecord>& records, std::string name)
            : m_records(&records),
              m_name(std::move(name)) {
        m_records->push_back({StateRecordKind::section_begin, m_name, {}});
        trace("ScopedSection", m_name);
    }

    ~ScopedSection() override {
        // Also runs while a provider's exception unwinds its report: the
        // section must close even then, so that the list stays balanced.
        try {
            m_records->push_back({StateRecordKind::section_end, std::move(m_name), {}});
        } catch (...) {
        }
    }

private:
    std::vector<StateRecord>* m_records;
    std::string m_name;
};

}  // namespace

namespace detail {

ConcreteStateLogger::ConcreteStateLogger(std::vector<StateRecord>& records) : m_records(&records) {
    trace("ConcreteStateLogger", "");
}

void ConcreteStateLogger::append(std::string name, boost::any value) {
    m_records->push_back({StateRecordKind::value, std::move(name), std::move(value)});
}

void ConcreteStateLogger::log(std::string name, double value) {
    append(std::move(name), value);
}
void ConcreteStateLogger::log(std::string name, std::uint64_t value) {
    append(std::move(name), value);
}
void ConcreteStateLogger::log(std::string name, std::int64_t value) {
    append(std::move(name), value);
}
void ConcreteStateLogger::log(std::string name, bool value) {
    append(std::move(name), value);
}
void ConcreteStateLogger::log(std::string name, std::string value) {
    append(std::move(name), std::move(value));
}

std::unique_ptr<ChildSection> ConcreteStateLogger::section(std::string name) {
    return std::make_unique<ScopedSection>(*m_records, std::move(name));
}

}  // namespace detail

namespace context {

StateLogging& StateLogging::instance() {
    // Never destroyed: providers owned by other statics unregister while
    // statics are destroyed at process exit.
    static StateLogging& registry = *new StateLogging;
    return registry;
}

void StateLogging::register_provider(StateProvider* provider, std::string name) {
    const auto scope = trace_scope("register_provider");
    scope.trace(name);
    std::lock_guard<std::mutex> lock(m_registry_mutex);
    m_providers[std::move(name)] = provider;
}

bool StateLogging::is_reporting_elsewhere(const StateProvider* provider) const {
    const auto this_thread = std::this_thread::get_id();
    return std::any_of(m_reports_in_progress.begin(), m_reports_in_progress.end(),
                       [&](const ReportInProgress& report) {
                           return report.provider == provider && report.thread != this_thread;
                       });
}

void StateLogging::unregister_provider(StateProvider* provider, std::string name) {
    std::unique_lock<std::mutex> lock(m_registry_mutex);
    const auto entry = m_providers.find(name);
    if (entry != m_providers.end() && entry->second == provider) {
        m_providers.erase(entry);
    }
    // The provider may be about to be destroyed. A report of it that began
    // before the erase must end first; none can begin after it, because
    // get_state checks the map again before each report. A report on this
    // very thread (a provider unregistering from inside its own report) is
    // not waited for: it could never end.
    m_report_finished.wait(lock, [&] { return !is_reporting_elsewhere(provider); });
}

std::vector<StateRecord> StateLogging::get_state() {
    const auto scope = trace_scope("get_state");
    std::vector<StateRecord> records;
    detail::ConcreteStateLogger logger(records);

    std::map<std::string, StateProvider*> providers;
    {
        std::lock_guard<std::mutex> lock(m_registry_mutex);
        providers = m_providers;
    }

    const auto this_thread = std::this_thread::get_id();
    for (const auto& [name, provider] : providers) {
        {
            // Skip a provider that was unregistered since the copy: it may
            // already be destroyed.
            std::lock_guard<std::mutex> lock(m_registry_mutex);
            const auto entry = m_providers.find(name);
            if (entry == m_providers.end() || entry->second != provider) {
                continue;
            }
            m_reports_in_progress.push_back({provider, this_thread});
        }
        // Ends the report however this iteration is left, so an unregister
        // waiting for it always wakes.
        struct ReportEnd {
            StateLogging& registry;
            const StateProvider* provider;
            std::thread::id thread;
            ~ReportEnd() {
                std::lock_guard<std::mutex> lock(registry.m_registry_mutex);
                auto& reports = registry.m_reports_in_progress;
                reports.erase(std::find_if(
                        reports.begin(), reports.end(), [&](const ReportInProgress& report) {
                            return report.provider == provider && report.thread == thread;
                        }));
                registry.m_report_finished.notify_all();
            }
        } report_end{*this, provider, this_thread};

        const auto section = logger.section(name);
        try {
            provider->report_state(logger);
        } catch (const std::exception& error) {
            logger.log("exception reporting state", std::string(error.what()));
        } catch (...) {
            logger.log("error reporting state", std::string("unknown"));
        }
    }
    return records;
}

}  // namespace context

std::string get_state_string(const StateFormatter& formatter) {
    return formatter(StateLogging::instance().get_state());
}

}  // namespace common::diagnostics::state

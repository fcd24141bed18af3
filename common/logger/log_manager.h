#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/log/expressions/filter.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/shared_ptr.hpp>

#include "common/logger/severity_level.h"

namespace common::logging {

// Settings of one sink. The five format flags choose the line form
// (see log_formatter.h).
struct SinkSettings {
    // Severities the sink takes.
    std::vector<attributes::SeverityLevel> levels;
    // Channels whose trace records the sink takes; when empty the sink
    // filters by levels alone.
    std::unordered_set<std::string> channels;
    bool show_time_stamp = true;
    bool show_channel = false;
    bool show_severity = true;
    bool show_function = true;
    bool show_thread_id = false;
    // The sink is made only when set.
    bool enabled = false;
};

// Sink slots of LoggingSettings::sinks.
enum SinkSlot : std::size_t {
    first_file_slot = 0,
    standard_error_slot = 1,
    standard_output_slot = 2,
    second_file_slot = 3,
    sink_slot_count = 4,
};

struct LoggingSettings {
    std::array<SinkSettings, sink_slot_count> sinks;
    // Folder of both log files; made when it does not exist.
    boost::filesystem::path log_folder;
    std::string first_file_prefix;
    std::string second_file_prefix;
};

// The settings that the process-wide set-up applies: warning and error
// records to standard error as "[kyr/<channel>] <function>: <message>",
// message-level records bare to standard output, both files off.
LoggingSettings default_logging_settings();

// Applies the default settings once per process, however often it is
// called; concurrent callers wait until the set-up is done.
void initialise_default_logging();

// The process-wide owner of the sinks. Not safe against concurrent calls of
// its own; the set-up above calls it once.
class LogManager {
public:
    static LogManager& instance();

    // Removes the sinks made before, then installs the common attributes,
    // the global filter and the enabled sinks of `settings`. Logging is
    // switched off in the core when no sink is enabled, so every record is
    // refused when it is opened. Throws a filesystem error when the log
    // folder cannot be made.
    void configure(const LoggingSettings& settings);

    // Removes the slot's sink from the core, if there is one.
    void remove_sink(std::size_t slot);

    const LoggingSettings& settings() const { return m_settings; }

private:
    LogManager() = default;

    std::array<boost::shared_ptr<boost::log::sinks::sink>, sink_slot_count> m_sinks;
    LoggingSettings m_settings;
};

// A deleter that leaves the object alone, for streams the sinks do not own.
struct null_deleter {
    template <typename T>
    void operator()(T*) const noexcept {}
};

// A synchronous sink over `stream`, registered with the core once its
// formatter and filter are set; null when the settings are not enabled.
boost::shared_ptr<boost::log::sinks::sink> make_console_sink(const SinkSettings& settings,
                                                             std::ostream& stream);

// A synchronous rotating file sink (5 MiB per file), registered with the
// core once its formatter and filter are set; null when not enabled.
boost::shared_ptr<boost::log::sinks::sink> make_file_sink(const SinkSettings& settings,
                                                          const boost::filesystem::path& log_folder,
                                                          const std::string& file_prefix);

// "<folder>/<prefix>_log-%Y-%m-%d_%H-%M-%S.log", with every "%" of the folder
// and prefix doubled so that it shows as itself in the file names.
boost::filesystem::path make_log_file_pattern(const boost::filesystem::path& log_folder,
                                              const std::string& file_prefix);

// Takes a record whose severity is in some slot's levels (trace excepted),
// or a trace record whose channel some slot lists (or that has no channel).
// Looks at all slots, enabled or not.
boost::log::filter make_global_filter(const LoggingSettings& settings);

// The filter of one sink: by levels alone when it lists no channel,
// otherwise like the global filter over its own levels and channels.
boost::log::filter make_sink_filter(const SinkSettings& settings);

void set_logging_enabled(bool enabled);

}  // namespace common::logging

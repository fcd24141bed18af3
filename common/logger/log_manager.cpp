/*
 * Wires the process's logging into the Boost.Log core. LogManager::configure removes the sinks of
 * earlier calls, installs the common attributes and a global filter built from all four slots,
 * then makes up to four synchronous sinks: two rotating files, standard error and standard output.
 * register_sink gives each new sink its formatter and its own filter. A record must pass the
 * global filter first and then a sink's filter, and both filters combine severity levels with
 * trace channels. initialise_default_logging makes the first configure call with the default
 * settings exactly once.
 */
#include "common/logger/log_manager.h"

#include <algorithm>
#include <iostream>
#include <mutex>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/keywords/auto_flush.hpp>
#include <boost/log/keywords/file_name.hpp>
#include <boost/log/keywords/rotation_size.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include "common/logger/log_formatter.h"

namespace common::logging {

namespace {

using attributes::SeverityLevel;
using Levels = std::vector<SeverityLevel>;
using Channels = std::unordered_set<std::string>;

// 5 MiB, or 5,242,880 bytes; the file back end starts a new file once the current one reaches this
// size.
constexpr std::uintmax_t log_file_rotation_size = 5 * 1024 * 1024;

bool level_test(const Levels& levels, const boost::log::attribute_value_set& values) {
    // A record without a "Severity" attribute fails.
    const auto level = boost::log::extract<SeverityLevel>("Severity", values);
    return level && std::find(levels.begin(), levels.end(), *level) != levels.end();
}

// A record without a textual channel passes: only loggers carry one.
bool channel_test(const Channels& channels, const boost::log::attribute_value_set& values) {
    const auto channel = boost::log::extract<std::string>("Channel", values);
    return !channel || channels.count(*channel) > 0;
}

// Non-trace records are taken by level, trace records by channel.
bool level_or_trace_channel_test(const Levels& levels,
                                 const Channels& channels,
                                 const boost::log::attribute_value_set& values) {
    const auto level = boost::log::extract<SeverityLevel>("Severity", values);
    if (!level) {
        return false;
    }
    // A trace record is judged only by channel, even when trace is in the levels. With levels
    // {warning} and channels {"x"}: warning passes, info fails, trace on "x" passes, trace on "y"
    // fails, and trace with no channel passes.
    if (*level != SeverityLevel::trace) {
        return std::find(levels.begin(), levels.end(), *level) != levels.end();
    }
    return channel_test(channels, values);
}

boost::log::formatter formatter_for(const SinkSettings& settings) {
    return make_log_formatter(settings.show_time_stamp, settings.show_channel,
                              settings.show_severity, settings.show_function,
                              settings.show_thread_id);
}

// Gives a new sink its formatter and filter, then registers it with the
// core. Registered last: from then on records reach it, and each must find
// its filter and formatter in place.
template <typename Backend>
boost::shared_ptr<boost::log::sinks::sink> register_sink(const SinkSettings& settings,
                                                         boost::shared_ptr<Backend> backend) {
    auto sink =
            boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(std::move(backend));
    sink->set_formatter(formatter_for(settings));
    sink->set_filter(make_sink_filter(settings));
    boost::log::core::get()->add_sink(sink);
    return sink;
}

}  // namespace

LoggingSettings default_logging_settings() {
    LoggingSettings settings;
    SinkSettings& standard_error = settings.sinks[standard_error_slot];
    standard_error.levels = {SeverityLevel::warning, SeverityLevel::error};
    standard_error.show_time_stamp = false;
    standard_error.show_channel = true;
    standard_error.show_severity = false;
    standard_error.show_function = true;
    standard_error.show_thread_id = false;
    standard_error.enabled = true;

    SinkSettings& standard_output = settings.sinks[standard_output_slot];
    standard_output.levels = {SeverityLevel::message};
    standard_output.show_time_stamp = false;
    standard_output.show_channel = false;
    standard_output.show_severity = false;
    standard_output.show_function = false;
    standard_output.show_thread_id = false;
    standard_output.enabled = true;
    return settings;
}

void initialise_default_logging() {
    // call_once blocks concurrent callers until the first has finished, so no
    // caller goes on to log into a half-made set-up, and it lets the next
    // caller try again if the set-up threw.
    static std::once_flag once;
    std::call_once(once, [] { LogManager::instance().configure(default_logging_settings()); });
}

LogManager& LogManager::instance() {
    // Released when the library is unloaded; the sinks stay with the core.
    static const std::unique_ptr<LogManager> manager(new LogManager());
    return *manager;
}

void LogManager::remove_sink(std::size_t slot) {
    // at() throws std::out_of_range for a slot of 4 or more.
    auto& sink = m_sinks.at(slot);
    if (sink) {
        boost::log::core::get()->remove_sink(sink);
        // Resetting the pointer keeps a later configure from removing the same sink again.
        sink.reset();
    }
}

void LogManager::configure(const LoggingSettings& settings) {
    // While the sinks are replaced the core may briefly hold none, and the
    // logging library would then print records through its own fallback
    // sink; records opened meanwhile are refused instead. The last step
    // switches logging on again when a sink is enabled.
    set_logging_enabled(false);
    for (std::size_t slot = 0; slot < sink_slot_count; ++slot) {
        remove_sink(slot);
    }
    // Stored before the sinks are built, because they read their settings from m_settings.
    m_settings = settings;

    const auto core = boost::log::core::get();
    // Supplies the "TimeStamp" and "ThreadID" attributes that the time-stamp and thread-id parts
    // extract.
    boost::log::add_common_attributes();
    // The core filter runs before any sink filter, so a record that no slot's levels or channels
    // admit is dropped here.
    core->set_filter(make_global_filter(m_settings));

    m_sinks[first_file_slot] = make_file_sink(m_settings.sinks[first_file_slot],
                                              m_settings.log_folder, m_settings.first_file_prefix);
    m_sinks[standard_error_slot] =
            make_console_sink(m_settings.sinks[standard_error_slot], std::cerr);
    m_sinks[standard_output_slot] =
            make_console_sink(m_settings.sinks[standard_output_slot], std::cout);
    m_sinks[second_file_slot] =
            make_file_sink(m_settings.sinks[second_file_slot], m_settings.log_folder,
                           m_settings.second_file_prefix);

    // This comes after the file sinks are made, which relies on the file back end opening its file
    // at the first record, after logging is switched back on. If making the folder throws, logging
    // stays switched off.
    if (!m_settings.log_folder.empty() && !boost::filesystem::exists(m_settings.log_folder)) {
        boost::filesystem::create_directories(m_settings.log_folder);
    }

    bool any_enabled = false;
    for (std::size_t slot = 0; slot < sink_slot_count; ++slot) {
        // A slot's sink is non-null only when that slot is enabled. With all four slots disabled,
        // logging stays off.
        any_enabled = any_enabled || (m_sinks[slot] && m_settings.sinks[slot].enabled);
    }
    set_logging_enabled(any_enabled);
}

boost::shared_ptr<boost::log::sinks::sink> make_console_sink(const SinkSettings& settings,
                                                             std::ostream& stream) {
    if (!settings.enabled) {
        return nullptr;
    }
    using Backend = boost::log::sinks::text_ostream_backend;
    auto backend = boost::make_shared<Backend>();
    // Each record is flushed at once, so console output is not held back in the stream's buffer.
    backend->auto_flush(true);
    // The null deleter keeps the shared pointer from deleting std::cerr or std::cout.
    backend->add_stream(boost::shared_ptr<std::ostream>(&stream, null_deleter()));
    return register_sink(settings, std::move(backend));
}

boost::shared_ptr<boost::log::sinks::sink> make_file_sink(const SinkSettings& settings,
                                                          const boost::filesystem::path& log_folder,
                                                          const std::string& file_prefix) {
    if (!settings.enabled) {
        return nullptr;
    }
    using Backend = boost::log::sinks::text_file_backend;
    // The file name is a pattern whose date and time placeholders are expanded when each file is
    // opened, so every rotation yields a new name.
    auto backend = boost::make_shared<Backend>(
            boost::log::keywords::file_name = make_log_file_pattern(log_folder, file_prefix),
            boost::log::keywords::rotation_size = log_file_rotation_size,
            boost::log::keywords::auto_flush = true);
    return register_sink(settings, std::move(backend));
}

boost::filesystem::path make_log_file_pattern(const boost::filesystem::path& log_folder,
                                              const std::string& file_prefix) {
    // The file back end expands "%" placeholders in the whole path; doubling
    // every "%" of ours keeps it literal.
    const boost::filesystem::path folder(
            boost::algorithm::replace_all_copy(log_folder.string(), "%", "%%"));
    // A prefix "run%1" becomes "run%%1_log-...", which the back end turns back into "run%1" in the
    // file name.
    const std::string file_name = boost::algorithm::replace_all_copy(file_prefix, "%", "%%") +
            "_log-%Y-%m-%d_%H-%M-%S.log";
    return folder / file_name;
}

boost::log::filter make_global_filter(const LoggingSettings& settings) {
    Levels levels;
    Channels channels;
    for (const SinkSettings& sink : settings.sinks) {
        for (const SeverityLevel level : sink.levels) {
            // Levels are merged without duplicates. With the default settings the result is
            // {warning, error, message}.
            if (std::find(levels.begin(), levels.end(), level) == levels.end()) {
                levels.push_back(level);
            }
        }
        // When no slot lists a channel, trace records with a channel are all refused, while trace
        // records without one still pass.
        channels.insert(sink.channels.begin(), sink.channels.end());
    }
    return [levels, channels](const boost::log::attribute_value_set& values) {
        return level_or_trace_channel_test(levels, channels, values);
    };
}

boost::log::filter make_sink_filter(const SinkSettings& settings) {
    if (settings.channels.empty()) {
        // The lambda captures its own copies of the levels and channels, so later edits to the
        // settings do not change a registered filter.
        return [levels = settings.levels](const boost::log::attribute_value_set& values) {
            return level_test(levels, values);
        };
    }
    return [levels = settings.levels,
            channels = settings.channels](const boost::log::attribute_value_set& values) {
        return level_or_trace_channel_test(levels, channels, values);
    };
}

void set_logging_enabled(bool enabled) {
    boost::log::core::get()->set_logging_enabled(enabled);
}

}  // namespace common::logging

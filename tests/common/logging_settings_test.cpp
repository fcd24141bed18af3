/*
 * Tests the filters, file-name pattern and sinks that LogManager builds from LoggingSettings:
 * global and per-slot filters decide by severity and channel, and configure replaces the sinks on
 * the process-wide Boost.Log core. Because that core is shared by every test, the tests that
 * change settings call initialise_default_logging first and configure the defaults again before
 * they end. Later tests therefore see the usual console sinks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>

#include "common/logger/log_manager.h"
#include "common/logger/logging.h"

namespace {

using common::logging::LoggingSettings;
using common::logging::SeverityLevel;
using common::logging::SinkSettings;
namespace fs = boost::filesystem;

// Builds the attribute values a filter would see for one record, with each attribute present only
// when its optional holds a value, so the table can also cover records without a severity or a
// channel. Freezing acquires the constant values, so the filter reads them without touching the
// attribute set again.
boost::log::attribute_value_set record_values(std::optional<SeverityLevel> level,
                                              std::optional<std::string> channel) {
    boost::log::attribute_set source;
    if (level) {
        source.insert("Severity", boost::log::attributes::make_constant(*level));
    }
    if (channel) {
        source.insert("Channel", boost::log::attributes::make_constant(*channel));
    }
    boost::log::attribute_value_set values(source, boost::log::attribute_set(),
                                           boost::log::attribute_set());
    values.freeze();
    return values;
}

// Only the level list and the channel set are filled in; every other field of the slot keeps its
// default.
SinkSettings sink_with(std::vector<SeverityLevel> levels,
                       std::unordered_set<std::string> channels) {
    SinkSettings sink;
    sink.levels = std::move(levels);
    sink.channels = std::move(channels);
    return sink;
}

TEST(LoggingFilters, DecideBySeverityChannelAndSettings) {
    LoggingSettings defaults = common::logging::default_logging_settings();
    LoggingSettings tracing = defaults;
    // A disabled slot still contributes to the global filter.
    tracing.sinks[0] = sink_with({SeverityLevel::trace, SeverityLevel::info}, {"tracing"});

    // The global filter is built from every slot, enabled or not. The cases show it taking a
    // record whose level some slot lists, and a trace record with a channel only when some slot
    // lists that channel.
    const auto global_defaults = common::logging::make_global_filter(defaults);
    const auto global_tracing = common::logging::make_global_filter(tracing);
    // A sink filter judges one slot. When the slot lists channels, a trace record is decided by
    // its channel, and a missing channel passes. Otherwise, and for every other level, the level
    // list decides.
    const auto sink_levels_only = common::logging::make_sink_filter(
            sink_with({SeverityLevel::trace, SeverityLevel::error}, {}));
    const auto sink_with_channels =
            common::logging::make_sink_filter(sink_with({SeverityLevel::error}, {"tracing"}));
    const auto sink_empty = common::logging::make_sink_filter(sink_with({}, {}));

    using S = SeverityLevel;
    // Typed as nullopt_t so that none can fill either optional field of a case.
    const std::nullopt_t none = std::nullopt;
    const struct {
        // Held by reference, which holds because the filters above outlive the loop.
        const boost::log::filter& filter;
        std::optional<S> level;
        std::optional<std::string> channel;
        bool taken;
        const char* why;
    } cases[] = {
            {global_defaults, S::error, "error", true, "error is in the defaults"},
            {global_defaults, S::warning, "warning", true, "warning is in the defaults"},
            {global_defaults, S::message, "info", true, "message goes to standard output"},
            {global_defaults, S::info, "info", false, "info is in no list"},
            {global_defaults, S::verbose, "verbose", false, "verbose is in no list"},
            {global_defaults, none, "error", false, "no severity"},
            {global_defaults, S::trace, "tracing", false, "no slot lists a channel"},
            {global_defaults, S::trace, none, true,
             "trace without a channel passes the channel test"},
            {global_tracing, S::trace, "tracing", true, "channel listed by a disabled slot"},
            {global_tracing, S::trace, "other", false, "channel not listed, though trace is"},
            {global_tracing, S::info, "info", true, "level listed by a disabled slot"},
            {sink_levels_only, S::trace, "anything", true, "trace listed, channels not consulted"},
            {sink_levels_only, S::error, none, true, "listed level"},
            {sink_levels_only, S::warning, "warning", false, "level not listed"},
            {sink_levels_only, none, none, false, "no severity"},
            {sink_with_channels, S::error, "error", true, "non-trace by level"},
            {sink_with_channels, S::info, "tracing", false, "non-trace level not listed"},
            {sink_with_channels, S::trace, "tracing", true, "trace by listed channel"},
            {sink_with_channels, S::trace, "other", false, "trace by unlisted channel"},
            {sink_with_channels, S::trace, none, true, "trace without a channel"},
            {sink_empty, S::error, "error", false, "empty level list takes nothing"},
            {sink_empty, S::trace, none, false, "empty level list takes nothing"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(entry.filter(record_values(entry.level, entry.channel)), entry.taken)
                << entry.why;
    }
}

// A Channel attribute that is not a string counts as no channel. Here the level list is empty, yet
// the trace record is taken, so the channel test alone decided it.
TEST(LoggingFilters, ChannelOfAnotherTypePassesTheChannelTest) {
    boost::log::attribute_set source;
    source.insert("Severity", boost::log::attributes::make_constant(SeverityLevel::trace));
    source.insert("Channel", boost::log::attributes::make_constant(7));
    boost::log::attribute_value_set values(source, boost::log::attribute_set(),
                                           boost::log::attribute_set());
    values.freeze();
    EXPECT_TRUE(common::logging::make_sink_filter(sink_with({}, {"tracing"}))(values));
}

// Percent signs in the folder and in the prefix are doubled so that the file backend does not read
// them as placeholders. For example, "lo%gs" and "cl%ient" give "lo%%gs/cl%%ient_log-%Y-...",
// while the time placeholders stay single.
TEST(LoggingSettings, LogFilePatternKeepsPercentSignsLiteral) {
    EXPECT_EQ(common::logging::make_log_file_pattern("lo%gs", "cl%ient").string(),
              "lo%%gs/cl%%ient_log-%Y-%m-%d_%H-%M-%S.log");
    EXPECT_EQ(common::logging::make_log_file_pattern("logs", "client").string(),
              "logs/client_log-%Y-%m-%d_%H-%M-%S.log");
}

TEST(LoggingSettings, MessageLevelRecordsGoBareToStandardOutput) {
    common::logging::initialise_default_logging();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Message-level records pass through the info logger but go to standard output with no prefix
    // and nothing on standard error.
    PLOVAN_LOG_AT(::common::logging::info, SeverityLevel::message) << "bare text";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bare text\n");
}

TEST(LoggingSettings, NoEnabledSinkSwitchesLoggingOff) {
    common::logging::initialise_default_logging();
    // Default-constructed settings enable no sink, so configure switches the core off, and opening
    // a record then yields an empty, false record.
    common::logging::LogManager::instance().configure(LoggingSettings());
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
    EXPECT_FALSE(common::logging::error::get().open_record(boost::log::keywords::severity =
                                                                   SeverityLevel::error));

    // Configuring again brings the sinks back, each once.
    common::logging::LogManager::instance().configure(common::logging::default_logging_settings());
    // Configuring twice must still leave one sink per slot; a doubled sink would print the warning
    // twice.
    common::logging::LogManager::instance().configure(common::logging::default_logging_settings());
    testing::internal::CaptureStderr();
    PLOVAN_LOG_WARNING << "back";
    EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            "[kyr/warning] "
            "{anonymous}::LoggingSettings_NoEnabledSinkSwitchesLoggingOff_Test::TestBody: back\n");
}

TEST(LoggingSettings, FileSinkMakesItsFolderAndWritesFormattedLines) {
    // Each %%%% becomes random characters, so parallel runs get separate roots.
    const fs::path root = fs::temp_directory_path() / fs::unique_path("plovan-log-%%%%-%%%%");
    const fs::path folder = root / "nested" / "logs";
    LoggingSettings settings = common::logging::default_logging_settings();
    settings.log_folder = folder;
    settings.second_file_prefix = "cl%ient";
    // Slot 3 is enabled for info only and without a time stamp, so its line content can be
    // compared exactly.
    settings.sinks[3].levels = {SeverityLevel::info};
    settings.sinks[3].show_time_stamp = false;
    settings.sinks[3].enabled = true;

    common::logging::initialise_default_logging();
    // The nested folders do not exist yet, so configure must create them.
    common::logging::LogManager::instance().configure(settings);
    ASSERT_TRUE(fs::is_directory(folder));
    PLOVAN_LOG_INFO << "to the file";
    // Restoring the defaults replaces the file sink before the file is read back.
    common::logging::LogManager::instance().configure(common::logging::default_logging_settings());

    std::vector<fs::path> files(fs::directory_iterator(folder), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("cl%ient_log-", 0), 0u) << name;
    // Only the length is checked against a name of the same shape, because the time stamp in the
    // name varies.
    EXPECT_EQ(name.size(), std::string("cl%ient_log-2000-01-02_10-22-33.log").size()) << name;
    std::ifstream file(files[0].string());
    const std::string content{std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>()};
    EXPECT_EQ(content,
              "{info} "
              "{anonymous}::LoggingSettings_FileSinkMakesItsFolderAndWritesFormattedLines_Test::"
              "TestBody: "
              "to the file\n");
    fs::remove_all(root);
}

}  // namespace

namespace {

TEST(LoggingSettings, RecordsDuringReconfigurationMeetOnlyFinishedSinks) {
    // Every sink must have its filter and formatter before the first record
    // can reach it, and no record may fall through to the logging library's
    // fallback output while the sinks are being replaced.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
            << "the logging library is not built for the race detector: the last reference to a "
               "replaced sink, dropped inside it, looks like a race";
#endif
    common::logging::initialise_default_logging();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    std::thread writer([&done, &started] {
        while (!done) {
            PLOVAN_LOG_ERROR << "e";
            PLOVAN_LOG_INFO << "i";
            started = true;
        }
    });
    while (!started) {
        std::this_thread::yield();
    }
    for (int round = 0; round < 2000; ++round) {
        common::logging::LogManager::instance().configure(
                common::logging::default_logging_settings());
    }
    done = true;
    writer.join();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    std::istringstream lines(err);
    int count = 0;
    // Info is refused by the defaults, so every line must be the fully formatted error record. An
    // unformatted line or one from the library's fallback output would differ, and ASSERT stops at
    // the first such line.
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_EQ(line,
                  "[kyr/error] "
                  "{anonymous}::LoggingSettings_RecordsDuringReconfigurationMeetOnlyFinishedSinks_"
                  "Test::TestBody: e");
    }
    // Guards against an empty capture, which would pass the loop above vacuously.
    EXPECT_GT(count, 0);
}

}  // namespace

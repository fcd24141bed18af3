#pragma once

// Captures log records for tests. Header-only so that every test executable
// can use it, including those that link no more than plovan_common.
//
//     plovan_test::LogCapture capture;             // warning and error only
//     plovan_test::LogCapture capture(LogCapture::all_levels);
//     ...
//     EXPECT_THAT(capture.lines(), Contains("[kyr/error] text"));
//
// Lines have the form "[kyr/<channel>] <message>" unless another form index
// of make_log_formatter is given. The default logging set-up is applied first,
// so standard error shows what it would show anyway.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include "common/logger/log_formatter.h"
#include "common/logger/log_manager.h"

namespace plovan_test {

class LogCapture {
public:
    enum Levels { default_levels, all_levels };
    static constexpr unsigned int channel_and_message = 8;

    explicit LogCapture(Levels levels = default_levels,
                        unsigned int form_index = channel_and_message)
            : m_stream(std::make_shared<std::ostringstream>()),
              m_all_levels(levels == all_levels) {
        common::logging::initialise_default_logging();
        auto backend = boost::make_shared<Backend>();
        backend->add_stream(
                boost::shared_ptr<std::ostream>(m_stream.get(), common::logging::null_deleter()));
        backend->auto_flush(true);
        m_sink = boost::make_shared<Sink>(backend);
        m_sink->set_formatter(common::logging::make_log_formatter(form_index));
        const auto core = boost::log::core::get();
        if (m_all_levels) {
            // The console sinks keep their own filters, so only this sink
            // sees the records that the global filter would have refused.
            core->reset_filter();
            core->set_logging_enabled(true);
        }
        core->add_sink(m_sink);
    }

    ~LogCapture() {
        const auto core = boost::log::core::get();
        core->remove_sink(m_sink);
        if (m_all_levels) {
            const auto& settings = common::logging::LogManager::instance().settings();
            core->set_filter(common::logging::make_global_filter(settings));
        }
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything captured so far; safe while other threads log.
    std::string text() const {
        auto lock = m_sink->locked_backend();
        return m_stream->str();
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream input(text());
        for (std::string line; std::getline(input, line);) {
            result.push_back(line);
        }
        return result;
    }

    bool contains(const std::string& fragment) const {
        return text().find(fragment) != std::string::npos;
    }

private:
    using Backend = boost::log::sinks::text_ostream_backend;
    using Sink = boost::log::sinks::synchronous_sink<Backend>;

    std::shared_ptr<std::ostringstream> m_stream;
    boost::shared_ptr<Sink> m_sink;
    bool m_all_levels;
};

}  // namespace plovan_test

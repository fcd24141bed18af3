#include "common/diagnostics/tracing/active_trace_context.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>

#include "common/logger/logging.h"
#include "common/platform/debug_output.h"
#include "common/utils/process_utils.h"
#include "common/utils/task_worker.h"

namespace common::diagnostics::tracing {
namespace {

boost::filesystem::path folder_from_environment() {
    const char* folder = std::getenv("KYR_BASECALL_TRACE_FOLDER");
    return folder ? boost::filesystem::path(folder) : boost::filesystem::path();
}

void do_nothing(const std::string&) {}

}  // namespace

ActiveTraceContext& ActiveTraceContext::instance() {
    static ActiveTraceContext& writer = *new ActiveTraceContext;
    static const bool stops_at_exit = [] {
        // What the "tracing" thread may still use while it finishes at exit
        // must be destroyed after it has stopped: statics made before the
        // exit handler is registered are destroyed after it runs.
        common::logging::verbose::get();
        common::logging::error::get();
        try {
            process_name();
        } catch (...) {
        }
        std::atexit([] { writer.shut_down(); });
        return true;
    }();
    (void)stops_at_exit;
    return writer;
}

ActiveTraceContext::ActiveTraceContext()
        : m_files(folder_from_environment()),
          m_custom_sink(do_nothing),
          m_worker(std::make_unique<TaskWorker>("tracing")) {}

void ActiveTraceContext::post(std::function<void()> task) {
    if (m_sink_failed.load(std::memory_order_relaxed)) {
        return;
    }
    std::shared_lock<std::shared_mutex> lock(m_worker_mutex);
    if (m_worker) {
        m_worker->post(std::move(task));
    }
}

void ActiveTraceContext::write(TraceMode mode, std::string&& line) {
    post([this, mode, line = std::move(line)] {
        try {
            write_to_sink(mode, line);
        } catch (...) {
            // The worker ends its thread on this exception; stop queueing
            // lines that would never be written.
            m_sink_failed = true;
            throw;
        }
    });
}

void ActiveTraceContext::set_custom_sink(Sink sink) {
    if (!sink) {
        sink = do_nothing;
    }
    post([this, sink = std::move(sink)]() mutable { m_custom_sink = std::move(sink); });
}

void ActiveTraceContext::set_folder_and_identifier(std::string folder, std::string identifier) {
    post([this, folder = std::move(folder), identifier = std::move(identifier)] {
        m_files.set_folder_and_identifier(folder, identifier);
    });
}

void ActiveTraceContext::shut_down() {
    std::unique_ptr<TaskWorker> worker;
    {
        std::unique_lock<std::shared_mutex> lock(m_worker_mutex);
        worker = std::move(m_worker);
    }
    // Runs every line posted before, then joins the thread; done without the
    // lock, so a sink that traces again only has its line dropped.
    worker.reset();
}

void ActiveTraceContext::write_to_sink(TraceMode mode, const std::string& line) {
    switch (mode) {
        case TraceMode::verbose_log: PLOVAN_LOG_VERBOSE << line; break;
        case TraceMode::trace_file: m_files.write_line(line); break;
        case TraceMode::std_out: std::cout << line << std::endl; break;
        case TraceMode::std_err: std::cerr << line << std::endl; break;
        case TraceMode::win_dbg_out: write_to_debugger(line); break;
        case TraceMode::custom: m_custom_sink(line); break;
        case TraceMode::none:
        case TraceMode::exclude: break;
    }
}

void ActiveTraceContext::write_to_debugger(const std::string& line) {
    // One message per line of the text, each naming the process.
    std::string::size_type start = 0;
    while (true) {
        const auto end = line.find('\n', start);
        platform::debug_output(process_name() + " " + line.substr(start, end - start));
        if (end == std::string::npos) {
            return;
        }
        start = end + 1;
    }
}

}  // namespace common::diagnostics::tracing

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/diagnostics/tracing/trace_file_series.h"
#include "common/diagnostics/tracing/trace_mode.h"

namespace common {
class TaskWorker;
}

namespace common::diagnostics::tracing {

// The one destination of all trace lines of the process. Callers hand over
// formatted lines and never wait for output; the "tracing" thread writes
// them, in the order they were handed over, to the sink of their mode.
//
// The thread ends early when a sink throws (the error is logged on the error
// logger); from then on lines are dropped. At process exit every line handed
// over before is written, then the thread stops and later lines are
// dropped; the object itself is never destroyed, so threads that still trace
// while statics are destroyed remain safe.
class ActiveTraceContext {
public:
    using Sink = std::function<void(const std::string&)>;

    // Created at first use; reads KYR_BASECALL_TRACE_FOLDER, which wins over
    // any folder set later.
    static ActiveTraceContext& instance();

    ActiveTraceContext(const ActiveTraceContext&) = delete;
    ActiveTraceContext& operator=(const ActiveTraceContext&) = delete;

    // Thread-safe; returns at once.
    void write(TraceMode mode, const std::string& line) { write(mode, std::string(line)); }
    void write(TraceMode mode, std::string&& line);
    // Replaces the sink of mode custom for lines written after this call.
    // An empty function is a sink that does nothing.
    void set_custom_sink(Sink sink);
    // For series started after lines handed over before this call: the folder
    // applies when none is set yet, a non-empty identifier becomes part of
    // the file names.
    void set_folder_and_identifier(std::string folder, std::string identifier);

    // Writes everything handed over so far and stops the thread; later lines
    // are dropped. Runs at process exit; safe to call more than once.
    void shut_down();

private:
    ActiveTraceContext();

    void post(std::function<void()> task);
    // On the "tracing" thread only.
    void write_to_sink(TraceMode mode, const std::string& line);
    static void write_to_debugger(const std::string& line);

    // Set once a sink has thrown: the thread has ended and nothing more
    // will be written.
    std::atomic<bool> m_sink_failed{false};

    // Touched only by the "tracing" thread once it runs.
    TraceFileSeries m_files;
    Sink m_custom_sink;

    // Guards the worker pointer only: shared while posting, exclusive to stop.
    std::shared_mutex m_worker_mutex;
    std::unique_ptr<TaskWorker> m_worker;
};

}  // namespace common::diagnostics::tracing

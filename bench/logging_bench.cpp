// Cost of log statements and of the worker hand-off.
//
//   refused_statement: an info statement under the default settings, which
//     every hot path of the client pays; it must stay at the cost of the
//     refusal alone.
//   formatted_line: a record formatted in the standard error form into a
//     string sink.
//   task_worker_post: posting a small task and letting the worker run it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "common/logger/log_formatter.h"
#include "common/logger/log_manager.h"
#include "common/logger/logging.h"
#include "common/utils/task_worker.h"
#include "support/log_capture.h"

namespace {

void refused_statement(benchmark::State& state) {
    common::logging::initialise_default_logging();
    const std::string text = "read";
    for (auto _ : state) {
        PLOVAN_LOG_INFO << "queued " << text << " with " << 42 << " samples";
    }
}
BENCHMARK(refused_statement);

void formatted_line(benchmark::State& state) {
    // Standard error off, so that only the capture sink writes; the global
    // filter still takes error records because it reads disabled slots too.
    common::logging::initialise_default_logging();
    auto settings = common::logging::default_logging_settings();
    settings.sinks[common::logging::standard_error_slot].enabled = false;
    common::logging::LogManager::instance().configure(settings);
    plovan_test::LogCapture capture(plovan_test::LogCapture::default_levels, 10);
    for (auto _ : state) {
        PLOVAN_LOG_ERROR << "read " << 42 << " failed";
    }
    benchmark::DoNotOptimize(capture.text().size());
}
BENCHMARK(formatted_line);

void task_worker_post(benchmark::State& state) {
    std::atomic<long> ran{0};
    {
        common::TaskWorker worker("bench");
        for (auto _ : state) {
            worker.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        }
    }
    state.counters["ran"] = static_cast<double>(ran.load());
}
BENCHMARK(task_worker_post);

}  // namespace

BENCHMARK_MAIN();

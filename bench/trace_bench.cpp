// The cost of tracing on the per-read paths when the domain is disabled (the
// normal case): it should be a shared-pointer copy and a few virtual calls,
// with no allocation. Each benchmark reports the allocations per iteration.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "common/diagnostics/tracing/trace_domain.h"

namespace {

std::atomic<std::uint64_t> allocation_count{0};

}  // namespace

// Counts every allocation of the process; the benchmarks compare the count
// before and after their loops. (g++ cannot tell that these two replace the
// global pair and warns about free() on memory from operator new.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace bench {
// Stands for a traced class with per-read operations.
class ReadPath : public common::diagnostics::tracing::TraceDomain<ReadPath> {};
}  // namespace bench

namespace {

using Domain = common::diagnostics::tracing::TraceDomain<bench::ReadPath>;

template <typename Body>
void run_counting_allocations(benchmark::State& state, Body body) {
    // Decide the domain's context before measuring.
    benchmark::DoNotOptimize(Domain::prefixed_trace_context());
    const auto before = allocation_count.load();
    for (auto _ : state) {
        body();
    }
    if (state.thread_index() == 0) {
        // The count covers every thread; each ran state.iterations() times.
        const auto iterations = static_cast<double>(state.iterations()) * state.threads();
        state.counters["allocs_per_iter"] = benchmark::Counter(
                static_cast<double>(allocation_count.load() - before) / iterations);
    }
}

// A scope and an event with literal texts, as the per-read operations write them.
void disabled_scope_and_event(benchmark::State& state) {
    run_counting_allocations(state, [] {
        const auto scope = Domain::prefixed_trace_scope("pass_read_to_the_buffer");
        scope.trace("read accepted into the queue");
    });
}
BENCHMARK(disabled_scope_and_event)->Threads(1)->Threads(8);

// The same with texts already held as std::string (built once, outside the loop).
void disabled_scope_and_event_from_strings(benchmark::State& state) {
    const std::string name = "pass_read_to_the_buffer";
    const std::string text = "read accepted into the queue";
    run_counting_allocations(state, [&] {
        const auto scope = Domain::prefixed_trace_scope(name);
        scope.trace(text);
    });
}
BENCHMARK(disabled_scope_and_event_from_strings)->Threads(1)->Threads(8);

// An event whose text is built only for an enabled domain.
void disabled_lazy_event(benchmark::State& state) {
    const std::string read_id = "0f5c1e8a-7b2d-4c3e-9a10-123456789abc";
    run_counting_allocations(state, [&] {
        const auto scope = Domain::prefixed_trace_scope("pull_called_read");
        scope.trace_lazy([&read_id] { return "read " + read_id; });
    });
}
BENCHMARK(disabled_lazy_event)->Threads(1)->Threads(8);

// The context lookup alone: the shared-pointer copy every scope starts with.
void disabled_context_copy(benchmark::State& state) {
    run_counting_allocations(state,
                             [] { benchmark::DoNotOptimize(Domain::prefixed_trace_context()); });
}
BENCHMARK(disabled_context_copy)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();

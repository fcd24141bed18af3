// The C++ side of the pybasecall comparison: the per-read cost of passing
// reads through the exported client and collecting them called, optionally
// with the SAM record of each read built as pybasecall builds it. compare.py
// starts the servers, runs this program and then the same rounds with the
// same reads through pybasecall.
//
// The servers are named by the environment: PLOVAN_BENCH_SERVER (plain
// calls) and PLOVAN_BENCH_SAM_SERVER (calls with alignments).

#include "plovan/plovan_client.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t k_reads_per_round = 50;

// The signal of read `tag`; compare.py makes the same one.
std::vector<std::int16_t> make_signal(std::uint64_t tag, std::int64_t samples) {
    std::vector<std::int16_t> signal(static_cast<std::size_t>(samples));
    for (std::size_t i = 0; i < signal.size(); ++i) {
        signal[i] = static_cast<std::int16_t>(static_cast<std::int64_t>((i * 7 + tag) % 301) - 150);
    }
    return signal;
}

plovan::Read make_read(std::uint64_t tag, const std::vector<std::int16_t>& signal) {
    plovan::Read read;
    read.set_read_tag(tag);
    read.get_datasets().emplace(
            dataset::raw_data,
            quarn::data_wrappers::DataView(std::vector<std::int16_t>(signal), true));
    auto& metadata = read.get_metadata();
    metadata.set("read_id", "read_" + std::to_string(tag));
    metadata.set("daq_offset", 0.5F);
    metadata.set("daq_scaling", 1.5F);
    return read;
}

// The SAM lines joined by "\n", as pybasecall puts them into a read's dict.
std::string sam_record(const plovan::Read& read) {
    const auto lines = read.extract_sam_and_bed_lines(5.0F);
    std::string record;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) {
            record += '\n';
        }
        record += lines[i].sam_line;
    }
    return record;
}

void BM_ClientRoundTrip(benchmark::State& state) {
    const std::int64_t samples = state.range(0);
    const bool sam = state.range(1) != 0;
    const char* address = std::getenv(sam ? "PLOVAN_BENCH_SAM_SERVER" : "PLOVAN_BENCH_SERVER");
    if (address == nullptr) {
        state.SkipWithError("PLOVAN_BENCH_SERVER and PLOVAN_BENCH_SAM_SERVER name no servers");
        return;
    }
    plovan::PlovanClient client(address, "bench_config", "", true);
    if (client.connect() != plovan::Result::success) {
        state.SkipWithError(("connect: " + client.get_error_message()).c_str());
        return;
    }
    std::vector<std::vector<std::int16_t>> signals;
    for (std::uint64_t tag = 1; tag <= k_reads_per_round; ++tag) {
        signals.push_back(make_signal(tag, samples));
    }

    std::vector<std::vector<plovan::Read>> groups;
    std::uint64_t back = 0;
    const auto collect = [&] {
        groups.clear();
        client.get_completed_reads(groups);
        for (const auto& group : groups) {
            for (const auto& read : group) {
                ++back;
                if (sam && read.has_alignment_data()) {
                    benchmark::DoNotOptimize(sam_record(read));
                }
            }
        }
    };
    for (auto _ : state) {
        back = 0;
        for (std::uint64_t tag = 1; tag <= k_reads_per_round; ++tag) {
            plovan::Read read = make_read(tag, signals[tag - 1]);
            while (client.pass_read(read, 1000) == plovan::PassReadResult::queue_full) {
                collect();
            }
            collect();
        }
        while (back < k_reads_per_round) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            collect();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k_reads_per_round));
    client.finish(0);
    client.disconnect();
}

BENCHMARK(BM_ClientRoundTrip)
        ->ArgNames({"samples", "sam"})
        ->ArgsProduct({{4000, 100000}, {0, 1}})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

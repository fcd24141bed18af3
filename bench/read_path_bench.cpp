// The read path end to end, measured so that the client's own cost shows.
// Each workload runs three ways, side by side:
//
//   BM_EngineTestServer  the engine against the test server, which
//                        reassembles and calls every read (its toy call is
//                        inside every round trip);
//   BM_EngineZeroWork    the engine against the zero-work server: every read
//                        answered with replies prepared once, its tag patched
//                        in (test_server/read_replay.h);
//   BM_BareZeroWork      a bare REQ socket sending the engine's requests, in
//                        the engine's order, to that server: what the
//                        transport and the server leave for the engine.
//
// The server runs in a child process (this program with --serve), so that
// this process's CPU time is the client's alone. The engine runs with one
// round of reads always in flight, so it never waits for the benchmark, and
// the benchmark looks for completed reads once a millisecond.
// BM_EngineHeld20ms has the zero-work server hold every read for 20 ms, as a
// busy server would, and shows how often the engine asks for reads meanwhile,
// for reads passed one by one and in one list.
//
// Counters, per read unless named otherwise: reads/s; client_us, the CPU
// time of this process (making the benchmark's reads left out: every client
// thread, the caller's pass_read and collection included); worker_us, the
// engine's worker thread alone; server_us, the server process; pushes,
// pulls, next_pulls and empty_pulls, the requests the server received (raw
// blocks and batches; GET_FIRST_CALLED_BLOCK; GET_NEXT_CALLED_BLOCK; pulls
// answered NONE_PENDING); pulls/s, GET_FIRST_CALLED_BLOCK per second;
// new_buffers, message buffers for samples the engine had to allocate
// rather than take back from its pool (none in a steady stream).
//
// Last, the cost of decoding one called read on its own.

#include "basecall_client/basecall_client.h"
#include "bench/bare_read_client.h"
#include "bench/server_process.h"
#include "ipc_tools/buffer_pool.h"
#include "support/raw_reads.h"
#include "support/single_block_decoding.h"

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using bench_support::cpu_ns;
using bench_support::ServerFigures;
using bench_support::ServerProcess;
using bench_support::ServerSetup;
using bench_support::Workload;
using plovan_test::make_read;
using ReadList = std::list<std::unique_ptr<interfaces::ReadHolder>>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t model_stride = bench_support::model_stride;

const Workload single_4k{4000, 200, false, 0};
const Workload batch_4k{4000, 256, true, 0};
// 200,000 rows come back in four called blocks.
const Workload read_1m{1000000, 4, false, 50000};
const Workload held_single_4k{4000, 20, false, 0};
const Workload held_batch_4k{4000, 64, true, 0};

// The worker's CPU clock, noted by the worker itself when it starts.
std::atomic<clockid_t> worker_clock{CLOCK_THREAD_CPUTIME_ID};
void note_worker_thread() {
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
        worker_clock = clock;
    }
}

struct Snapshot {
    Clock::time_point wall;
    std::uint64_t client_cpu_ns = 0;
    std::uint64_t worker_cpu_ns = 0;
    std::uint64_t new_buffers = 0;
    ServerFigures server;
};

Snapshot snapshot(ServerProcess& server, bool with_worker) {
    Snapshot now;
    now.server = server.figures();
    now.client_cpu_ns = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    now.worker_cpu_ns = with_worker ? cpu_ns(worker_clock.load()) : 0;
    now.new_buffers = ipc_tools::BufferPool::messages().new_buffers();
    now.wall = Clock::now();
    return now;
}

void report(benchmark::State& state,
            const Snapshot& start,
            const Snapshot& end,
            double reads,
            std::uint64_t left_out_cpu_ns,
            bool with_worker) {
    const double seconds = std::chrono::duration<double>(end.wall - start.wall).count();
    const auto per_read_us = [reads](std::uint64_t ns) {
        return static_cast<double>(ns) / 1000.0 / reads;
    };
    const auto per_read = [reads](std::uint64_t count) {
        return static_cast<double>(count) / reads;
    };
    state.counters["reads/s"] = reads / seconds;
    state.counters["client_us"] =
            per_read_us(end.client_cpu_ns - start.client_cpu_ns - left_out_cpu_ns);
    if (with_worker) {
        state.counters["worker_us"] = per_read_us(end.worker_cpu_ns - start.worker_cpu_ns);
        state.counters["new_buffers"] = per_read(end.new_buffers - start.new_buffers);
    }
    state.counters["server_us"] = per_read_us(end.server.cpu_ns - start.server.cpu_ns);
    state.counters["pushes"] = per_read(end.server.pushes - start.server.pushes);
    state.counters["pulls"] = per_read(end.server.first_pulls - start.server.first_pulls);
    state.counters["next_pulls"] = per_read(end.server.next_pulls - start.server.next_pulls);
    state.counters["empty_pulls"] = per_read(end.server.none_pending - start.server.none_pending);
    state.counters["pulls/s"] =
            static_cast<double>(end.server.first_pulls - start.server.first_pulls) / seconds;
}

// An engine registered with the server at `address`.
struct Engine {
    explicit Engine(const std::string& address)
            : client(std::make_unique<basecall_service::BasecallClient>(
                      bench_support::block_size, 100000, 10, false, false, &note_worker_thread)) {
        ipc_tools::ConnectionInfo info;
        info.config_name = "bench";
        info.client_name = "bench";
        info.connection_timeout = 15000;
        client->connect(address, 5000, 10, info);
    }

    bool ok() const {
        return client->get_connection_state().get_status() ==
                basecall_service::ClientStatus::connected;
    }

    std::unique_ptr<basecall_service::BasecallClient> client;
};

// Makes rounds of reads on a thread of its own, a few rounds ahead, so that
// making them (left out of the client's CPU time) is not on the path the
// reads take either.
class ReadMaker {
public:
    explicit ReadMaker(const Workload& work) : m_work(work), m_thread([this] { run(); }) {}

    ~ReadMaker() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    ReadMaker(const ReadMaker&) = delete;
    ReadMaker& operator=(const ReadMaker&) = delete;

    ReadList next_round() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_ready.empty(); });
        ReadList round = std::move(m_ready.front());
        m_ready.pop_front();
        m_changed.notify_all();
        return round;
    }

    // CPU time the maker thread has used so far.
    std::uint64_t cpu_ns_used() const { return cpu_ns(m_clock.load()); }

private:
    static constexpr std::size_t rounds_ahead = 3;

    void run() {
        clockid_t clock{};
        if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
            m_clock = clock;
        }
        std::uint64_t next_tag = 1;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stop || m_ready.size() < rounds_ahead; });
                if (m_stop) {
                    return;
                }
            }
            ReadList round;
            for (std::size_t index = 0; index < m_work.reads_per_round; ++index) {
                round.push_back(make_read(next_tag++, m_work.samples, model_stride));
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_ready.push_back(std::move(round));
            }
            m_changed.notify_all();
        }
    }

    const Workload m_work;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<ReadList> m_ready;
    bool m_stop = false;
    std::atomic<clockid_t> m_clock{CLOCK_THREAD_CPUTIME_ID};
    std::thread m_thread;
};

// Rounds of reads through one engine.
class Rounds {
public:
    Rounds(basecall_service::BasecallClient& client, const Workload& work)
            : m_client(client),
              m_work(work),
              m_maker(work) {}

    // Passes the next round's reads.
    bool pass() {
        ReadList reads = m_maker.next_round();
        m_passed += reads.size();
        if (m_work.as_list) {
            return m_client.pass_reads(reads, 60000) == basecall_service::PassReadResult::success;
        }
        for (auto& read : reads) {
            if (m_client.pass_read(*read, 60000) != basecall_service::PassReadResult::success) {
                return false;
            }
        }
        return true;
    }

    // Collects completed reads until at most `in_flight` are still out,
    // looking once a millisecond; false when none came back for 30 s.
    bool collect_until(std::size_t in_flight) {
        ReadList out;
        auto last_progress = Clock::now();
        while (m_passed - m_collected > in_flight) {
            m_client.get_completed_reads(out);
            if (out.empty()) {
                if (Clock::now() - last_progress > std::chrono::seconds(30)) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            m_collected += out.size();
            out.clear();
            last_progress = Clock::now();
        }
        return true;
    }

    std::uint64_t collected() const { return m_collected; }
    std::uint64_t making_ns() const { return m_maker.cpu_ns_used(); }

private:
    basecall_service::BasecallClient& m_client;
    const Workload m_work;
    ReadMaker m_maker;
    std::uint64_t m_passed = 0;
    std::uint64_t m_collected = 0;
};

// With `one_round_in_flight` the next round is passed before the last one
// is collected; otherwise every round is collected whole before the next.
void run_engine(benchmark::State& state,
                const Workload& work,
                const ServerSetup& setup,
                bool one_round_in_flight) {
    ServerProcess server(setup);
    Engine engine(server.address());
    if (!engine.ok()) {
        state.SkipWithError("could not connect to the test server");
        return;
    }
    Rounds rounds(*engine.client, work);
    // A first round warms up both sides; the zero-work server prepares its
    // replies from it.
    if (!rounds.pass() || !rounds.collect_until(0) || (one_round_in_flight && !rounds.pass())) {
        state.SkipWithError("the warm-up round failed");
        return;
    }
    const std::size_t in_flight = one_round_in_flight ? work.reads_per_round : 0;
    const Snapshot start = snapshot(server, true);
    const std::uint64_t collected = rounds.collected();
    const std::uint64_t making_ns = rounds.making_ns();
    for (auto _ : state) {
        if (!rounds.pass() || !rounds.collect_until(in_flight)) {
            state.SkipWithError("reads were refused or did not come back");
            return;
        }
    }
    const Snapshot end = snapshot(server, true);
    report(state, start, end, static_cast<double>(rounds.collected() - collected),
           rounds.making_ns() - making_ns, true);
}

ServerSetup test_server_for(const Workload& work) {
    return ServerSetup{false, 0, work.rows_per_called_block};
}

ServerSetup zero_work_server_for(const Workload& work, int hold_ms = 0) {
    return ServerSetup{true, hold_ms, work.rows_per_called_block};
}

void BM_EngineTestServer(benchmark::State& state, const Workload& work) {
    run_engine(state, work, test_server_for(work), true);
}

void BM_EngineZeroWork(benchmark::State& state, const Workload& work) {
    run_engine(state, work, zero_work_server_for(work), true);
}

void BM_EngineHeld20ms(benchmark::State& state, const Workload& work) {
    run_engine(state, work, zero_work_server_for(work, 20), false);
}

// The samples the engine's read with this tag carries.
std::vector<std::int16_t> samples_of(std::uint64_t samples, std::uint32_t tag) {
    const auto read = make_read(tag, samples, model_stride);
    const auto& raw = read->get_datasets().at(dataset::raw_data);
    const auto* data = static_cast<const std::int16_t*>(raw.data());
    return std::vector<std::int16_t>(data, data + raw.count());
}

void BM_BareZeroWork(benchmark::State& state, const Workload& work) {
    ServerProcess server(zero_work_server_for(work));
    bench_support::BareReadClient bare(server.address());
    const auto round = bench_support::engine_requests(
            work, bare.connection_id(),
            [&work](std::uint32_t tag) { return samples_of(work.samples, tag); });
    // The first round checks every reply and lets the server prepare its
    // replies.
    bare.run(round, true);
    const Snapshot start = snapshot(server, false);
    for (auto _ : state) {
        bare.run(round, false);
    }
    const Snapshot end = snapshot(server, false);
    report(state, start, end, static_cast<double>(state.iterations() * work.reads_per_round), 0,
           false);
}

// Verifying a called-read reply and decoding it into a read.
void decode_rounds(benchmark::State& state,
                   const test_server::CalledBlockFields& block,
                   std::uint64_t sent_samples) {
    const test_server::Bytes bytes = test_server::called_block_bytes(block);
    std::size_t keys_written = 0;
    for (auto _ : state) {
        interfaces::ReadHolder read;
        if (plovan_test::decode_single_block_into(bytes, sent_samples, read) !=
            basecall_service::ConnectionErrorInfo()) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(read);
        if (keys_written == 0) {
            keys_written = read.get_metadata().keys_and_types().size();
        }
    }
    state.counters["metadata_keys"] = static_cast<double>(keys_written);
    state.counters["reply_bytes"] = static_cast<double>(bytes.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// One realistic called read: 10 kb of sequence with qualities, 20,000 moves,
// base-modification probabilities, barcoding, scaling and alignments, about
// 100 metadata keys in all.
void BM_DecodeCalledRead(benchmark::State& state) {
    test_server::CalledBlockFields block = test_server::toy_called_block(1, 100000, model_stride);
    block.sequence.assign(10000, 'A');
    block.qstring.assign(10000, '5');
    block.sequence_length = 10000;
    block.base_mods =
            test_server::BaseModFields{"ACGTm", "5mC", "CG", std::vector<std::uint8_t>(50000, 7)};
    test_server::BarcodingFields barcoding;
    barcoding.barcode_arrangement = "barcode01";
    barcoding.barcode_kit = "KIT";
    barcoding.front_id = "BC01";
    barcoding.rear_id = "BC01";
    barcoding.adapter_mid_id = "MID";
    barcoding.lamp_barcode_id = "FIP";
    block.barcoding = barcoding;
    block.scaling = test_server::ScalingFields{80, 9, 1, 2, 3, true, std::string("v1")};
    test_server::AlignmentFields alignment;
    alignment.sam_record = "read\t0\tchr1\t100\t60\t10000M\t*\t0\t0\t*\t*";
    block.alignments = {alignment, alignment};
    decode_rounds(state, block, 100000);
}

// The called read of a 4,000-sample read as the test server returns it.
void BM_DecodeCalledRead4k(benchmark::State& state) {
    auto block = test_server::toy_called_block(1, 4000, model_stride);
    block.flipflop_trace =
            std::vector<std::uint8_t>(static_cast<std::size_t>(block.total_rows) * 8, 1);
    decode_rounds(state, block, 4000);
}

// Every workload three ways, one after the other.
#define PLOVAN_READ_PATH(workload)                             \
    BENCHMARK_CAPTURE(BM_EngineTestServer, workload, workload) \
            ->UseRealTime()                                    \
            ->Unit(benchmark::kMillisecond)                    \
            ->MinTime(2.0);                                    \
    BENCHMARK_CAPTURE(BM_EngineZeroWork, workload, workload)   \
            ->UseRealTime()                                    \
            ->Unit(benchmark::kMillisecond)                    \
            ->MinTime(2.0);                                    \
    BENCHMARK_CAPTURE(BM_BareZeroWork, workload, workload)     \
            ->UseRealTime()                                    \
            ->Unit(benchmark::kMillisecond)                    \
            ->MinTime(2.0)

PLOVAN_READ_PATH(single_4k);
PLOVAN_READ_PATH(batch_4k);
PLOVAN_READ_PATH(read_1m);
BENCHMARK_CAPTURE(BM_EngineHeld20ms, single_4k, held_single_4k)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_EngineHeld20ms, batch_4k, held_batch_4k)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
BENCHMARK(BM_DecodeCalledRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCalledRead4k)->Unit(benchmark::kMicrosecond);

}  // namespace

// With --serve the program is the server process of a benchmark.
int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--serve") {
        return bench_support::serve(bench_support::parse_serve_arguments(argc, argv, 2));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

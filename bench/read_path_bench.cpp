// The read path end to end against the test server in its fastest mode
// (nothing logged): reads per second and samples per second through
// pass_read and pass_reads for 4,000-sample reads and for 1,000,000-sample
// reads cut into raw blocks and returned in several called blocks, each next
// to a bare socket exchange of messages of the same sizes (the transport's
// limit); and the cost of decoding one realistic called read.

#include "basecall_client/basecall_client.h"
#include "basecall_client/called_read_decoder.h"
#include "basecall_client/read_messages.h"
#include "basecall_client/reply_allowance.h"
#include "bench/bare_transport.h"
#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"
#include "support/raw_reads.h"
#include "test_server/test_server.h"

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <chrono>
#include <cstring>
#include <list>
#include <memory>

namespace {

using plovan_test::make_read;
using ReadList = std::list<std::unique_ptr<interfaces::ReadHolder>>;

constexpr std::uint32_t model_stride = 5;

// An engine registered with a fresh test server.
struct Connected {
    explicit Connected(std::uint32_t rows_per_called_block = 0)
            : server(options()),
              engine(std::make_unique<basecall_service::BasecallClient>(
                      256000, 100000, 10, false, false, nullptr)) {
        test_server::CallOptions call;
        call.rows_per_block = rows_per_called_block;
        server.read_side().set_call_options(call);
        ipc_tools::ConnectionInfo info;
        info.config_name = "bench";
        info.client_name = "bench";
        info.connection_timeout = 15000;
        engine->connect(server.address(), 5000, 10, info);
    }

    static test_server::ServerOptions options() {
        test_server::ServerOptions server_options;
        server_options.log_requests = false;
        server_options.model_stride = model_stride;
        return server_options;
    }

    bool ok() const {
        return engine->get_connection_state().get_status() ==
                basecall_service::ClientStatus::connected;
    }

    // Waits until `count` reads have come back.
    void collect(std::size_t count) {
        std::size_t back = 0;
        while (back < count) {
            ReadList out;
            engine->get_completed_reads(out);
            back += out.size();
            if (out.empty()) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }

    test_server::TestServer server;
    std::unique_ptr<basecall_service::BasecallClient> engine;
};

// Passes `reads_per_round` reads of `samples` samples one by one (or as one
// list) and waits until all are back, called.
void run_rounds(benchmark::State& state,
                std::uint64_t samples,
                std::size_t reads_per_round,
                bool as_list,
                std::uint32_t rows_per_called_block) {
    Connected connected(rows_per_called_block);
    if (!connected.ok()) {
        state.SkipWithError("could not connect to the test server");
        return;
    }
    std::uint64_t tag = 1;
    for (auto _ : state) {
        state.PauseTiming();
        ReadList reads;
        for (std::size_t index = 0; index < reads_per_round; ++index) {
            reads.push_back(make_read(tag++ % 0xFFFFFFF0U + 1, samples));
        }
        state.ResumeTiming();
        if (as_list) {
            if (connected.engine->pass_reads(reads, 60000) !=
                basecall_service::PassReadResult::success) {
                state.SkipWithError("pass_reads refused");
                break;
            }
        } else {
            for (auto& read : reads) {
                if (connected.engine->pass_read(*read, 60000) !=
                    basecall_service::PassReadResult::success) {
                    state.SkipWithError("pass_read refused");
                    break;
                }
            }
        }
        connected.collect(reads_per_round);
    }
    const auto reads = static_cast<double>(state.iterations() * reads_per_round);
    state.counters["reads_per_second"] = benchmark::Counter(reads, benchmark::Counter::kIsRate);
    state.counters["samples_per_second"] =
            benchmark::Counter(reads * static_cast<double>(samples), benchmark::Counter::kIsRate);
}

void BM_PassRead4k(benchmark::State& state) {
    run_rounds(state, 4000, 200, false, 0);
}
void BM_PassReads4k(benchmark::State& state) {
    run_rounds(state, 4000, 256, true, 0);
}
void BM_PassRead1M(benchmark::State& state) {
    run_rounds(state, 1000000, 4, false, 50000);
}

// The transport alone: per read, the push exchanges (request of the read's
// raw-block or batch message sizes, short reply) and the pull exchanges
// (short request, reply of the called blocks' sizes), over bare sockets.
struct Exchange {
    std::size_t request_bytes;
    std::size_t reply_bytes;
};

void run_bare(benchmark::State& state,
              const std::vector<Exchange>& per_round,
              std::size_t reads_per_round,
              std::uint64_t samples) {
    // Each request carries the size of the reply it wants in its first bytes.
    bench_support::BareTransport transport([](const zmq::message_t& body) {
        std::size_t reply_size = 0;
        std::memcpy(&reply_size, body.data(), sizeof(reply_size));
        return zmq::message_t(reply_size);
    });
    for (auto _ : state) {
        for (const auto& exchange : per_round) {
            zmq::message_t outgoing(std::max(exchange.request_bytes, sizeof(std::size_t)));
            std::memcpy(outgoing.data(), &exchange.reply_bytes, sizeof(exchange.reply_bytes));
            zmq::message_t incoming = transport.exchange(std::move(outgoing));
            benchmark::DoNotOptimize(incoming.data());
        }
    }
    const auto reads = static_cast<double>(state.iterations() * reads_per_round);
    state.counters["reads_per_second"] = benchmark::Counter(reads, benchmark::Counter::kIsRate);
    state.counters["samples_per_second"] =
            benchmark::Counter(reads * static_cast<double>(samples), benchmark::Counter::kIsRate);
}

// Sizes of the real messages, measured once.
std::size_t message_size(ipc_tools::Message& message) {
    zmq::message_t raw;
    message.release_to(raw);
    return raw.size();
}

// A called block as the test server returns it: moves and an 8-byte trace
// per row, bases and qualities.
std::size_t called_size(std::uint32_t tag, std::uint32_t samples) {
    auto block = test_server::toy_called_block(tag, samples, model_stride);
    block.flipflop_trace =
            std::vector<std::uint8_t>(static_cast<std::size_t>(block.total_rows) * 8, 1);
    return test_server::called_block_bytes(block).size();
}

void BM_BareTransport4kSingle(benchmark::State& state) {
    auto read = make_read(1, 4000);
    auto messages = basecall_service::make_raw_block_messages(*read, 256000, "bench-connection");
    const Exchange push{message_size(messages.front()), 64};
    const Exchange pull{64, called_size(1, 4000)};
    std::vector<Exchange> round;
    for (int index = 0; index < 200; ++index) {
        round.push_back(push);
        round.push_back(pull);
    }
    run_bare(state, round, 200, 4000);
}

void BM_BareTransport4kBatch(benchmark::State& state) {
    std::vector<std::unique_ptr<interfaces::ReadHolder>> holders;
    std::vector<const interfaces::ReadHolder*> reads;
    for (std::uint64_t tag = 1; tag <= 64; ++tag) {
        holders.push_back(make_read(tag, 4000));
        reads.push_back(holders.back().get());
    }
    auto batch = basecall_service::make_batch_message(reads, "bench-connection");
    const Exchange push{message_size(batch), 64};
    const Exchange pull{64, called_size(1, 4000) * 64};
    // 256 reads: four batches each way.
    run_bare(state, {push, pull, push, pull, push, pull, push, pull}, 256, 4000);
}

void BM_BareTransport1M(benchmark::State& state) {
    auto read = make_read(1, 1000000);
    auto messages = basecall_service::make_raw_block_messages(*read, 256000, "bench-connection");
    std::vector<Exchange> round;
    for (int copy = 0; copy < 4; ++copy) {
        for (auto& message : messages) {
            round.push_back(Exchange{message_size(message), 64});
        }
        messages = basecall_service::make_raw_block_messages(*read, 256000, "bench-connection");
        // 200,000 rows in blocks of 50,000 rows: four called blocks.
        for (int block = 0; block < 4; ++block) {
            round.push_back(Exchange{64, called_size(1, 250000)});
        }
    }
    run_bare(state, round, 4, 1000000);
}

// Verifying a called-read reply and decoding it into a read.
void decode_rounds(benchmark::State& state,
                   const test_server::CalledBlockFields& block,
                   std::uint64_t sent_samples) {
    const test_server::Bytes bytes = test_server::called_block_bytes(block);
    std::size_t keys_written = 0;
    for (auto _ : state) {
        zmq::message_t raw(bytes.data(), bytes.size());
        ipc_tools::Message reply(raw);
        const auto* first = reply.get_message_data()->payload_as_ReadBlock();
        basecall_service::ReplyAllowance allowance;
        allowance.add_received(reply.size());
        allowance.add_read(first->read_tag(), sent_samples);
        basecall_service::CalledReadDecoder decoder(basecall_service::CalledReadOptions{},
                                                    sent_samples, allowance);
        if (!decoder.add_first_block(*first) || !decoder.finish()) {
            state.SkipWithError("decoding failed");
            break;
        }
        interfaces::ReadHolder read;
        decoder.take_result()->apply_to(read);
        keys_written = read.get_metadata().keys_and_types().size();
        benchmark::DoNotOptimize(read);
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

BENCHMARK(BM_PassRead4k)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareTransport4kSingle)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PassReads4k)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareTransport4kBatch)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PassRead1M)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareTransport1M)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeCalledRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCalledRead4k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

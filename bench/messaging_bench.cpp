// Raw-block exchange through the request broker against the test server, side
// by side with a bare REQ/ROUTER exchange of messages of the same sizes: the
// transport's limit on this machine. The ratio printed at the end is the share
// of the bare rate the client keeps.

#include "bench/bare_transport.h"
#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"
#include "ipc_tools/request_broker.h"
#include "test_server/test_server.h"

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace schema = ipc_tools::schema;

// 256,000 int16 samples make 512,000 bytes of signal per request; both benchmarks size their
// requests and their byte counts from this one value.
constexpr std::size_t block_samples = 256000;
// The reporter finds each rate by the registered function name, so these strings must match the
// functions given to BENCHMARK below.
const char* const broker_name = "BM_BrokerRawBlock";
const char* const bare_name = "BM_BareZmqExchange";

ipc_tools::Message raw_block_request(const std::vector<std::int16_t>& samples,
                                     const std::string& connection_id) {
    // The initial capacity covers the sample bytes plus 512 for the other fields, so the buffer is
    // reserved up front for the large vector.
    flatbuffers::FlatBufferBuilder builder(samples.size() * sizeof(std::int16_t) + 512);
    // FlatBuffers needs vectors and strings built before the table that refers to them, so these
    // come ahead of CreateReadBlock and the id string ahead of CreateMessageData.
    const auto raw = builder.CreateVector(samples);
    const auto read_id = builder.CreateString("bench-read");
    const auto block =
            schema::CreateReadBlock(builder, 0, 1, 0, 1, static_cast<std::uint32_t>(samples.size()),
                                    0.f, 1.f, read_id, raw);
    const auto id = builder.CreateString(connection_id);
    const schema::ProtocolVersion version(16, 0, 0);
    schema::FinishMessageDataBuffer(
            builder,
            schema::CreateMessageData(builder, &version, id, schema::Payload_ReadBlock,
                                      block.Union()));
    return ipc_tools::Message(builder);
}

// Sends LOAD_CONFIG and then CONNECT, and cuts the client uid out of the CONNECT reply text. The
// marker ">client_uid=" is 12 characters, so for ">client_uid=7f>x" start is 12, the next '>' is
// at 14, and "7f" is returned. With no later '>', find gives npos and substr takes the rest of the
// text.
std::string register_client(ipc_tools::RequestBroker& broker) {
    ipc_tools::Message load(ipc_tools::LOAD_CONFIG, "", 0, "bench");
    ipc_tools::Message reply;
    broker.send_request(load, reply);
    ipc_tools::Message connect(ipc_tools::CONNECT, "", 1,
                               "bench:>timeout_interval=15000>client_name=bench");
    broker.send_request(connect, reply);
    const auto* text = reply.get_message_data()->payload_as_Reply()->text();
    // A reply with no text yields an empty item string.
    const std::string items = text == nullptr ? std::string() : text->str();
    const auto start = items.find(">client_uid=") + 12;
    return items.substr(start, items.find('>', start) - start);
}

void BM_BrokerRawBlock(benchmark::State& state) {
    test_server::ServerOptions options;
    options.log_requests = false;
    options.discard_reads = true;
    test_server::TestServer server(options);
    ipc_tools::RequestBroker broker;
    broker.prepare_connection(server.address(), 5000);
    const std::string id = register_client(broker);
    // The samples are made once, but the request is rebuilt in every iteration, so copying the
    // samples into a FlatBuffer is part of the measured cost.
    const std::vector<std::int16_t> samples(block_samples, 123);
    for (auto _ : state) {
        ipc_tools::Message request = raw_block_request(samples, id);
        ipc_tools::Message reply;
        broker.send_request(request, reply);
        // Any reply but RAW_BLOCK_ACCEPTED ends the run with an error instead of timing failed
        // exchanges.
        if (reply.get_type() != ipc_tools::RAW_BLOCK_ACCEPTED) {
            state.SkipWithError("unexpected reply");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Only the sample payload is counted: 100 iterations give 100 × 256,000 × 2 = 51,200,000
    // bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_samples * 2));
}

// The same sizes over bare sockets: a request of the raw-block size and the
// reply bytes the test server sends for it.
void BM_BareZmqExchange(benchmark::State& state) {
    // The sample bytes plus 128 for the message's other fields, filled with 'x' since bare sockets
    // do not read the content.
    const std::string request_bytes(block_samples * sizeof(std::int16_t) + 128, 'x');
    const test_server::Bytes reply_bytes =
            test_server::build_reply(test_server::ReplyCode::RAW_BLOCK_ACCEPTED);

    // The handler ignores the request and answers each one with a fresh copy of the prepared reply
    // bytes.
    bench_support::BareTransport transport([&reply_bytes](const zmq::message_t&) {
        return zmq::message_t(reply_bytes.data(), reply_bytes.size());
    });
    for (auto _ : state) {
        zmq::message_t incoming =
                transport.exchange(zmq::message_t(request_bytes.data(), request_bytes.size()));
        benchmark::DoNotOptimize(incoming.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Counted as in the broker benchmark, so the two rates and byte rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_samples * 2));
}

// Real time is used because much of the work runs on other threads, which CPU time for this thread
// would leave out.
BENCHMARK(BM_BrokerRawBlock)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareZmqExchange)->UseRealTime()->MinTime(2.0);

// Prints the runs as usual and, at the end, both rates and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Only iteration runs are recorded, not aggregates such as means, keyed by function name; a
    // later run of the same name replaces the earlier rate.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end() && run.run_type == Run::RT_Iteration) {
                m_rates[run.run_name.function_name] = items->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto broker = m_rates.find(broker_name);
        const auto bare = m_rates.find(bare_name);
        // Nothing extra is printed unless both rates were seen and the bare rate is positive,
        // which rules out dividing by zero. For example, broker 800 and bare 1000 per second print
        // a ratio of 0.8.
        if (broker == m_rates.end() || bare == m_rates.end() || bare->second <= 0) {
            return;
        }
        std::cout << "raw-block exchanges per second: broker " << broker->second << ", bare "
                  << bare->second << ", ratio " << broker->second / bare->second << "\n";
    }

private:
    std::map<std::string, double> m_rates;
};

}  // namespace

// BENCHMARK_MAIN is not used, because the custom reporter has to be passed to
// RunSpecifiedBenchmarks; an unknown argument exits with 1.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

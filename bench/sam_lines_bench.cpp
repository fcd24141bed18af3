// The SAM and BED text of one realistic called read: 10,000 bases with
// qualities, 5mC probabilities on C (with the CpG context, and without a
// context so that the threshold decides), 20,000 move rows, three alignment
// records of the whole read with their BED lines, and every metadata tag. The
// read is made as the engine makes it, by decoding the test server's reply.

#include "basecall_client/called_read_decoder.h"
#include "basecall_client/metadata_keys.h"
#include "basecall_client/reply_allowance.h"
#include "client_api/src/sam_lines.h"
#include "data_model/read_holder.h"
#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"
#include "test_server/read_side.h"

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <cstdint>
#include <string>

namespace {

namespace keys = basecall_service::metadata_keys;

// At a stride of 5, the 100,000 samples give the 20,000 move rows of the read.
constexpr std::uint32_t model_stride = 5;
constexpr std::uint32_t samples = 100000;

// A fixed pseudo-random stream, so every run measures the same read.
struct Stream {
    std::uint32_t state = 12345;
    // A linear congruential step modulo 2^32 with a fixed seed; the shift drops the low bits,
    // which have short periods in a power-of-two generator.
    std::uint32_t next() {
        state = state * 1664525U + 1013904223U;
        return state >> 8;
    }
};

interfaces::ReadHolder realistic_called_read(const std::string& context) {
    test_server::CalledBlockFields block = test_server::toy_called_block(1, samples, model_stride);
    Stream stream;
    for (std::size_t base = 0; base < block.sequence.size(); ++base) {
        block.sequence[base] = "ACGT"[stream.next() % 4];
        // Qualities are ASCII 33 to 82, i.e. Phred 0 to 49 in the '!'-based encoding.
        block.qstring[base] = static_cast<char>('!' + stream.next() % 50);
    }
    // Five probability bytes per base, each the low 8 bits of the stream's next value.
    std::vector<std::uint8_t> probabilities(block.sequence.size() * 5);
    for (auto& probability : probabilities) {
        probability = static_cast<std::uint8_t>(stream.next());
    }
    block.base_mods = test_server::BaseModFields{"ACmGT", "5mC", context, std::move(probabilities)};
    block.scaling = test_server::ScalingFields{80.5F, 9.25F, 1, 2, 3, true, std::string("v1")};
    block.trimmed_samples = 600;
    block.alignments =
            test_server::toy_alignments(block.strand_id, block.sequence, block.qstring, 4);

    const test_server::Bytes bytes = test_server::called_block_bytes(block);
    zmq::message_t raw(bytes.data(), bytes.size());
    ipc_tools::Message reply(raw);
    basecall_service::ReplyAllowance allowance;
    allowance.add_received(reply.size());
    allowance.add_read(block.read_tag, samples);
    basecall_service::CalledReadDecoder decoder(basecall_service::CalledReadOptions{}, samples,
                                                allowance);
    interfaces::ReadHolder read;
    // On a failed decode the read comes back empty, and sam_rounds detects this by the missing
    // align_results dataset.
    if (!decoder.add_first_block(*reply.get_message_data()->payload_as_ReadBlock()) ||
        !decoder.finish()) {
        return read;
    }
    decoder.take_result()->apply_to(read);
    // The acquisition tags are set after the decoded result is applied, so that the SAM text
    // carries every metadata tag.
    auto& metadata = read.get_metadata();
    keys::set_read_id(metadata, std::string(block.strand_id));
    keys::set_mux(metadata, 2);
    keys::set_channel(metadata, 417);
    keys::set_read_number(metadata, 9131);
    keys::set_sampling_rate(metadata, 5000.0F);
    keys::set_time_stamp(metadata, "2024-05-01T12:00:00Z");
    keys::set_filename(metadata, "/data/run/batch_12.fast5");
    return read;
}

void sam_rounds(benchmark::State& state, const std::string& context) {
    // The read is built once before timing, so each iteration measures only
    // build_sam_and_bed_lines.
    const interfaces::ReadHolder read = realistic_called_read(context);
    if (read.get_datasets().count(dataset::align_results) == 0) {
        state.SkipWithError("the called read did not decode");
        return;
    }
    const std::uint8_t threshold = plovan::modbase_threshold_from_percent(50.0F);
    std::size_t text_bytes = 0;
    for (auto _ : state) {
        const auto records = plovan::build_sam_and_bed_lines(read, threshold, true);
        // Reset each round so that it holds one read's SAM text; BED lines are not counted.
        text_bytes = 0;
        for (const auto& record : records) {
            text_bytes += record.sam_line.size();
        }
        benchmark::DoNotOptimize(records);
    }
    state.counters["sam_bytes"] = static_cast<double>(text_bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Bytes are iterations times one read's SAM bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes));
}

void BM_SamLinesCpGContext(benchmark::State& state) {
    // A CpG context is given here, while the empty context below leaves each call to the 50%
    // threshold.
    sam_rounds(state, "_:XG:_:_");
}

void BM_SamLinesThreshold(benchmark::State& state) {
    sam_rounds(state, "");
}

BENCHMARK(BM_SamLinesCpGContext)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SamLinesThreshold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

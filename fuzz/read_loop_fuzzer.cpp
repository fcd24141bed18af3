// The read dialogue as the worker runs it, against a server played by the
// input (fuzz_channel.h): process_reads pass after pass (pushing raw blocks
// and a batch, pulling and decoding called reads, NO_MORE_DATA), a new
// registration each time the link is lost, and at the end the hand-back of
// everything the buffer still holds, as when the worker ends.
//
// Input: one byte of settings (bit 0: events disabled, bit 1: state data,
// bits 2-3: the failure limit, 0 to 3, bit 4: end of input signalled from
// the start), then the server's steps.
//
// Whatever the server does, the process must not crash or touch memory it
// does not own, every read must come back exactly once (each sub read at most
// once), and the heap held must stay within what the replies carried and the
// reads sent.

#include "basecall_client/read_buffer.h"
#include "basecall_client/read_processing_protocol.h"
#include "fuzz/fuzz_channel.h"
#include "fuzz/held_memory.h"
#include "support/raw_reads.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using basecall_service::ConnectionError;
using basecall_service::ReadBuffer;

// Read 1 goes as two raw blocks, read 2 as one, reads 3 to 5 as one batch.
// Short reads keep the runs fast: every sample is copied a few times.
constexpr std::uint64_t block_size = 300;
constexpr std::uint64_t single_read_samples[] = {400, 200};
constexpr std::uint64_t batch_read_samples = 20;
constexpr std::uint64_t num_reads = 5;
constexpr std::uint64_t sent_samples = 400 + 200 + 3 * batch_read_samples;
// Registrations after the first, at most: more only repeat themselves.
constexpr int max_reregistrations = 16;

void queue_reads(ReadBuffer& buffer) {
    std::uint64_t tag = 1;
    for (const auto samples : single_read_samples) {
        auto read = plovan_test::make_read(tag++, samples);
        buffer.queue_read(*read, 0);
    }
    auto batch = plovan_test::make_reads(
            std::vector<std::uint64_t>(num_reads - tag + 1, batch_read_samples), tag);
    buffer.queue_reads(batch, 0);
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "read_loop_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // Tells what each registration ended with and what came back, for
    // reading a seed or a finding.
    static const bool verbose = std::getenv("PLOVAN_FUZZ_VERBOSE") != nullptr;
    const fuzz_support::HeldMemory held;
    fuzz_support::FuzzChannel channel(data + 1, size - 1);
    {
        ReadBuffer buffer;
        buffer.set_block_size(block_size);
        buffer.set_max_input_queue_size(10);
        buffer.set_max_read_failures((data[0] >> 2) & 3);
        basecall_service::ReadProcessingProtocol protocol(std::chrono::nanoseconds(0));
        protocol.set_disable_events((data[0] & 1) != 0);
        protocol.set_pull_state_data((data[0] & 2) != 0);
        if ((data[0] & 16) != 0) {
            protocol.set_no_more_data();
        }
        channel.on_stop([&protocol] { protocol.stop(); });
        channel.set_has_work([&buffer] { return !buffer.is_empty(); });

        // The worker's loop: register (the first time before any read is
        // passed, so the batch goes as a batch), run, and register again
        // after a time-out.
        for (int registration = 0; registration <= max_reregistrations; ++registration) {
            const std::string id = "fuzz-" + std::to_string(registration);
            buffer.set_connection_id(id);
            protocol.set_connection_id(id);
            if (registration == 0) {
                queue_reads(buffer);
            }
            const auto error = protocol.process_reads(&buffer, channel);
            if (verbose) {
                std::fprintf(stderr, "registration %d: %s\n", registration,
                             to_string(error).c_str());
            }
            if (error.code != ConnectionError::timed_out || channel.exhausted() ||
                buffer.is_empty()) {
                break;
            }
        }
        buffer.set_worker_finished();

        ReadBuffer::ReadList out;
        buffer.get_reads_out(out);
        std::map<std::pair<std::uint64_t, std::uint64_t>, int> seen;
        for (const auto& read : out) {
            const auto tag = read->get_read_tag();
            if (tag < 1 || tag > num_reads) {
                finding("a read came back that was never sent");
            }
            if (verbose) {
                std::fprintf(
                        stderr, "read %llu sub read %llu %s\n",
                        static_cast<unsigned long long>(tag),
                        static_cast<unsigned long long>(read->get_sub_tag()),
                        read->get_datasets().count(dataset::sequence) != 0 ? "called" : "uncalled");
            }
            if (++seen[{tag, read->get_sub_tag()}] > 1) {
                finding("a read came back twice");
            }
        }
        for (std::uint64_t tag = 1; tag <= num_reads; ++tag) {
            if (seen.count({tag, 0}) == 0) {
                finding("a read was lost");
            }
        }
        if (!buffer.is_empty() || buffer.num_reads_out() != 0) {
            finding("the buffer kept a read after handing everything back");
        }
    }
    if (verbose) {
        std::fprintf(stderr, "held %llu bytes at most, %llu allowed\n",
                     static_cast<unsigned long long>(held.peak_growth()),
                     static_cast<unsigned long long>(fuzz_support::HeldMemory::allowed_growth(
                             channel.bytes_received(), sent_samples)));
    }
    held.check(channel.bytes_received(), sent_samples, "read_loop_fuzzer");
    return 0;
}

// Arbitrary server replies through the pull of called reads: the first reply
// answers GET_FIRST_CALLED_BLOCK, later ones answer GET_NEXT_CALLED_BLOCK.
//
// Input: one byte of request flags (bit 0: events disabled, bit 1: state
// data), then the server's steps (fuzz_channel.h). When the input runs out,
// the next request fails as a time-out would.
//
// Whatever the replies, the process must not crash or touch memory it does
// not own, every read in flight must still be in flight or on the output, and
// the heap held must stay within what the replies carried and the reads sent.

#include "basecall_client/read_buffer.h"
#include "basecall_client/read_processing_protocol.h"
#include "fuzz/fuzz_channel.h"
#include "fuzz/held_memory.h"
#include "support/raw_reads.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::uint64_t reads_in_flight = 3;
constexpr std::uint64_t samples_per_read = 4000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const fuzz_support::HeldMemory held;
    fuzz_support::FuzzChannel channel(data + 1, size - 1);
    {
        basecall_service::ReadBuffer buffer;
        buffer.set_max_input_queue_size(10);
        buffer.set_connection_id("fuzz");
        for (std::uint64_t tag = 1; tag <= reads_in_flight; ++tag) {
            auto read = plovan_test::make_read(tag, samples_per_read);
            buffer.queue_read(*read, 0);
            buffer.reads_submitted();
        }
        basecall_service::ReadProcessingProtocol protocol(std::chrono::nanoseconds(0));
        protocol.set_connection_id("fuzz");
        protocol.set_disable_events((data[0] & 1) != 0);
        protocol.set_pull_state_data((data[0] & 2) != 0);
        protocol.pull_from_server_for_testing(buffer, channel);

        basecall_service::ReadBuffer::ReadList out;
        buffer.get_reads_out(out);
        std::uint64_t parents_out = 0;
        for (const auto& read : out) {
            parents_out += read->get_sub_tag() == 0 ? 1 : 0;
        }
        if (parents_out + buffer.num_submitted_reads() != reads_in_flight) {
            std::fprintf(stderr, "called_read_fuzzer: a read was lost or duplicated\n");
            std::abort();
        }
    }
    held.check(channel.bytes_received(), reads_in_flight * samples_per_read, "called_read_fuzzer");
    return 0;
}

#pragma once
// The batching policy of ReadBuffer::queue_reads: which reads of a list go as
// raw blocks and which are packed together into batch messages. A pure
// function of the reads' durations and the block size.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace basecall_service {

// Positions in the caller's list.
struct ReadPartition {
    // Reads without samples, in list order. They are not sent: their called
    // read would come back without a duration, which cannot be decoded.
    std::vector<std::size_t> empty_reads;
    // Reads sent as raw blocks, in list order.
    std::vector<std::size_t> raw_block_reads;
    // Reads sent together in one batch message each, in list order.
    std::vector<std::vector<std::size_t>> batches;
};

// Walks the list in order with one open batch and its sample sum: a read of
// no samples is set apart, a read longer than the block size goes as raw
// blocks, and any other read joins the open batch, which is closed first when
// the read would take its sum past the block size. A batch closed while it
// holds a single read sends that read as raw blocks instead; the batch still
// open at the end stays a batch, even of one read.
ReadPartition partition_reads(const std::vector<std::uint64_t>& durations,
                              std::uint64_t block_size);

}  // namespace basecall_service

/*
 * Sorts the reads of a list into set-apart reads, raw-block reads and batches in one pass that
 * keeps a single open batch with its sample sum.
 */
#include "basecall_client/read_batching.h"

namespace basecall_service {

ReadPartition partition_reads(const std::vector<std::uint64_t>& durations,
                              std::uint64_t block_size) {
    ReadPartition partition;
    std::vector<std::size_t> open_batch;
    std::uint64_t open_samples = 0;
    const auto close_batch = [&] {
        if (open_batch.size() == 1) {
            partition.raw_block_reads.push_back(open_batch.front());
        } else if (open_batch.size() > 1) {
            partition.batches.push_back(open_batch);
        }
        open_batch.clear();
        open_samples = 0;
    };
    for (std::size_t index = 0; index < durations.size(); ++index) {
        const std::uint64_t duration = durations[index];
        if (duration == 0) {
            partition.empty_reads.push_back(index);
            continue;
        }
        if (duration > block_size) {
            partition.raw_block_reads.push_back(index);
            continue;
        }
        // Example with block size 100 and durations 60, 50, 30: 60 opens a batch, and 50 would
        // make 110, so that batch of one closes and read 0 goes as raw blocks; 50 and 30 then end
        // as the batch of reads 1 and 2.
        if (open_samples + duration > block_size) {
            close_batch();
        }
        open_batch.push_back(index);
        open_samples += duration;
    }
    if (!open_batch.empty()) {
        partition.batches.push_back(open_batch);
    }
    return partition;
}

}  // namespace basecall_service

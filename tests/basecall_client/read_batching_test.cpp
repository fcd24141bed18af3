#include "basecall_client/read_batching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using basecall_service::partition_reads;
using Positions = std::vector<std::size_t>;

constexpr std::uint64_t block_size = 256000;

TEST(ReadBatching, PartitionsAListIntoRawBlockReadsAndBatches) {
    struct Case {
        std::vector<std::uint64_t> durations;
        Positions raw_block_reads;
        std::vector<Positions> batches;
        Positions empty_reads = {};
    };
    const Case cases[] = {
            {{}, {}, {}},
            // The batch still open at the end stays a batch, even of one read.
            {{1000}, {}, {{0}}},
            {{100000, 100000, 100000}, {}, {{0, 1}, {2}}},
            // A batch closed while it holds one read sends that read as raw blocks.
            {{200000, 100000, 50000}, {0}, {{1, 2}}},
            // A read of exactly the block size may join a batch; one sample more
            // and it goes as raw blocks.
            {{256000, 1}, {0}, {{1}}},
            {{256001, 10, 20}, {0}, {{1, 2}}},
            // A long read does not close the open batch.
            {{10, 300000, 20}, {1}, {{0, 2}}},
            {{128000, 128000, 1}, {}, {{0, 1}, {2}}},
            {{100000, 100000, 100000, 100000, 100000}, {}, {{0, 1}, {2, 3}, {4}}},
            {{300000, 300000}, {0, 1}, {}},
            // A read without samples is set apart and leaves the open batch as it is.
            {{200000, 0, 50000, 300000, 0}, {3}, {{0, 2}}, {1, 4}},
            {{0, 0}, {}, {}, {0, 1}},
    };
    for (const auto& test : cases) {
        const auto partition = partition_reads(test.durations, block_size);
        EXPECT_EQ(partition.raw_block_reads, test.raw_block_reads)
                << ::testing::PrintToString(test.durations);
        EXPECT_EQ(partition.batches, test.batches) << ::testing::PrintToString(test.durations);
        EXPECT_EQ(partition.empty_reads, test.empty_reads)
                << ::testing::PrintToString(test.durations);
    }
}

}  // namespace

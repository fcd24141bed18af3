/*
 * Checks that a Read starts empty, keeps only known priorities, renders its metadata as text
 * through get_by_name, and takes over a ReadHolder's contents through set_readholder or a move.
 * Each test builds its own reads, so the tests share no state.
 */
#include "plovan/read.h"

#include "data_model/data_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plovan {
namespace {

using quarn::data_wrappers::DataView;

TEST(ReadTest, NewReadIsEmpty) {
    const Read read;
    EXPECT_EQ(read.get_read_tag(), 0u);
    EXPECT_EQ(read.get_sub_tag(), 0u);
    EXPECT_EQ(read.get_priority(), Read::MEDIUM_PRIORITY);
    EXPECT_TRUE(read.get_metadata().keys_and_types().empty());
    EXPECT_TRUE(read.get_datasets().empty());
    EXPECT_FALSE(read.has_alignment_data());
}

TEST(ReadTest, PriorityKeepsOnlyKnownValues) {
    Read read;
    read.set_priority(Read::LOW_PRIORITY);
    EXPECT_EQ(read.get_priority(), Read::LOW_PRIORITY);
    // An unknown value such as 7 is dropped and the earlier LOW_PRIORITY stays, while -1 reads
    // back as MEDIUM_PRIORITY.
    read.set_priority(static_cast<Read::Priority>(7));
    EXPECT_EQ(read.get_priority(), Read::LOW_PRIORITY);
    read.set_priority(static_cast<Read::Priority>(-1));
    EXPECT_EQ(read.get_priority(), Read::MEDIUM_PRIORITY);

    // Writing straight into the holder skips the setter's check, and get_priority then gives -1
    // rather than the stored 5.
    read.get_readholder().set_priority(5);
    EXPECT_EQ(static_cast<int>(read.get_priority()), -1);
}

TEST(ReadTest, GetByNameGivesDisplayText) {
    Read read;
    // Values of three types go in, and get_by_name must render each one as text: a bool as TRUE,
    // and a missing key as an empty string.
    read.get_metadata().set("read_id", std::string("abc"));
    read.get_metadata().set("mux", std::uint32_t{3});
    read.get_metadata().set("flag", true);
    EXPECT_EQ(read.get_by_name("read_id"), "abc");
    EXPECT_EQ(read.get_by_name("mux"), "3");
    EXPECT_EQ(read.get_by_name("flag"), "TRUE");
    EXPECT_EQ(read.get_by_name("absent"), "");
}

TEST(ReadTest, SetReadholderTakesTheContentsAndClearClearsThem) {
    interfaces::ReadHolder holder;
    holder.set_read_tag(42);
    holder.set_sub_tag(2);
    holder.get_metadata().set("read_id", std::string("r42"));
    holder.get_datasets().emplace(dataset::align_results, DataView(std::vector<char>(4), true));

    Read read;
    // set_readholder takes the holder's tags, metadata and datasets and leaves the source holder
    // empty, as the checks on holder below show.
    read.set_readholder(holder);
    EXPECT_EQ(read.get_read_tag(), 42u);
    EXPECT_EQ(read.get_sub_tag(), 2u);
    EXPECT_EQ(read.get_by_name("read_id"), "r42");
    EXPECT_TRUE(read.has_alignment_data());
    EXPECT_EQ(holder.get_read_tag(), 0u);
    EXPECT_FALSE(holder.get_metadata().has("read_id"));
    EXPECT_TRUE(holder.get_datasets().empty());

    read.set_read_tag(9);
    // clear resets the tags, datasets and metadata, including a tag set after the hand-over.
    read.clear();
    EXPECT_EQ(read.get_read_tag(), 0u);
    EXPECT_EQ(read.get_sub_tag(), 0u);
    EXPECT_FALSE(read.has_alignment_data());
    EXPECT_FALSE(read.get_metadata().has("read_id"));
}

TEST(ReadTest, MovesHandOverTheOneHolder) {
    std::vector<Read> reads;
    {
        Read read;
        read.set_read_tag(5);
        read.get_datasets().emplace(dataset::raw_data,
                                    DataView(std::vector<std::int16_t>{1, 2, 3}, true));
        // The push moves the only holder into the vector, so the read left behind must own nothing
        // its destructor could release.
        reads.push_back(std::move(read));
    }  // the moved-from read is destroyed here: nothing may be released twice
    for (int i = 0; i < 20; ++i) {  // reallocations move every element again
        reads.emplace_back();
    }
    EXPECT_EQ(reads.front().get_read_tag(), 5u);
    EXPECT_EQ(reads.front().get_datasets().at(dataset::raw_data).count(), 3u);

    Read other;
    // Move assignment from an element, then self-move-assignment through an alias: the test
    // expects tag 5 to survive both.
    other = std::move(reads.front());
    EXPECT_EQ(other.get_read_tag(), 5u);
    Read& same = other;
    other = std::move(same);
    EXPECT_EQ(other.get_read_tag(), 5u);
}

}  // namespace
}  // namespace plovan

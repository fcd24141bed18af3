/*
 * Tests ReadBuffer, which takes reads from callers, turns them into queued messages for a worker
 * to push to the server, tracks them while they are in flight, and hands them back through an
 * output list. Helpers play the worker. front_entry decodes the head of the queue into an Entry
 * without removing it. submit_all pairs front_entry with reads_submitted until nothing is queued.
 * take_output drains get_reads_out into tag and sub-tag pairs. The fixture sets a queue limit of
 * 100 and the connection id uid-1; the limit has to be set, because an unset buffer lets nothing
 * through a wait.
 */
#include "basecall_client/read_buffer.h"

#include "basecall_client/metadata_keys.h"
#include "ipc_tools/messages_generated.h"
#include "support/read_builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using basecall_service::ReadBuffer;
using plovan_test::make_read;
using plovan_test::make_reads;
using plovan_test::ReadPtr;
using plovan_test::tags_of;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

namespace keys = basecall_service::metadata_keys;

// One queue entry as the worker sees it.
struct Entry {
    bool batch = false;
    std::vector<std::uint32_t> tags;
    std::string connection_id;
    // Only batch and tags are compared, so ElementsAre checks ignore the connection id. Tests that
    // care about the id read it from the Entry directly.
    bool operator==(const Entry& other) const { return batch == other.batch && tags == other.tags; }
};

// Used by gmock to print entries in failure messages, for example batch{1 3 } or raw{2 }.
std::ostream& operator<<(std::ostream& os, const Entry& entry) {
    os << (entry.batch ? "batch{" : "raw{");
    for (const auto tag : entry.tags) {
        os << tag << ' ';
    }
    return os << '}';
}

// The connection id is left empty because equality never looks at it.
Entry raw(std::uint32_t tag) {
    return Entry{false, {tag}, {}};
}
Entry batch(std::vector<std::uint32_t> tags) {
    return Entry{true, std::move(tags), {}};
}

// Nothing is removed here; the caller must call reads_submitted to move past this entry.
Entry front_entry(ReadBuffer& buffer) {
    auto& messages = buffer.front_messages();
    Entry entry;
    const auto* data = messages.front().get_message_data();
    entry.connection_id = data->connection_id()->str();
    // An entry counts as a batch only when it is a single PASS_READ_BATCH message. Any other entry
    // is taken as raw blocks, and only its first block's tag is recorded, so a raw read still
    // yields one tag.
    entry.batch = messages.size() == 1 && messages.front().get_type() == ipc_tools::PASS_READ_BATCH;
    if (entry.batch) {
        for (const auto* block : *data->payload_as_ReadBatch()->reads()) {
            entry.tags.push_back(block->read_tag());
        }
    } else {
        entry.tags.push_back(data->payload_as_ReadBlock()->read_tag());
    }
    return entry;
}

// Plays the worker: every queued entry is pushed (and so submitted).
std::vector<Entry> submit_all(ReadBuffer& buffer) {
    std::vector<Entry> entries;
    // reads_submitted moves the front entry to the submitted reads, which is why
    // num_submitted_reads matches the read count afterwards.
    while (buffer.num_queued_reads() > 0) {
        entries.push_back(front_entry(buffer));
        buffer.reads_submitted();
    }
    return entries;
}

// The output is drained, so a second call returns only reads that arrived since the first.
std::vector<std::pair<std::uint64_t, std::uint64_t>> take_output(ReadBuffer& buffer) {
    ReadBuffer::ReadList out;
    buffer.get_reads_out(out);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tags;
    for (const auto& read : out) {
        tags.emplace_back(read->get_read_tag(), read->get_sub_tag());
    }
    return tags;
}

// Sub tag 0 stands for the parent read itself.
std::pair<std::uint64_t, std::uint64_t> out(std::uint64_t tag, std::uint64_t sub_tag = 0) {
    return {tag, sub_tag};
}

class ReadBufferTest : public ::testing::Test {
protected:
    ReadBufferTest() {
        buffer->set_max_input_queue_size(100);
        buffer->set_connection_id("uid-1");
    }

    // Timeout 0 means a full queue refuses at once instead of waiting.
    bool queue(std::uint64_t tag, std::uint64_t samples = 1000, std::int64_t timeout_ms = 0) {
        auto read = make_read(tag, samples);
        return buffer->queue_read(*read, timeout_ms);
    }

    // A sub read as the decoding makes it: parked under its parent.
    void return_sub_read(std::uint64_t tag, std::uint64_t sub_tag) {
        interfaces::ReadHolder prepared;
        prepared.set_read_tag(tag);
        prepared.set_sub_tag(sub_tag);
        buffer->create_sub_read(std::move(prepared));
        buffer->sub_read_retrieved(tag, sub_tag);
    }

    // Held by pointer so a test can destroy the buffer while another thread is blocked on it.
    std::unique_ptr<ReadBuffer> buffer = std::make_unique<ReadBuffer>();
};

// Which reads are batched is the partition's (read_batching_test); the buffer
// queues the raw-block reads of a list before its batches.
TEST_F(ReadBufferTest, QueueReadsQueuesRawBlockReadsThenBatches) {
    struct Case {
        std::vector<std::uint64_t> durations;
        std::vector<Entry> entries;
    };
    // Worked case: with durations {256000, 1, 300000}, read 1 is closed alone and goes raw, read 3
    // is over the block size and goes raw, and read 2 stays a batch. The raw reads are queued
    // first, in list order.
    const std::vector<Case> cases = {
            {{100000, 100000, 100000}, {batch({1, 2}), batch({3})}},
            {{10, 300000, 20}, {raw(2), batch({1, 3})}},
            {{256000, 1, 300000}, {raw(1), raw(3), batch({2})}},
    };
    for (const auto& test : cases) {
        ReadBuffer buffer;
        buffer.set_max_input_queue_size(100);
        buffer.set_connection_id("uid");
        auto reads = make_reads(test.durations);
        ASSERT_TRUE(buffer.queue_reads(reads, 0));
        // An accepted list is emptied, because the buffer takes ownership of its reads.
        EXPECT_TRUE(reads.empty());
        // The queued count is in reads, not entries: three reads in two batches still count 3.
        EXPECT_EQ(buffer.num_queued_reads(), test.durations.size());
        EXPECT_THAT(submit_all(buffer), ElementsAreArray(test.entries)) << test.durations.size();
        EXPECT_EQ(buffer.num_submitted_reads(), test.durations.size());
    }
}

// Even an empty list is refused when there is no room, so the room check comes before the list is
// looked at.
TEST_F(ReadBufferTest, EmptyListStillWaitsForRoom) {
    ReadBuffer::ReadList none;
    EXPECT_TRUE(buffer->queue_reads(none, 0));
    buffer->set_max_input_queue_size(0);
    EXPECT_FALSE(buffer->queue_reads(none, 0));
}

// The server cannot return a read without samples, so it is never sent: it
// goes to the output as soon as its list is accepted, and with the list when
// the list is refused.
TEST_F(ReadBufferTest, ListedReadsWithoutSamplesGoStraightToTheOutput) {
    auto reads = make_reads({100, 0, 200, 0});
    ASSERT_TRUE(buffer->queue_reads(reads, 0));
    // The zero-sample reads (tags 2 and 4) are in the output at once, and the remaining reads 1
    // and 3 form one batch.
    EXPECT_THAT(take_output(*buffer), ElementsAre(out(2), out(4)));
    EXPECT_THAT(submit_all(*buffer), ElementsAre(batch({1, 3})));
    EXPECT_EQ(buffer->num_submitted_reads(), 2U);

    auto without_samples = make_reads({0, 0}, 10);
    buffer->set_max_input_queue_size(0);
    // The refused list keeps its reads in order, and none of them reach the output.
    EXPECT_FALSE(buffer->queue_reads(without_samples, 0));
    EXPECT_THAT(tags_of(without_samples), ElementsAre(10, 11));
    EXPECT_TRUE(take_output(*buffer).empty());
    buffer->set_max_input_queue_size(100);
    ASSERT_TRUE(buffer->queue_reads(without_samples, 0));
    EXPECT_THAT(take_output(*buffer), ElementsAre(out(10), out(11)));
    EXPECT_EQ(buffer->num_queued_reads(), 0U);
    // Their tags are free again.
    EXPECT_TRUE(queue(10));
}

TEST_F(ReadBufferTest, ShortReadsBypassTheServer) {
    struct Case {
        std::uint64_t duration;
        std::uint64_t stride;
        bool queued;
    };
    // 100 samples at stride 5 are queued while 99 go straight to the output, so the threshold
    // grows with the stride. At stride 0 even 10 samples are queued, while a read with no samples
    // never is.
    const Case cases[] = {{100, 5, true}, {99, 5, false}, {10, 0, true}, {0, 1, false}};
    std::uint64_t tag = 1;
    for (const auto& test : cases) {
        auto read = make_read(tag, test.duration, test.stride);
        // A bypassed read still counts as accepted.
        ASSERT_TRUE(buffer->queue_read(*read, 0));
        EXPECT_EQ(buffer->num_queued_reads(), test.queued ? 1U : 0U) << test.duration;
        EXPECT_EQ(take_output(*buffer).size(), test.queued ? 0U : 1U) << test.duration;
        // Clears the queue so each case starts from zero queued reads.
        submit_all(*buffer);
        ++tag;
    }
}

TEST_F(ReadBufferTest, ShortReadIsAcceptedWhateverTheQueueState) {
    // A short read goes to the output even with a queue limit of 0, no connection id and intake
    // closed.
    ReadBuffer fresh;  // no connection id, no room
    auto read = make_read(1, 50);
    EXPECT_TRUE(fresh.queue_read(*read, 0));
    fresh.set_no_more_data();
    read = make_read(2, 50);
    EXPECT_TRUE(fresh.queue_read(*read, 0));
    EXPECT_THAT(take_output(fresh), ElementsAre(out(1), out(2)));
}

TEST_F(ReadBufferTest, FullQueueRefusesAfterTheTimeout) {
    buffer->set_max_input_queue_size(1);
    ASSERT_TRUE(queue(1));
    // The single slot is taken, so with timeout 0 the read is refused without waiting.
    EXPECT_FALSE(queue(2, 1000, 0));
    const auto start = std::chrono::steady_clock::now();
    auto read = make_read(3, 1000);
    EXPECT_FALSE(buffer->queue_read(*read, 50));
    // A timed refusal comes only after at least the full timeout has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // The refused read stays with the caller.
    EXPECT_EQ(read->get_read_tag(), 3U);
    // The duration key is still there, so the refused read was handed back whole.
    EXPECT_TRUE(keys::has_duration(read->get_metadata()));

    ReadBuffer unset;  // limit 0 until set: nothing gets through the wait
    unset.set_connection_id("uid");
    read = make_read(4, 1000);
    EXPECT_FALSE(unset.queue_read(*read, 20));
}

TEST_F(ReadBufferTest, LimitCountsEntriesNotReads) {
    buffer->set_max_input_queue_size(1);
    auto reads = make_reads({10, 10, 10, 10});
    // With a limit of 1, four 10-sample reads are still accepted because they form one batch
    // entry. The next read is refused because one entry is already queued.
    ASSERT_TRUE(buffer->queue_reads(reads, 0));
    EXPECT_EQ(buffer->num_queued_reads(), 4U);
    EXPECT_FALSE(queue(9, 1000, 0));
}

class BlockedCaller : public ReadBufferTest {
protected:
    // Starts a caller that blocks on the full queue; returns once it waits.
    std::future<bool> start_blocked_caller() {
        // The limit of 1 filled by read 1 forces the second caller to wait.
        buffer->set_max_input_queue_size(1);
        EXPECT_TRUE(queue(1));
        auto* target = buffer.get();
        // The latch is shared so it outlives this function while the caller thread still uses it.
        // wait() returns only once testable_queue_read has counted it down.
        auto holds_mutex = std::make_shared<common::Latch>(1);
        auto result = std::async(std::launch::async, [target, holds_mutex] {
            auto read = make_read(2, 1000);
            // The 60-second timeout cannot run out within the 10-second waits below, so only a
            // release or a refusal ends the wait.
            return target->testable_queue_read(*read, 60000, holds_mutex.get());
        });
        holds_mutex->wait();
        return result;
    }
};

TEST_F(BlockedCaller, IsReleasedWhenTheWorkerTakesAnEntry) {
    auto accepted = start_blocked_caller();
    // Taking the front entry frees the only slot.
    buffer->reads_submitted();
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(accepted.get());
    // Read 1 is now submitted, and the released read 2 is the one entry queued.
    EXPECT_EQ(buffer->num_queued_reads(), 1U);
}

TEST_F(BlockedCaller, MessagesBuiltBeforeAReconnectionCarryTheNewId) {
    auto accepted = start_blocked_caller();  // its messages carry "uid-1"
    // The waiting caller's read ends up queued with uid-2, although the caller started while the
    // id was uid-1.
    buffer->set_connection_id("uid-2");
    buffer->reads_submitted();
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(accepted.get());
    const auto entry = front_entry(*buffer);
    EXPECT_EQ(entry.tags, std::vector<std::uint32_t>{2});
    EXPECT_EQ(entry.connection_id, "uid-2");
}

TEST_F(BlockedCaller, IsRefusedWhenIntakeCloses) {
    auto accepted = start_blocked_caller();
    buffer->set_no_more_data();
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(accepted.get());
}

TEST_F(BlockedCaller, IsRefusedBeforeTheBufferIsDestroyed) {
    auto accepted = start_blocked_caller();
    // Resetting the pointer destroys the buffer, and the waiting caller must return false before
    // that completes.
    buffer.reset();
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(accepted.get());
}

TEST_F(ReadBufferTest, ReadWithoutItsKeysIsRefusedWithTheKeysText) {
    const std::vector<std::pair<std::string, const char*>> cases = {
            {"duration", "Key 'duration' not found."},
            {"model_stride", "Key 'model_stride' not found."},
            {"daq_scaling", "Key 'daq_scaling' not found."},
    };
    for (const auto& [key, text] : cases) {
        auto read = make_read(1, 1000);
        // Overwriting each required key with an int32 makes queue_read throw std::out_of_range
        // with text naming the key. The read keeps its tag and the buffer stays empty.
        read->get_metadata().set(key, std::int32_t{5});
        try {
            buffer->queue_read(*read, 0);
            ADD_FAILURE() << key;
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), text);
        }
        EXPECT_EQ(read->get_read_tag(), 1U) << key;
        EXPECT_TRUE(buffer->is_empty());
    }
}

TEST_F(ReadBufferTest, TagsMustBeUniqueAndFitTheWire) {
    ASSERT_TRUE(queue(7));
    auto duplicate = make_read(7, 1000);
    EXPECT_THROW(buffer->queue_read(*duplicate, 0), std::invalid_argument);
    EXPECT_EQ(duplicate->get_read_tag(), 7U);
    submit_all(*buffer);
    // A submitted read that has not been retrieved still holds its tag.
    EXPECT_THROW(buffer->queue_read(*duplicate, 0), std::invalid_argument);  // still in flight
    // Tag 1<<32 does not fit the 32-bit tag the messages carry.
    auto wide = make_read(std::uint64_t{1} << 32, 1000);
    EXPECT_THROW(buffer->queue_read(*wide, 0), std::invalid_argument);

    // A list that repeats a tag within itself (21 twice) is refused as a whole and left in its
    // original order.
    auto reads = make_reads({10, 10, 10}, 20);
    reads.push_back(make_read(21, 10));
    EXPECT_THROW(buffer->queue_reads(reads, 0), std::invalid_argument);
    EXPECT_THAT(tags_of(reads), ElementsAre(20, 21, 22, 21));
    // A list is also refused when one of its tags (7) is still in flight.
    auto clashing = make_reads({10, 10}, 6);  // 7 is in flight
    EXPECT_THROW(buffer->queue_reads(clashing, 0), std::invalid_argument);
    EXPECT_THAT(tags_of(clashing), ElementsAre(6, 7));

    // Once returned, the tag may be used again.
    buffer->read_retrieved(7);
    EXPECT_TRUE(buffer->queue_read(*duplicate, 0));
}

TEST_F(ReadBufferTest, RefusedOrFailedListComesBackInItsOrder) {
    auto reads = make_reads({10, 300000, 20, 30});
    // Building fails only at the fourth read, after the long read 2 has been handled, yet the list
    // comes back whole and in its original order.
    reads.back()->get_metadata().set("daq_offset", 1.0);  // wrong type: building fails
    EXPECT_THROW(buffer->queue_reads(reads, 0), std::out_of_range);
    EXPECT_THAT(tags_of(reads), ElementsAre(1, 2, 3, 4));

    reads = make_reads({10, 300000, 20});
    // Once intake is closed, lists are refused without any read being queued.
    buffer->set_no_more_data();
    EXPECT_FALSE(buffer->queue_reads(reads, 0));
    EXPECT_THAT(tags_of(reads), ElementsAre(1, 2, 3));
    EXPECT_EQ(buffer->num_queued_reads(), 0U);
}

TEST_F(ReadBufferTest, SubReadsFollowTheirParent) {
    for (std::uint64_t tag : {7, 8}) {
        ASSERT_TRUE(queue(tag));
    }
    submit_all(*buffer);
    return_sub_read(7, 5);
    return_sub_read(7, 6);
    EXPECT_TRUE(take_output(*buffer).empty());
    // Retrieving the parent releases it first, followed by its parked sub reads in no fixed order.
    buffer->read_retrieved(7);
    auto output = take_output(*buffer);
    ASSERT_EQ(output.size(), 3U);
    EXPECT_EQ(output.front(), out(7));
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> sub_reads(output.begin() + 1,
                                                                         output.end());
    EXPECT_THAT(sub_reads, ::testing::UnorderedElementsAre(out(7, 5), out(7, 6)));

    // A batch naming the parent before its sub read must not strand the sub read.
    interfaces::ReadHolder prepared;
    prepared.set_read_tag(8);
    prepared.set_sub_tag(2);
    auto* sub_read = buffer->create_sub_read(std::move(prepared));
    auto* parent = buffer->get_submitted_read(8);
    // The sub read was created but never marked retrieved. Retrieving it together with its parent
    // still outputs parent then sub read and leaves the buffer empty.
    buffer->batch_retrieved({parent, sub_read});
    EXPECT_THAT(take_output(*buffer), ElementsAre(out(8), out(8, 2)));
    EXPECT_TRUE(buffer->is_empty());
}

TEST_F(ReadBufferTest, CreateSubReadKeepsAnExistingTemplate) {
    ASSERT_TRUE(queue(7));
    submit_all(*buffer);
    interfaces::ReadHolder first;
    first.set_read_tag(7);
    first.set_sub_tag(5);
    keys::set_sequence_length(first.get_metadata(), std::uint64_t{1});
    auto* template_read = buffer->create_sub_read(std::move(first));
    interfaces::ReadHolder second;
    second.set_read_tag(7);
    second.set_sub_tag(5);
    // A second create_sub_read with the same tag pair returns the existing object, and the first
    // object's metadata is kept.
    EXPECT_EQ(buffer->create_sub_read(std::move(second)), template_read);
    EXPECT_TRUE(template_read->get_metadata().has("sequence_length"));
}

TEST_F(ReadBufferTest, UnknownTagIsAnError) {
    try {
        buffer->read_retrieved(99);
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& error) {
        // The error is the map lookup's own, not a message of the buffer.
        EXPECT_STREQ(error.what(), "invalid map<K, T> key");
    }
}

TEST_F(ReadBufferTest, IsEmptyIgnoresFinishedReads) {
    ASSERT_TRUE(queue(1));
    EXPECT_FALSE(buffer->is_empty());
    submit_all(*buffer);
    EXPECT_FALSE(buffer->is_empty());
    buffer->read_retrieved(1);
    // A read that has reached the output no longer counts against is_empty, though num_reads_out
    // still counts it.
    EXPECT_TRUE(buffer->is_empty());
    EXPECT_EQ(buffer->num_reads_out(), 1U);
}

TEST_F(ReadBufferTest, ReconnectionRequeuesInFlightByTagThenQueued) {
    for (std::uint64_t tag : {5, 3, 9}) {
        ASSERT_TRUE(queue(tag));
    }
    submit_all(*buffer);
    auto batch_reads = make_reads({10, 10}, 20);
    ASSERT_TRUE(buffer->queue_reads(batch_reads, 0));
    submit_all(*buffer);  // a batch in flight
    for (std::uint64_t tag : {1, 7}) {
        ASSERT_TRUE(queue(tag));
    }

    buffer->set_connection_id("uid-2");
    // On reconnection every in-flight read leaves the submitted set and is queued again.
    EXPECT_EQ(buffer->num_submitted_reads(), 0U);
    EXPECT_EQ(buffer->num_queued_reads(), 7U);
    std::vector<Entry> entries;
    while (buffer->num_queued_reads() > 0) {
        entries.push_back(front_entry(*buffer));
        EXPECT_EQ(entries.back().connection_id, "uid-2");
        buffer->reads_submitted();
    }
    // In-flight reads come first, sorted by tag (3, 5, 9, 20, 21), and the former batch is split
    // into raw entries. Then come the previously queued reads 1 and 7 in their old order.
    EXPECT_THAT(entries, ElementsAre(raw(3), raw(5), raw(9), raw(20), raw(21), raw(1), raw(7)));
}

TEST_F(ReadBufferTest, ReadsInFlightTooOftenGoBackUncalledTogether) {
    ASSERT_TRUE(queue(1));
    submit_all(*buffer);
    // Read 1 was pushed once before the loop and again after each of the ten reconnections, so the
    // eleventh reconnection is the one that hands it back.
    for (int reconnection = 1; reconnection <= 10; ++reconnection) {
        buffer->set_connection_id("uid-" + std::to_string(reconnection));
        submit_all(*buffer);
        ASSERT_EQ(buffer->num_submitted_reads(), 1U) << reconnection;
    }
    ASSERT_TRUE(queue(2));
    submit_all(*buffer);
    return_sub_read(2, 4);
    ASSERT_TRUE(queue(3));  // still queued: requeued, not handed back

    buffer->set_connection_id("uid-11");
    // When read 1 goes back, read 2 goes back with it, although it was pushed only once, and so
    // does its sub read (2, 4). Read 3 is still queued and stays.
    EXPECT_THAT(take_output(*buffer), ElementsAre(out(1), out(2), out(2, 4)));
    EXPECT_EQ(buffer->num_queued_reads(), 1U);
    // Counts started again: tag 3 survives the next ten reconnections.
    submit_all(*buffer);
    for (int reconnection = 0; reconnection < 10; ++reconnection) {
        buffer->set_connection_id("again");
        submit_all(*buffer);
    }
    EXPECT_EQ(buffer->num_submitted_reads(), 1U);
    EXPECT_TRUE(take_output(*buffer).empty());
}

TEST_F(ReadBufferTest, LostReadsComeBackUncalledWithTheirSubReads) {
    for (std::uint64_t tag : {4, 2}) {
        ASSERT_TRUE(queue(tag));
    }
    submit_all(*buffer);
    ASSERT_TRUE(queue(6));
    return_sub_read(4, 1);
    interfaces::ReadHolder unfinished_template;
    unfinished_template.set_read_tag(2);
    unfinished_template.set_sub_tag(3);
    buffer->create_sub_read(std::move(unfinished_template));

    // The count of 3 is the reads handed back: parents 2 and 4 and the retrieved sub read (4, 1).
    // The sub read (2, 3), which was never retrieved, is not output, and queued read 6 stays.
    EXPECT_EQ(buffer->clear_submitted_reads(), 3U);
    EXPECT_THAT(take_output(*buffer), ElementsAre(out(2), out(4), out(4, 1)));
    EXPECT_EQ(buffer->num_queued_reads(), 1U);
}

TEST_F(ReadBufferTest, UnfinishedReadsAllComeBackWhenTheWorkerEnds) {
    for (std::uint64_t tag : {8, 3}) {
        ASSERT_TRUE(queue(tag));
    }
    submit_all(*buffer);
    return_sub_read(8, 1);
    auto reads = make_reads({10, 10, 300000}, 10);
    ASSERT_TRUE(buffer->queue_reads(reads, 0));

    EXPECT_EQ(buffer->return_unfinished_reads(), 6U);
    // In-flight reads come out first, by tag and with their sub reads. Then come the queued
    // entries in queue order: long read 12 was queued as raw before the batch holding 10 and 11.
    EXPECT_THAT(take_output(*buffer),
                ElementsAre(out(3), out(8), out(8, 1), out(12), out(10), out(11)));
    EXPECT_TRUE(buffer->is_empty());
    // The tags are free again.
    EXPECT_TRUE(queue(8));
}

TEST_F(ReadBufferTest, ReadsOfAStoppedWorkerGoBackWhenCollected) {
    for (std::uint64_t tag : {4, 2}) {
        ASSERT_TRUE(queue(tag));
    }
    submit_all(*buffer);
    ASSERT_TRUE(queue(6));
    buffer->set_worker_finished();
    // Whether every read came back from the server is still told truly.
    EXPECT_FALSE(buffer->is_empty());
    // After the worker stops, the three reads already count as output, yet is_empty stays false
    // until they are collected.
    EXPECT_EQ(buffer->num_reads_out(), 3U);
    EXPECT_THAT(take_output(*buffer), ElementsAre(out(2), out(4), out(6)));
    EXPECT_TRUE(buffer->is_empty());
}

TEST_F(ReadBufferTest, ReportsItsState) {
    struct Recorder : common::diagnostics::state::StateLogger {
        // Only the uint64 and string overloads record a value. The expected list shows every entry
        // with a value, so the buffer reports these seven items through those two overloads.
        void log(std::string name, double) override { names.push_back(name); }
        void log(std::string name, std::uint64_t value) override {
            names.push_back(name + "=" + std::to_string(value));
        }
        void log(std::string name, std::int64_t) override { names.push_back(name); }
        void log(std::string name, bool) override { names.push_back(name); }
        void log(std::string name, std::string value) override {
            names.push_back(name + "=" + value);
        }
        // Returns no child section; the expected list shows the buffer reports without opening
        // one.
        std::unique_ptr<common::diagnostics::state::ChildSection> section(std::string) override {
            return nullptr;
        }
        std::vector<std::string> names;
    } recorder;
    ASSERT_TRUE(queue(1));
    buffer->report_state(recorder);
    // queued is 1 read in 1 message after queue(1), and the limit and connection id are the
    // fixture's.
    EXPECT_THAT(recorder.names,
                ElementsAre("m_queued_reads (awaiting pushing to server)=1",
                            "m_message_queue_in (awaiting sending to server)=1",
                            "m_submitted_reads (pushed to server not yet pulled)=0",
                            "m_reads_out (output queue of reads from server)=0",
                            "m_max_input_queue_size=100", "m_block_size =256000",
                            "m_connection_id =uid-1"));
}

}  // namespace

/*
 * Drives ReadProcessingProtocol against a scripted channel to check how called-block replies are
 * decoded into the reads a ReadBuffer holds in flight. The fixture queues reads, marks them
 * submitted, loads canned reply bytes into the channel, runs one pull and then drains the buffer's
 * finished reads. The tests cover single- and multi-block reads, run-length events, base
 * modifications, barcoding, alignments, sub reads, interrupted reads, and malformed or endless
 * replies; malformed ones must fail with an error while leaving the submitted read as it was sent.
 * The channel records each request the protocol makes, and the tests check those requests where
 * their order or contents matter.
 */
#include "basecall_client/called_read_decoder.h"

#include "basecall_client/metadata_keys.h"
#include "basecall_client/read_buffer.h"
#include "basecall_client/read_processing_protocol.h"
#include "support/read_builders.h"
#include "support/single_block_decoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

using basecall_service::ConnectionError;
using basecall_service::ConnectionErrorInfo;
using basecall_service::ReadBuffer;
using basecall_service::ReadProcessingProtocol;
using plovan_test::CalledBlockFields;
using plovan_test::make_read;
using plovan_test::ScriptedReadChannel;
using plovan_test::SeenRequest;
using plovan_test::value_of;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Copies a read's dataset out as a vector of T; at() throws if the dataset is absent, and T must
// match the element type the dataset actually stores.
template <typename T>
std::vector<T> elements(const interfaces::ReadHolder& read, dataset id) {
    const auto& view = read.get_datasets().at(id);
    const auto* data = static_cast<const T*>(view.data());
    return std::vector<T>(data, data + view.count());
}

// Values wrap modulo 256, so iota_bytes(800) runs 0..255 three times and then 0..31; the
// multi-block helpers rely on this to make two blocks join into one unbroken sequence.
std::vector<std::uint8_t> iota_bytes(std::size_t count, std::uint8_t start = 0) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = static_cast<std::uint8_t>(start + index);
    }
    return bytes;
}

class CalledReadDecoding : public ::testing::Test {
protected:
    // Buffer and protocol get the same connection id, and the queue holds up to 100 reads, more
    // than any test submits.
    CalledReadDecoding() {
        buffer.set_max_input_queue_size(100);
        buffer.set_connection_id("uid");
        protocol.set_connection_id("uid");
    }

    // Reads submitted to the server, as the worker leaves them.
    void submit(std::uint64_t tag, std::uint64_t samples = 4000) {
        auto read = make_read(tag, samples);
        // reads_submitted moves the queued read into the submitted set that the pull looks up by
        // tag; without it, replies for the tag would find no read.
        ASSERT_TRUE(buffer.queue_read(*read, 0));
        buffer.reads_submitted();
    }

    // Every reply is queued before the pull starts, and the channel hands them out one per request
    // in the order given.
    ConnectionErrorInfo pull(const std::vector<plovan_test::Bytes>& replies) {
        for (const auto& reply : replies) {
            channel.reply(reply);
        }
        return protocol.pull_from_server_for_testing(buffer, channel);
    }

    // Takes every finished read out of the buffer, so a second call returns only reads finished
    // since the first; the endless-block test calls it just to discard output.
    std::list<plovan_test::ReadPtr> output() {
        ReadBuffer::ReadList out;
        buffer.get_reads_out(out);
        return out;
    }

    // The one finished read.
    plovan_test::ReadPtr finished() {
        auto out = output();
        EXPECT_EQ(out.size(), 1U);
        return out.empty() ? nullptr : std::move(out.front());
    }

    // The defaults fit a read from submit(): duration 4000 matches its default sample count, the
    // strand id is "read_<tag>" as the next-block request text expects, and the stride of 5 is
    // nonzero, which a first block needs.
    static CalledBlockFields first_block(std::uint32_t tag,
                                         std::uint32_t rows,
                                         std::uint32_t block_rows) {
        CalledBlockFields block;
        block.read_tag = tag;
        block.duration = 4000;
        block.strand_id = "read_" + std::to_string(tag);
        block.total_rows = rows;
        block.block_rows = block_rows;
        block.model_stride = 5;
        block.sequence = "ACGT";
        block.qstring = "!!!!";
        block.sequence_length = 4;
        return block;
    }

    // Later blocks copy the tag and block count from the first and carry stride 0, which the
    // decoder accepts only on blocks after the first; the tests set the sequence and per-row data
    // themselves.
    static CalledBlockFields next_block(const CalledBlockFields& first,
                                        std::uint32_t index,
                                        std::uint32_t block_rows) {
        CalledBlockFields block;
        block.kind = 3;
        block.read_tag = first.read_tag;
        block.block_index = index;
        block.num_blocks = first.num_blocks;
        block.block_rows = block_rows;
        block.model_stride = 0;
        return block;
    }

    // A read of 100 rows in two blocks of 60 and 40 rows: moves and trace
    // numbered by position, two state values per row (1 in the first block,
    // 2 in the second).
    static std::pair<CalledBlockFields, CalledBlockFields> two_block_read(std::uint32_t tag) {
        auto first = first_block(tag, 100, 60);
        first.num_blocks = 2;
        first.state_size = 2;
        first.movement = iota_bytes(60);
        first.flipflop_trace = iota_bytes(480);
        first.state_data = std::vector<float>(120, 1.0F);
        auto second = next_block(first, 1, 40);
        second.sequence = "TT";
        second.qstring = "##";
        // Starting at 60 continues the first block's 0..59, so the joined movement equals
        // iota_bytes(100).
        second.movement = iota_bytes(40, 60);
        // The first block's 480 trace bytes end at 479, and 480 mod 256 is 224, so starting here
        // makes the joined trace equal iota_bytes(800).
        second.flipflop_trace = iota_bytes(320, 224);
        second.state_data = std::vector<float>(80, 2.0F);
        return {first, second};
    }

    // Read 8 (4000 samples) in flight in a buffer of its own, pulled with
    // state data asked for. The replies must fail it, leaving it as it was
    // sent with nothing on the output; gives the error.
    static ConnectionErrorInfo pull_failing_read_8(const std::vector<plovan_test::Bytes>& replies,
                                                   const std::string& name) {
        ReadBuffer fresh;
        fresh.set_max_input_queue_size(10);
        auto read = make_read(8, 4000);
        EXPECT_TRUE(fresh.queue_read(*read, 0));
        fresh.reads_submitted();
        ScriptedReadChannel server;
        for (const auto& reply : replies) {
            server.reply(reply);
        }
        ReadProcessingProtocol decoder_protocol;
        decoder_protocol.set_connection_id("uid");
        // State data is requested so that the state-data cases are checked rather than skipped.
        decoder_protocol.set_pull_state_data(true);
        const auto error = decoder_protocol.pull_from_server_for_testing(fresh, server);
        const auto* untouched = fresh.get_submitted_read(8);
        EXPECT_NE(untouched, nullptr) << name;
        if (untouched != nullptr) {
            // No sequence_length and only the one dataset the read was sent with show that nothing
            // decoded was written into it.
            EXPECT_FALSE(untouched->get_metadata().has("sequence_length")) << name;
            EXPECT_EQ(untouched->get_datasets().size(), 1U) << name;
        }
        EXPECT_EQ(fresh.num_reads_out(), 0U) << name;
        return error;
    }

    ReadBuffer buffer;
    ReadProcessingProtocol protocol;
    ScriptedReadChannel channel;
};

TEST_F(CalledReadDecoding, SingleBlockFlipflopRead) {
    submit(7);
    auto block = first_block(7, 100, 100);
    block.movement = iota_bytes(100);
    block.flipflop_trace = iota_bytes(800);
    block.trimmed_samples = 200;
    block.mean_qscore = 14.5F;
    block.basecall_type = "toy";
    block.duplex_strand_1 = "a";
    ASSERT_EQ(pull({plovan_test::called_block_bytes(block)}), ConnectionErrorInfo());
    auto read = finished();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get_datasets().at(dataset::sequence).get_string(), "ACGT");
    EXPECT_EQ(read->get_datasets().at(dataset::movement).count(), 100U);
    const auto& trace = read->get_datasets().at(dataset::flipflop_trace);
    EXPECT_EQ(trace.rows(), 100U);
    // The 800 trace bytes over 100 rows give 8 columns per row.
    EXPECT_EQ(trace.columns(), 8U);
    // The 200 trimmed samples leave 4000 - 200 = 3800; events are samples divided by the stride of
    // 5, so 4000 / 5 = 800 and 3800 / 5 = 760.
    EXPECT_EQ(value_of<std::uint64_t>(*read, "trimmed_duration"), 3800U);
    EXPECT_EQ(value_of<std::uint64_t>(*read, "num_events"), 800U);
    EXPECT_EQ(value_of<std::uint64_t>(*read, "trimmed_events"), 760U);
    EXPECT_FLOAT_EQ(value_of<float>(*read, "mean_qscore"), 14.5F);
    EXPECT_EQ(value_of<std::string>(*read, "basecall_type"), "toy");
    EXPECT_EQ(value_of<std::string>(*read, "duplex_strand_1"), "a");
    // Only duplex strand keys the block actually set appear in the read.
    EXPECT_FALSE(read->get_metadata().has("duplex_strand_2"));
    EXPECT_EQ(value_of<std::uint64_t>(*read, "rle_count"), 0U);
    // Events enabled without base modifications: empty texts, no context.
    EXPECT_EQ(value_of<std::string>(*read, "base_mod_alphabet"), "");
    EXPECT_EQ(value_of<std::string>(*read, "base_mod_long_names"), "");
    EXPECT_FALSE(read->get_metadata().has("base_mod_context"));
    EXPECT_FALSE(read->get_metadata().has("alignment_genome"));
    EXPECT_FALSE(read->get_datasets().count(dataset::align_results));
}

TEST_F(CalledReadDecoding, MultiBlockReadFillsRowsInPlace) {
    submit(9);
    protocol.set_pull_state_data(true);
    auto [first, second] = two_block_read(9);
    ASSERT_EQ(
            pull({plovan_test::called_block_bytes(first), plovan_test::called_block_bytes(second)}),
            ConnectionErrorInfo());
    // First the initial pull, then one request for block 1, named by read tag and strand id.
    ASSERT_EQ(channel.requests().size(), 2U);
    EXPECT_EQ(channel.requests()[1].type, ipc_tools::GET_NEXT_CALLED_BLOCK);
    EXPECT_EQ(channel.requests()[1].value, 9);
    EXPECT_EQ(channel.requests()[1].text, "read_9");

    auto read = finished();
    ASSERT_TRUE(read);
    // Sequence and quality strings from the blocks are appended in block order.
    EXPECT_EQ(read->get_datasets().at(dataset::sequence).get_string(), "ACGTTT");
    EXPECT_EQ(read->get_datasets().at(dataset::qstring).get_string(), "!!!!##");
    EXPECT_THAT(elements<std::uint8_t>(*read, dataset::movement),
                ElementsAreArray(iota_bytes(100)));
    EXPECT_THAT(elements<std::uint8_t>(*read, dataset::flipflop_trace),
                ElementsAreArray(iota_bytes(800)));
    const auto state = elements<float>(*read, dataset::state_data);
    ASSERT_EQ(state.size(), 200U);
    // Each block fills its rows at its own offset: 60 rows of 2 values take indices 0..119, and
    // the second block's 40 rows start at 120.
    EXPECT_FLOAT_EQ(state[119], 1.0F);
    EXPECT_FLOAT_EQ(state[120], 2.0F);
}

TEST_F(CalledReadDecoding, RunLengthEventsAcrossBlocks) {
    submit(3);
    auto first = first_block(3, 10, 5);
    first.num_blocks = 2;
    // The first block announces 5 events for the whole read but carries only 3; the second
    // announces 0 and carries the remaining 2, which are appended after them.
    first.rle = plovan_test::RleFields{5,         {'A', 'C', 'G'}, {1, 2, 3}, {4, 5, 6},
                                       {7, 8, 9}, {0, 2, 4},       {2, 2, 1}};
    auto second = next_block(first, 1, 5);
    second.rle = plovan_test::RleFields{0, {'T', 'A'}, {4, 5}, {7, 8}, {10, 11}, {6, 8}, {2, 2}};
    ASSERT_EQ(
            pull({plovan_test::called_block_bytes(first), plovan_test::called_block_bytes(second)}),
            ConnectionErrorInfo());
    auto read = finished();
    ASSERT_TRUE(read);
    EXPECT_EQ(value_of<std::uint64_t>(*read, "rle_count"), 5U);
    EXPECT_THAT(elements<char>(*read, dataset::rle_base), ElementsAre('A', 'C', 'G', 'T', 'A'));
    // The fifth vector of RleFields becomes rle_index, the fourth rle_weight and the second
    // rle_scale, as the expected values show.
    EXPECT_THAT(elements<std::uint32_t>(*read, dataset::rle_index), ElementsAre(0, 2, 4, 6, 8));
    EXPECT_THAT(elements<float>(*read, dataset::rle_weight), ElementsAre(7, 8, 9, 10, 11));
    EXPECT_THAT(elements<float>(*read, dataset::rle_scale), ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(CalledReadDecoding, BaseModificationsAndBarcodingKeys) {
    submit(4);
    auto block = first_block(4, 10, 10);
    // 20 probabilities for the 4 bases give 4 rows, one column for each of the 5 letters in
    // "ACGTm".
    block.base_mods = plovan_test::BaseModFields{"ACGTm", "5mC", "CG", iota_bytes(20)};
    plovan_test::BarcodingFields barcoding;
    barcoding.barcode_arrangement = "barcode07";
    barcoding.front_id = "BC07";
    barcoding.front_foundseq = "ACGTAC";
    barcoding.front_index = 12;
    barcoding.rear_index = 3900;
    barcoding.adapter_mid_end_index = 77;
    barcoding.lamp_barcode_id = "FIP";
    block.barcoding = barcoding;
    block.scaling = plovan_test::ScalingFields{80.0F, 9.0F, 0, 0, 0, true, std::nullopt};
    ASSERT_EQ(pull({plovan_test::called_block_bytes(block)}), ConnectionErrorInfo());
    auto read = finished();
    ASSERT_TRUE(read);
    const auto& probabilities = read->get_datasets().at(dataset::base_mod_probs);
    EXPECT_EQ(probabilities.rows(), 4U);
    EXPECT_EQ(probabilities.columns(), 5U);
    EXPECT_EQ(value_of<std::string>(*read, "base_mod_context"), "CG");
    EXPECT_EQ(value_of<std::string>(*read, "barcode_arrangement"), "barcode07");
    EXPECT_EQ(value_of<std::int32_t>(*read, "barcode_front_begin_index"), 12);
    // The length is taken from the found sequence "ACGTAC", 6 characters.
    EXPECT_EQ(value_of<std::int32_t>(*read, "barcode_front_foundseq_length"), 6);
    EXPECT_EQ(value_of<std::int32_t>(*read, "barcode_rear_end_index"), 3900);
    EXPECT_EQ(value_of<std::int32_t>(*read, "adapter_mid_end_index"), 77);
    EXPECT_EQ(value_of<std::string>(*read, "lamp_barcode_id"), "FIP");
    EXPECT_TRUE(value_of<bool>(*read, "pt_detect_success"));
    // A scaling block without a version string leaves no scaling_version key.
    EXPECT_FALSE(read->get_metadata().has("scaling_version"));
}

TEST_F(CalledReadDecoding, DisabledEventsKeepSequenceAndStateData) {
    submit(5);
    // With events disabled, movement, base-modification probabilities and the alphabet key are
    // dropped, while sequence and state data are still decoded.
    protocol.set_disable_events(true);
    protocol.set_pull_state_data(true);
    auto block = first_block(5, 10, 10);
    block.movement = iota_bytes(10);
    block.base_mods = plovan_test::BaseModFields{"ACGTm", "5mC", "CG", iota_bytes(20)};
    block.state_size = 1;
    block.state_data = std::vector<float>(10, 0.5F);
    ASSERT_EQ(pull({plovan_test::called_block_bytes(block)}), ConnectionErrorInfo());
    auto read = finished();
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->get_datasets().count(dataset::sequence));
    EXPECT_TRUE(read->get_datasets().count(dataset::state_data));
    EXPECT_FALSE(read->get_datasets().count(dataset::movement));
    EXPECT_FALSE(read->get_datasets().count(dataset::base_mod_probs));
    EXPECT_FALSE(read->get_metadata().has("base_mod_alphabet"));
}

TEST_F(CalledReadDecoding, AlignmentsGoToTheTableAndRowZeroToMetadata) {
    submit(6);
    auto block = first_block(6, 10, 10);
    plovan_test::AlignmentFields primary;
    // 252 characters is still accepted; 253 fails in OverlongGenomeNameFailsTheRead.
    primary.genome = std::string(252, 'c');
    primary.direction = '-';
    primary.bed_hits = 2;
    primary.sam_record = "sam1";
    primary.bed_lines = "bed1";
    plovan_test::AlignmentFields supplementary;
    supplementary.is_supplementary = true;
    supplementary.bed_hits = 0;
    supplementary.sam_record = "sam2";
    supplementary.bed_lines = "bed2";
    block.alignments = {primary, supplementary};
    ASSERT_EQ(pull({plovan_test::called_block_bytes(block)}), ConnectionErrorInfo());
    auto read = finished();
    ASSERT_TRUE(read);
    // Each alignment is a row of the align_results table; the metadata takes the genome and
    // direction from row zero.
    EXPECT_EQ(read->get_datasets().at(dataset::align_results).count(), 2U);
    EXPECT_EQ(value_of<std::string>(*read, "alignment_genome"), primary.genome);
    EXPECT_EQ(value_of<std::string>(*read, "alignment_direction"), "-");
    // SAM records are joined with a newline between them, while BED lines are concatenated as they
    // are.
    EXPECT_EQ(value_of<std::string>(*read, "alignment_sam_record"), "sam1\nsam2");
    EXPECT_EQ(value_of<std::string>(*read, "alignment_bed_lines"), "bed1bed2");
    EXPECT_EQ(value_of<std::int32_t>(*read, "alignment_num_alignments"), 2);
    EXPECT_EQ(value_of<std::int32_t>(*read, "alignment_num_supplementary_alignments"), 1);
    EXPECT_FLOAT_EQ(value_of<float>(*read, "alignment_coverage"), 0.9F);
}

// The decoded values written into a read that already holds some of the
// keys (one of them with another type) and a dataset: the decoded keys
// replace the read's, its other keys stay, its dataset keeps its view.
TEST(DecodedRead, ReplacesTheKeysTheReadHadAndKeepsTheRest) {
    // The block is first decoded into an empty holder to learn the full set of keys and datasets
    // decoding produces.
    auto block = plovan_test::toy_called_block(3, 4000);
    block.base_mods = plovan_test::BaseModFields{
            "ACGTm", "5mC", "CG", iota_bytes(std::size_t{block.sequence_length} * 5)};
    block.scaling = plovan_test::ScalingFields{80.0F, 9.0F, 0, 0, 0, true, std::string("v1")};
    block.alignments = {plovan_test::AlignmentFields{}};
    block.barcoding = plovan_test::BarcodingFields{};
    block.barcoding->front_id = "BC01";
    block.barcoding->front_foundseq = "ACGT";
    const auto bytes = plovan_test::called_block_bytes(block);
    interfaces::ReadHolder decoded;
    ASSERT_EQ(plovan_test::decode_single_block_into(bytes, 4000, decoded), ConnectionErrorInfo());

    interfaces::ReadHolder read;
    auto& metadata = read.get_metadata();
    metadata.set("run_id", std::string("run"));
    metadata.set("duration", std::string("not a number"));
    metadata.set("mean_qscore", 1.0F);
    metadata.set("barcode_front_id", std::string("old"));
    metadata.set("alignment_genome", std::string("old"));
    metadata.set("zz_caller_key", std::int16_t{7});
    read.get_datasets().emplace(dataset::sequence,
                                quarn::data_wrappers::DataView(std::string("GG"), true));
    // The expected metadata starts as a copy of the read's own keys with the decoded metadata
    // merged in, which covers keys replaced, keys whose type changes, such as duration, and keys
    // only the read had.
    quarn::data_wrappers::Metadata expected = metadata;
    expected.merge(decoded.get_metadata());
    ASSERT_EQ(plovan_test::decode_single_block_into(bytes, 4000, read), ConnectionErrorInfo());

    // Every key, in key order, with its type and value.
    const auto entries = [](const quarn::data_wrappers::Metadata& values) {
        std::vector<std::array<std::string, 3>> result;
        for (const auto& [key, type] : values.keys_and_types()) {
            result.push_back({key, type->name(), values.to_string(key)});
        }
        return result;
    };
    EXPECT_EQ(entries(metadata), entries(expected));
    // The read's existing sequence dataset keeps its own view instead of the decoded "ACGT"; the
    // dataset count still equals that of a fresh decode.
    EXPECT_EQ(read.get_datasets().at(dataset::sequence).get_string(), "GG");
    EXPECT_EQ(read.get_datasets().size(), decoded.get_datasets().size());
}

TEST_F(CalledReadDecoding, OverlongGenomeNameFailsTheRead) {
    submit(6);
    auto block = first_block(6, 10, 10);
    plovan_test::AlignmentFields alignment;
    alignment.genome = std::string(253, 'c');
    block.alignments = {alignment};
    const auto error = pull({plovan_test::called_block_bytes(block)});
    // A genome name that is too long is reported as bad_reply, not invalid_response.
    EXPECT_EQ(error.code, ConnectionError::bad_reply);
    EXPECT_EQ(error.message,
              "Alignment genome name " + alignment.genome + " exceeds maximum allowed size of 253");
    // The read must not come out half decoded, with both the strand id and the sequence length
    // written.
    EXPECT_FALSE(buffer.get_submitted_read(6)->get_metadata().has("strand_id") &&
                 buffer.get_submitted_read(6)->get_metadata().has("sequence_length"));
}

TEST_F(CalledReadDecoding, SubReadsAreCopiesOfTheirParentAndFollowIt) {
    submit(7);
    // Priority 0 is set on the parent to check that the sub read inherits it.
    buffer.get_submitted_read(7)->set_priority(0);
    auto sub = plovan_test::toy_called_block(7, 2000);
    sub.sub_tag = 5;
    ASSERT_EQ(pull({plovan_test::called_block_bytes(sub)}), ConnectionErrorInfo());
    // A sub read returned alone stays in the buffer until its parent's reply arrives, so nothing
    // is output yet.
    EXPECT_TRUE(output().empty());
    ASSERT_EQ(pull({plovan_test::called_block_bytes(plovan_test::toy_called_block(7, 4000))}),
              ConnectionErrorInfo());
    auto out = output();
    // Both come out together, parent first, and the sub read keeps its own duration while sharing
    // the parent's tag.
    ASSERT_EQ(out.size(), 2U);
    const auto& parent = *out.front();
    const auto& sub_read = *out.back();
    EXPECT_EQ(parent.get_sub_tag(), 0U);
    EXPECT_EQ(sub_read.get_read_tag(), 7U);
    EXPECT_EQ(sub_read.get_sub_tag(), 5U);
    EXPECT_EQ(sub_read.get_priority(), 0);
    EXPECT_EQ(value_of<std::uint64_t>(sub_read, "duration"), 2000U);
    EXPECT_EQ(value_of<std::uint64_t>(parent, "duration"), 4000U);
    // The copy carries the parent's own data too.
    EXPECT_EQ(value_of<std::string>(sub_read, "read_id"), "read_7");
    // read_id and the raw data come from the parent as it was sent, not from the sub read's reply.
    EXPECT_TRUE(sub_read.get_datasets().count(dataset::raw_data));
}

TEST_F(CalledReadDecoding, SubReadsInABatchInEitherOrder) {
    for (const bool sub_read_first : {true, false}) {
        // Reads 1 and 2 are submitted again on each pass, since the previous pass drained them.
        submit(1, 1000);
        submit(2, 1000);
        auto parent = plovan_test::toy_called_block(1, 1000);
        auto sub = plovan_test::toy_called_block(1, 500);
        sub.sub_tag = 3;
        auto other = plovan_test::toy_called_block(2, 1000);
        const auto members = sub_read_first ? std::vector<CalledBlockFields>{sub, parent, other}
                                            : std::vector<CalledBlockFields>{parent, other, sub};
        ASSERT_EQ(pull({plovan_test::completed_batch_bytes(members)}), ConnectionErrorInfo());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> tags;
        for (const auto& read : output()) {
            tags.emplace_back(read->get_read_tag(), read->get_sub_tag());
            // Each carries its own call, whichever member the reply listed
            // first: a sub read is a copy of its parent as it was sent.
            const auto& called = read->get_sub_tag() != 0 ? sub
                    : read->get_read_tag() == 1           ? parent
                                                          : other;
            EXPECT_EQ(read->get_datasets().at(dataset::sequence).get_string(), called.sequence)
                    << sub_read_first;
            EXPECT_EQ(read->get_datasets().at(dataset::movement).count(), called.total_rows)
                    << sub_read_first;
            EXPECT_EQ(value_of<std::uint64_t>(*read, "sequence_length"), called.sequence_length)
                    << sub_read_first;
        }
        // Whatever order the batch listed them in, output is the parent, then its sub read, then
        // the other read, and nothing stays in flight afterwards.
        EXPECT_THAT(
                tags,
                ElementsAre(std::make_pair(1U, 0U), std::make_pair(1U, 3U), std::make_pair(2U, 0U)))
                << sub_read_first;
        EXPECT_TRUE(buffer.is_empty());
    }
}

// Each case spoils one field of the two-block read 8, and the pull must fail with invalid_response
// while leaving the read untouched.
TEST_F(CalledReadDecoding, MalformedRepliesFailTheReadWithoutTouchingIt) {
    struct Case {
        const char* name;
        std::function<void(CalledBlockFields& first, CalledBlockFields& second)> spoil;
    };
    // Examples of the limits: total rows may not exceed the 4000 samples; 60 + 41 = 101 rows pass
    // the 100 announced; 8 trace bytes cannot cover 40 rows; 3 state values cannot cover 60 rows
    // of 2; and a state size of 0x7FFFFFFF per row exceeds any size that can be held.
    const Case cases[] = {
            {"total_rows above the samples", [](auto& first, auto&) { first.total_rows = 4001; }},
            {"block_rows past total_rows", [](auto& first, auto&) { first.block_rows = 101; }},
            {"later block past total_rows", [](auto&, auto& second) { second.block_rows = 41; }},
            {"movement shorter than its rows",
             [](auto& first, auto&) { first.movement->resize(10); }},
            {"trace shorter than its rows",
             [](auto&, auto& second) { second.flipflop_trace->resize(8); }},
            {"state data shorter than its rows",
             [](auto& first, auto&) { first.state_data->resize(3); }},
            {"state data larger than anything",
             [](auto& first, auto&) { first.state_size = 0x7FFFFFFF; }},
            {"state data not announced", [](auto& first, auto&) { first.state_data.reset(); }},
            {"run-length events past their count",
             [](auto& first, auto& second) {
                 first.movement.reset();
                 first.flipflop_trace.reset();
                 first.rle = plovan_test::RleFields{1, {'A'}, {1}, {1}, {1}, {1}, {1}};
                 second.movement.reset();
                 second.flipflop_trace.reset();
                 second.rle = plovan_test::RleFields{0, {'A'}, {1}, {1}, {1}, {1}, {1}};
             }},
            {"run-length vectors shorter than their bases",
             [](auto& first, auto&) {
                 first.movement.reset();
                 first.flipflop_trace.reset();
                 first.rle =
                         plovan_test::RleFields{2, {'A', 'C'}, {1}, {1, 2}, {1, 2}, {1, 2}, {1, 2}};
             }},
            {"more probabilities than announced",
             [](auto& first, auto& second) {
                 first.base_mods = plovan_test::BaseModFields{"AC", "", "", iota_bytes(6)};
                 second.base_mods = plovan_test::BaseModFields{"", "", "", iota_bytes(3)};
             }},
            {"model stride of 0", [](auto& first, auto&) { first.model_stride = 0; }},
            // GET_NEXT_CALLED_BLOCK must be answered with the next block of
            // the same read.
            {"next block of another read", [](auto&, auto& second) { second.read_tag = 9; }},
            {"next block of another sub read", [](auto&, auto& second) { second.sub_tag = 1; }},
            {"next block out of order", [](auto&, auto& second) { second.block_index = 0; }},
    };
    for (const auto& test : cases) {
        auto [first, second] = two_block_read(8);
        test.spoil(first, second);
        const auto error = pull_failing_read_8(
                {plovan_test::called_block_bytes(first), plovan_test::called_block_bytes(second)},
                test.name);
        EXPECT_EQ(error.code, ConnectionError::invalid_response)
                << test.name << ": " << error.message;
    }
}

TEST_F(CalledReadDecoding, AReplyHoldsLittleMoreThanItCarriesAndItsReadsSent) {
    // Read 8 with `count` sub reads of 100 samples, shaped by `shape`, in one
    // batch.
    const auto with_sub_reads = [](std::uint32_t count,
                                   const std::function<void(CalledBlockFields&)>& shape) {
        // The batch holds parent read 8 with 4000 samples, followed by `count` sub reads of 100
        // samples each under sub tags 1..count.
        std::vector<CalledBlockFields> members{plovan_test::toy_called_block(8, 4000)};
        for (std::uint32_t sub_tag = 1; sub_tag <= count; ++sub_tag) {
            auto member = plovan_test::toy_called_block(8, 100);
            member.sub_tag = sub_tag;
            shape(member);
            members.push_back(member);
        }
        return plovan_test::completed_batch_bytes(members);
    };
    // 4000 rows with 1000 state values each announce four million floats with none sent, so the
    // size check must reject it by what the reply can hold rather than by allocating.
    auto unsent_state = first_block(8, 4000, 0);
    unsent_state.state_size = 1000;
    unsent_state.state_data = std::vector<float>();
    struct Case {
        const char* name;
        plovan_test::Bytes reply;
        const char* message;
    };
    const Case cases[] = {
            {"state data announced but never sent", plovan_test::called_block_bytes(unsent_state),
             "would hold more than"},
            {"one read under many sub tags, each announcing run-length events",
             with_sub_reads(20,
                            [](CalledBlockFields& member) {
                                member.movement.reset();
                                member.rle = plovan_test::RleFields{4000, {}, {}, {}, {}, {}, {}};
                            }),
             "incorrectly formed read batch"},
            {"more sub reads than one read may have", with_sub_reads(33, [](CalledBlockFields&) {}),
             "incorrectly formed read batch"},
    };
    for (const auto& test : cases) {
        const auto error = pull_failing_read_8({test.reply}, test.name);
        EXPECT_EQ(error.code, ConnectionError::invalid_response) << test.name;
        EXPECT_THAT(error.message, ::testing::HasSubstr(test.message)) << test.name;
    }

    // As many sub reads as a read may have are taken in.
    submit(8);
    ASSERT_EQ(pull({with_sub_reads(32, [](CalledBlockFields&) {})}), ConnectionErrorInfo());
    EXPECT_EQ(output().size(), 33U);

    // Sub reads returned one a reply wait for their parent: those count too.
    submit(9);
    // Each sub read comes in its own reply and waits for parent 9, which never arrives; the
    // waiting ones count toward the limit, so the 33rd is refused.
    for (std::uint32_t sub_tag = 1; sub_tag <= 33; ++sub_tag) {
        auto sub = plovan_test::toy_called_block(9, 100);
        sub.sub_tag = sub_tag;
        const auto error = pull({plovan_test::called_block_bytes(sub)});
        if (sub_tag <= 32) {
            ASSERT_EQ(error, ConnectionErrorInfo()) << sub_tag;
        } else {
            EXPECT_EQ(error,
                      ConnectionErrorInfo(ConnectionError::invalid_response,
                                          "Server returned more than 32 sub reads of read: 9"));
        }
    }
}

TEST_F(CalledReadDecoding, EndlessBlocksAreCutOffByWhatTheReadSent) {
    struct Case {
        const char* name;
        std::uint32_t num_blocks;
        std::string text_per_block;
        const char* reason;
    };
    const Case cases[] = {
            {"more blocks than samples", 0xFFFFFFFF, "", "num_blocks"},
            {"more bases than samples", 4000, std::string(100, 'A'), "sequence"},
    };
    for (const auto& test : cases) {
        submit(8);
        auto first = first_block(8, 100, 0);
        first.num_blocks = test.num_blocks;
        // A server that never stops sending blocks; the request count only
        // keeps a failing test from running for ever.
        ScriptedReadChannel server;
        server.reply(plovan_test::called_block_bytes(first));
        server.set_responder([&](const SeenRequest& request) -> std::optional<plovan_test::Bytes> {
            const auto index = server.requests().size() - 1;
            if (request.type != ipc_tools::GET_NEXT_CALLED_BLOCK) {
                return std::nullopt;
            }
            if (index > 5000) {
                return plovan_test::simple_message_bytes(ipc_tools::NOT_READY);
            }
            auto next = next_block(first, static_cast<std::uint32_t>(index), 0);
            next.sequence = test.text_per_block;
            next.qstring = test.text_per_block;
            return plovan_test::called_block_bytes(next);
        });
        const auto error = protocol.pull_from_server_for_testing(buffer, server);
        EXPECT_EQ(error.code, ConnectionError::invalid_response) << test.name;
        EXPECT_THAT(error.message, ::testing::HasSubstr(test.reason))
                << test.name << ": " << error.message;
        // Blocks stop once the read's 4000 samples cannot hold their bases.
        EXPECT_LE(server.requests().size(), 41U) << test.name;
        ASSERT_NE(buffer.get_submitted_read(8), nullptr) << test.name;
        EXPECT_FALSE(buffer.get_submitted_read(8)->get_datasets().count(dataset::sequence));
        // Submitted reads and output are cleared so the next case submits read 8 into an empty
        // buffer.
        buffer.clear_submitted_reads();
        output();
    }
}

TEST_F(CalledReadDecoding, TrimmingBeyondTheDurationDoesNotWrap) {
    submit(2);
    auto block = first_block(2, 10, 10);
    // 5000 trimmed samples exceed the 4000-sample duration; the trimmed values must clamp to 0
    // instead of wrapping the unsigned subtraction.
    block.trimmed_samples = 5000;
    ASSERT_EQ(pull({plovan_test::called_block_bytes(block)}), ConnectionErrorInfo());
    auto read = finished();
    ASSERT_TRUE(read);
    EXPECT_EQ(value_of<std::uint64_t>(*read, "trimmed_duration"), 0U);
    EXPECT_EQ(value_of<std::uint64_t>(*read, "trimmed_events"), 0U);
}

TEST_F(CalledReadDecoding, ReadInterruptedPartWayIsDecodedAfreshLater) {
    submit(9);
    auto first = first_block(9, 100, 60);
    first.num_blocks = 2;
    first.duration = 3000;  // the server's value must not stick to the read
    first.movement = iota_bytes(60);
    channel.reply(plovan_test::called_block_bytes(first));
    // Block 0 arrives, then the request for block 1 fails with a time-out, leaving read 9 half
    // assembled.
    channel.fail_next(ConnectionError::timed_out, "lost");
    EXPECT_EQ(protocol.pull_from_server_for_testing(buffer, channel).code,
              ConnectionError::timed_out);
    const auto* read = buffer.get_submitted_read(9);
    // The read keeps its own duration and no sequence, so nothing from the partial reply was
    // written into it.
    EXPECT_EQ(value_of<std::uint64_t>(*read, "duration"), 4000U);
    EXPECT_FALSE(read->get_datasets().count(dataset::sequence));

    // Requeued after the reconnection, it is sent whole and decoded afresh.
    buffer.set_connection_id("uid-2");
    // A new connection id on the buffer puts the in-flight read back in the queue to be sent
    // again.
    EXPECT_EQ(buffer.num_queued_reads(), 1U);
    buffer.reads_submitted();
    // A complete single-block reply on the new connection decodes the read from the start, with no
    // leftovers from the interrupted attempt.
    ASSERT_EQ(pull({plovan_test::called_block_bytes(plovan_test::toy_called_block(9, 4000))}),
              ConnectionErrorInfo());
    auto done = finished();
    ASSERT_TRUE(done);
    EXPECT_EQ(value_of<std::uint64_t>(*done, "duration"), 4000U);
}

}  // namespace

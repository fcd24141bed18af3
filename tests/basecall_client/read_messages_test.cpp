/*
 * Checks how reads become wire messages: make_raw_block_messages cuts one read's int16 raw samples
 * into PASS_FIRST_RAW_BLOCK and PASS_NEXT_RAW_BLOCK messages of at most the block size, and
 * make_batch_message packs several whole reads into one PASS_READ_BATCH. Reads come from make_read
 * and are spoiled by overwriting a metadata value or dataset to reach each error path.
 * mistyped_values is held to exactly the keys and datasets that make the builders throw, because
 * the client refuses a read by that list. A last group checks that a released raw block buffer is
 * reused for the next block of the same size.
 */
#include "basecall_client/read_messages.h"

#include "basecall_client/metadata_keys.h"
#include "ipc_tools/messages_generated.h"
#include "support/read_builders.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace schema = ipc_tools::schema;
namespace keys = basecall_service::metadata_keys;
using basecall_service::make_batch_message;
using basecall_service::make_raw_block_messages;
using plovan_test::make_read;

namespace {

// Builds both raw blocks and a one-read batch, so a value counts as thrown for if either builder
// rejects it; only std::out_of_range is caught, so any other exception escapes and fails the
// calling test.
bool throws_on_building(const interfaces::ReadHolder& read) {
    try {
        make_raw_block_messages(read, 256000, "id");
        make_batch_message({&read}, "id");
        return false;
    } catch (const std::out_of_range&) {
        return true;
    }
}

// Returns the ReadBlock payload of a message and records a test failure when the payload is of
// another kind.
const schema::ReadBlock& block_of(ipc_tools::Message& message) {
    const auto* block = message.get_message_data()->payload_as_ReadBlock();
    EXPECT_NE(block, nullptr);
    return *block;
}

// Read lengths and block sizes with the expected samples per block: 10 samples in blocks of 4 give
// 4, 4 and 2, and 2 * 256000 + 1 samples give two full blocks and one of a single sample.
TEST(RawBlockMessages, ReadIsCutIntoBlocksOfTheBlockSize) {
    struct Case {
        std::uint64_t duration;
        std::uint64_t block_size;
        std::vector<std::uint32_t> samples_per_block;
    };
    const Case cases[] = {
            {1, 256000, {1}},
            {256000, 256000, {256000}},
            {2 * 256000 + 1, 256000, {256000, 256000, 1}},
            {10, 4, {4, 4, 2}},
    };
    for (const auto& test : cases) {
        auto read = make_read(9, test.duration);
        auto messages = make_raw_block_messages(*read, test.block_size, "uid-1");
        ASSERT_EQ(messages.size(), test.samples_per_block.size()) << test.duration;
        std::int16_t expected_first_sample = 0;
        for (std::size_t index = 0; index < messages.size(); ++index) {
            // Only block index 0 is typed as the first raw block; every later block is typed as a
            // next block.
            EXPECT_EQ(
                    messages[index].get_type(),
                    index == 0 ? ipc_tools::PASS_FIRST_RAW_BLOCK : ipc_tools::PASS_NEXT_RAW_BLOCK);
            const auto& block = block_of(messages[index]);
            EXPECT_EQ(block.block_index(), index);
            // Every block carries the total block count and the whole read's duration, not its own
            // length.
            EXPECT_EQ(block.num_blocks(), messages.size());
            EXPECT_EQ(block.duration(), test.duration);
            ASSERT_NE(block.raw_data(), nullptr);
            EXPECT_EQ(block.raw_data()->size(), test.samples_per_block[index]);
            // Samples continue where the previous block stopped.
            expected_first_sample =
                    static_cast<std::int16_t>((index * test.block_size * 7 + 9) % 1000);
            // With read tag 9 the expected first sample of a block is (index * block_size * 7 + 9)
            // % 1000; for example, index 2 with blocks of 4 gives (56 + 9) % 1000 = 65.
            EXPECT_EQ(block.raw_data()->Get(0), expected_first_sample);
            // The read id, strand id and daq scaling of the read built by make_read are repeated
            // unchanged in each block, together with the connection id.
            EXPECT_EQ(block.read_id()->str(), "read_9");
            EXPECT_EQ(block.strand_id()->str(), "read_9");
            EXPECT_FLOAT_EQ(block.daq_scaling(), 0.5F);
            EXPECT_EQ(messages[index].get_message_data()->connection_id()->str(), "uid-1");
        }
    }
}

// Tags wider than 32 bits keep only their low 32 bits, so 2^32 + 5 goes out as 5 and 2^32 + 3 as
// 3. An empty connection id is still written as an empty string and is never left absent.
TEST(RawBlockMessages, WideTagsAreCutToTheirLowBitsAndEmptyIdIsStillWritten) {
    auto read = make_read((std::uint64_t{1} << 32) + 5, 10);
    read->set_sub_tag((std::uint64_t{1} << 32) + 3);
    auto messages = make_raw_block_messages(*read, 256000, "");
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(block_of(messages[0]).read_tag(), 5U);
    EXPECT_EQ(block_of(messages[0]).sub_tag(), 3U);
    ASSERT_NE(messages[0].get_message_data()->connection_id(), nullptr);
    EXPECT_EQ(messages[0].get_message_data()->connection_id()->str(), "");
}

// The context table is attached only once sampling rate, channel, mux and run id are all present;
// three of them alone leave it null.
TEST(RawBlockMessages, ContextOnlyWithAllFourKeys) {
    auto read = make_read(1, 10);
    auto& metadata = read->get_metadata();
    keys::set_sampling_rate(metadata, 4000.0F);
    keys::set_channel(metadata, 17);
    keys::set_mux(metadata, 3U);
    auto without_run_id = make_raw_block_messages(*read, 256000, "id");
    EXPECT_EQ(block_of(without_run_id[0]).context(), nullptr);

    keys::set_run_id(metadata, "run-7");
    auto with_all = make_raw_block_messages(*read, 256000, "id");
    const auto* context = block_of(with_all[0]).context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->run_id()->str(), "run-7");
    EXPECT_EQ(context->channel(), 17);
    EXPECT_EQ(context->mux(), 3U);
    EXPECT_FLOAT_EQ(context->sampling_rate(), 4000.0F);

    // A mux stored as int32 instead of its expected type makes the builder throw out_of_range with
    // the same text as a missing key.
    metadata.set("mux", std::int32_t{3});
    try {
        make_raw_block_messages(*read, 256000, "id");
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Key 'mux' not found.");
    }
}

// The override median and MAD are sent only while the scaling_override flag is true; with the flag
// false they stay unsent even though both values are set.
TEST(RawBlockMessages, ScalingOverrideOnlyWhenSetTrue) {
    auto read = make_read(1, 10);
    auto& metadata = read->get_metadata();
    keys::set_scaling_override_median(metadata, 80.0F);
    keys::set_scaling_override_med_abs_dev(metadata, 9.0F);
    for (const bool flag : {false, true}) {
        keys::set_scaling_override(metadata, flag);
        auto messages = make_raw_block_messages(*read, 256000, "id");
        const auto* scaling = block_of(messages[0]).scaling_override();
        ASSERT_EQ(scaling != nullptr, flag);
        if (flag) {
            EXPECT_FLOAT_EQ(scaling->median(), 80.0F);
            EXPECT_FLOAT_EQ(scaling->med_abs_dev(), 9.0F);
        }
    }
}

// Each case spoils one part of a fresh read and gives the exact exception text. A wrongly typed
// read_id or daq_offset reads as a missing key, a missing raw_data dataset throws the map lookup
// text, and float samples throw the array type text.
TEST(RawBlockMessages, MalformedReadsThrowTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(interfaces::ReadHolder&)> spoil;
        const char* text;
    };
    const Case cases[] = {
            {"no read_id", [](auto& read) { read.get_metadata().set("read_id", 5); },
             "Key 'read_id' not found."},
            {"no daq_offset", [](auto& read) { read.get_metadata().set("daq_offset", 1.0); },
             "Key 'daq_offset' not found."},
            {"no raw data", [](auto& read) { read.get_datasets().erase(dataset::raw_data); },
             "invalid map<K, T> key"},
            {"float raw data",
             [](auto& read) {
                 read.get_datasets().erase(dataset::raw_data);
                 read.get_datasets().emplace(
                         dataset::raw_data,
                         quarn::data_wrappers::DataView(std::vector<float>(10), true));
             },
             "Invalid array type requested."},
    };
    for (const auto& test : cases) {
        auto read = make_read(1, 10);
        test.spoil(*read);
        try {
            make_raw_block_messages(*read, 256000, "id");
            ADD_FAILURE() << test.name;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), test.text) << test.name;
        }
    }
    // A block size of zero is rejected with invalid_argument.
    EXPECT_THROW(make_raw_block_messages(*make_read(1, 10), 0, "id"), std::invalid_argument);
}

// Whether the messages throw for a value's type and whether mistyped_values
// names it must agree for every key and dataset a caller may supply: the
// client refuses a read by that list instead of letting the messages throw.
TEST(RawBlockMessages, MistypedValuesAreExactlyThoseTheMessagesThrowFor) {
    // Builds a read holding every vocabulary key with its expected type. run_id is optional so
    // that the keys used only by the context can be checked both with and without it.
    const auto full_read = [](bool with_run_id) {
        auto read = make_read(1, 10);
        auto& metadata = read->get_metadata();
        keys::set_channel(metadata, 17);
        keys::set_mux(metadata, 3U);
        if (with_run_id) {
            keys::set_run_id(metadata, "run-7");
        }
        keys::set_sampling_rate(metadata, 4000.0F);
        metadata.set(keys::start_time(), std::uint64_t{5});
        metadata.set(keys::num_telvo_events(), std::uint64_t{9});
        keys::set_scaling_override(metadata, true);
        keys::set_scaling_override_median(metadata, 80.0F);
        keys::set_scaling_override_med_abs_dev(metadata, 9.0F);
        keys::set_read_number(metadata, 4U);
        keys::set_time_stamp(metadata, "2024-01-01T00:00:00Z");
        keys::set_filename(metadata, "reads.pod5");
        return read;
    };
    // Each key with whether replacing its value by a value of another type makes the builders
    // throw; for the keys marked false a wrong type does not make them throw.
    const std::pair<const char*, bool> thrown_for[] = {
            {"read_id", true},
            {"daq_offset", true},
            {"daq_scaling", true},
            {"channel", true},
            {"mux", true},
            {"run_id", true},
            {"sampling_rate", true},
            {"start_time", false},
            {"num_telvo_events", false},
            {"scaling_override", false},
            {"scaling_override_median", false},
            {"scaling_override_med_abs_dev", false},
            {"read_number", false},
            {"time_stamp", false},
            {"filename", false},
    };
    for (const auto& [key, throws] : thrown_for) {
        // No key of the vocabulary is a long double.
        auto read = full_read(true);
        // The expected type is taken before the value is overwritten, so the report can be
        // compared with the type each key was set with.
        const std::type_info& sent_type = read->get_metadata().type_of(key);
        read->get_metadata().set(key, 1.0L);
        EXPECT_EQ(throws_on_building(*read), throws) << key;
        // The second argument is false here; the end of this test shows that start_time is
        // reported only when that argument is true.
        const auto mistyped = basecall_service::mistyped_values(*read, false);
        EXPECT_TRUE(mistyped.datasets.empty()) << key;
        // Exactly one key is reported for a key that throws and none for one that does not, so the
        // list neither misses nor adds entries.
        ASSERT_EQ(mistyped.keys.size(), throws ? 1U : 0U) << key;
        if (throws) {
            EXPECT_EQ(*mistyped.keys[0].key, key);
            EXPECT_TRUE(*mistyped.keys[0].stored == typeid(long double)) << key;
            EXPECT_TRUE(*mistyped.keys[0].expected == sent_type) << key;
        }
    }
    // Without run_id no context is sent, so its other keys are not read.
    for (const char* key : {"channel", "mux", "sampling_rate"}) {
        auto read = full_read(false);
        read->get_metadata().set(key, 1.0L);
        EXPECT_FALSE(throws_on_building(*read)) << key;
        EXPECT_TRUE(basecall_service::mistyped_values(*read, false).empty()) << key;
    }
    // A fully typed read reports nothing, whether or not start_time is required.
    EXPECT_TRUE(basecall_service::mistyped_values(*full_read(true), false).empty());
    EXPECT_TRUE(basecall_service::mistyped_values(*full_read(true), true).empty());

    // A start_time of another type goes out as 0: a server that needs it
    // (duplex) must not get it that way, so it counts once it is required.
    auto read = full_read(true);
    read->get_metadata().set(keys::start_time(), std::int64_t{5});
    EXPECT_EQ(block_of(make_raw_block_messages(*read, 256000, "id")[0]).start_time(), 0U);
    // Only the required form reports the int64 start_time, naming int64 as stored and uint64 as
    // expected; the loop above showed the other form stays silent.
    const auto mistyped = basecall_service::mistyped_values(*read, true);
    ASSERT_EQ(mistyped.keys.size(), 1U);
    EXPECT_EQ(*mistyped.keys[0].key, keys::start_time());
    EXPECT_TRUE(*mistyped.keys[0].stored == typeid(std::int64_t));
    EXPECT_TRUE(*mistyped.keys[0].expected == typeid(std::uint64_t));
}

// Every kind of view a caller can store as raw_data: only int16 samples are
// sent, and each other kind makes the messages throw and is named.
TEST(RawBlockMessages, MistypedRawDataIsExactlyWhatTheMessagesThrowFor) {
    using quarn::data_wrappers::DataTable;
    using quarn::data_wrappers::DataView;
    using quarn::data_wrappers::MatrixView;
    // Each case builds one kind of view and gives the data type it is stored as; only dt_int16
    // counts as sendable, and an empty int16 view counts too.
    struct Case {
        const char* name;
        std::function<DataView()> view;
        quarn::data_wrappers::DataType stored;
    };
    const Case cases[] = {
            {"int16", [] { return DataView(std::vector<std::int16_t>(10), true); },
             quarn::data_wrappers::dt_int16},
            {"empty int16", [] { return DataView(std::vector<std::int16_t>(), true); },
             quarn::data_wrappers::dt_int16},
            {"float", [] { return DataView(std::vector<float>(10), true); },
             quarn::data_wrappers::dt_float},
            {"empty float", [] { return DataView(std::vector<float>(), true); },
             quarn::data_wrappers::dt_float},
            {"char", [] { return DataView(std::vector<char>(10), true); },
             quarn::data_wrappers::dt_int8},
            {"uint8", [] { return DataView(std::vector<std::uint8_t>(10), true); },
             quarn::data_wrappers::dt_uint8},
            {"uint32", [] { return DataView(std::vector<std::uint32_t>(10), true); },
             quarn::data_wrappers::dt_uint32},
            {"float matrix",
             [] {
                 // Moving the vector keeps its buffer, so the shape taken from values.data() still
                 // describes the data the view holds.
                 std::vector<float> values(10);
                 const MatrixView shape(values.data(), 2, 5);
                 return DataView(shape, std::move(values));
             },
             quarn::data_wrappers::dt_float},
            {"uint8 matrix",
             [] {
                 std::vector<std::uint8_t> values(10);
                 const MatrixView shape(values.data(), 5, 2);
                 return DataView(shape, std::move(values));
             },
             quarn::data_wrappers::dt_uint8},
            {"string", [] { return DataView(std::string("0123456789"), true); },
             quarn::data_wrappers::dt_string},
            {"table", [] { return DataView(DataTable(), true); },
             quarn::data_wrappers::dt_data_table},
            {"empty view", [] { return DataView(); }, quarn::data_wrappers::dt_none},
    };
    for (const auto& test : cases) {
        auto read = make_read(1, 10);
        read->get_datasets().erase(dataset::raw_data);
        read->get_datasets().emplace(dataset::raw_data, test.view());
        // Int16 samples are sent; every other stored type must make one of the builders throw the
        // array type text.
        const bool sent = test.stored == quarn::data_wrappers::dt_int16;
        bool threw = false;
        try {
            make_raw_block_messages(*read, 256000, "id");
            make_batch_message({read.get()}, "id");
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid array type requested.") << test.name;
            threw = true;
        }
        EXPECT_EQ(threw, !sent) << test.name;
        const auto mistyped = basecall_service::mistyped_values(*read, true);
        EXPECT_TRUE(mistyped.keys.empty()) << test.name;
        ASSERT_EQ(mistyped.datasets.size(), sent ? 0U : 1U) << test.name;
        if (!sent) {
            EXPECT_STREQ(mistyped.datasets[0].name, "raw_data");
            // The report points at the very dataset held in the read and records the type found
            // against dt_int16.
            EXPECT_EQ(mistyped.datasets[0].stored, &read->get_datasets().at(dataset::raw_data));
            EXPECT_EQ(mistyped.datasets[0].stored->type(), test.stored) << test.name;
            EXPECT_EQ(mistyped.datasets[0].expected, quarn::data_wrappers::dt_int16);
        }
    }
    // Without raw_data there is nothing of another type: the read is
    // incomplete, which the completeness check reports.
    auto read = make_read(1, 10);
    read->get_datasets().erase(dataset::raw_data);
    EXPECT_TRUE(basecall_service::mistyped_values(*read, true).empty());
}

// The metadata claims 25 samples but the read holds 10. With blocks of 4 the builder cuts by the
// samples held (4, 4 and 2), and the duration it sends is 10.
TEST(RawBlockMessages, NeverSendsMoreSamplesThanTheReadHolds) {
    auto read = make_read(1, 10);
    keys::set_duration(read->get_metadata(), std::uint64_t{25});
    auto messages = make_raw_block_messages(*read, 4, "id");
    ASSERT_EQ(messages.size(), 3U);
    EXPECT_EQ(block_of(messages[2]).raw_data()->size(), 2U);
    EXPECT_EQ(block_of(messages[2]).duration(), 10U);
}

// In steady state a raw block of the same size goes out in the buffer the
// last one came back in.
TEST(BufferPool, RawBlockMessagesReuseTheirBuffer) {
    auto read = make_read(1, 200000);
    // Builds the messages, hands the first block's buffer to a zmq message and returns its
    // address; the zmq message is destroyed on return, which gives the buffer back.
    const auto first_address = [&read] {
        auto messages = make_raw_block_messages(*read, 200000, "uid");
        zmq::message_t sent;
        messages.front().release_to(sent);
        return sent.data();
        // `sent` releases the buffer here, as the socket library would after sending.
    };
    const void* first = first_address();
    // The second build of a block of the same size gets the address that the first build freed.
    EXPECT_EQ(first_address(), first);
}

// Batches of one and two reads: every read goes whole as block 0 of 1 with kind 0, keeps its read
// tag, and carries as many samples as its duration.
TEST(BatchMessage, EveryReadWholeAsBlockZeroOfOne) {
    auto first = make_read(3, 100);
    auto second = make_read(4, 250);
    for (const auto& reads :
         {std::vector<const interfaces::ReadHolder*>{first.get()},
          std::vector<const interfaces::ReadHolder*>{first.get(), second.get()}}) {
        auto message = make_batch_message(reads, "uid");
        EXPECT_EQ(message.get_type(), ipc_tools::PASS_READ_BATCH);
        const auto* batch = message.get_message_data()->payload_as_ReadBatch();
        ASSERT_NE(batch, nullptr);
        ASSERT_EQ(batch->reads()->size(), reads.size());
        for (flatbuffers::uoffset_t index = 0; index < reads.size(); ++index) {
            const auto* block = batch->reads()->Get(index);
            EXPECT_EQ(block->read_tag(), reads[index]->get_read_tag());
            EXPECT_EQ(block->kind(), 0);
            EXPECT_EQ(block->block_index(), 0U);
            EXPECT_EQ(block->num_blocks(), 1U);
            EXPECT_EQ(block->raw_data()->size(), keys::get_duration(reads[index]->get_metadata()));
        }
    }
}

}  // namespace

/*
 * Tests the names of the message kinds and how message_type_from_data derives a kind from a
 * MessageData root. kind_of reads buffers from the message_test builders without verifying them.
 * The cases pair each payload type and code with its kind and map unknown codes, or a payload type
 * with no table, to UNSET. The last test runs every kind value, plus one past each end, through
 * the simple Message constructor and back through a received buffer.
 */
#include "ipc_tools/message_type.h"
#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"
#include "message_buffers.h"

#include <gtest/gtest.h>

#include <set>

namespace ipc_tools {
namespace {

using message_test::bare_root_buffer;
using message_test::batch_buffer;
using message_test::block_buffer;
using message_test::reply_buffer;
using message_test::request_buffer;

MessageType kind_of(const std::string& bytes) {
    // GetMessageData does no verification, so this suits only buffers the builders made; bytes
    // must outlive the root being read.
    return message_type_from_data(schema::GetMessageData(bytes.data()));
}

TEST(MessageTypeTest, NamesAreTheEnumeratorsAndUnknownOutsideTheRange) {
    EXPECT_EQ(to_string(UNSET), "UNSET");
    // The value 26 is named PASS_READ_BATCH.
    EXPECT_EQ(to_string(static_cast<MessageType>(26)), "PASS_READ_BATCH");
    EXPECT_EQ(to_string(INVALID_ALIGNER_OPTIONS), "INVALID_ALIGNER_OPTIONS");
    EXPECT_EQ(to_string(NO_MORE_DATA), "NO_MORE_DATA");
    // 46 and -1 have no kind and are named <unknown>.
    EXPECT_EQ(to_string(static_cast<MessageType>(46)), "<unknown>");
    EXPECT_EQ(to_string(static_cast<MessageType>(-1)), "<unknown>");
    std::set<std::string> names;
    // A set as large as message_type_count shows that no two kinds share a name.
    for (int value = 0; value < message_type_count; ++value) {
        names.insert(to_string(static_cast<MessageType>(value)));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(message_type_count));
}

// The wire code tables are the contract with the server and do not follow
// the order of the kinds.
TEST(MessageTypeTest, WireCodesGiveTheirKinds) {
    struct Case {
        std::string bytes;
        MessageType expected;
    };
    const Case cases[] = {
            {request_buffer(0), CONNECT},
            {request_buffer(6), GET_FIRST_CALLED_BLOCK},
            {request_buffer(8), LOAD_INDEX},
            {request_buffer(14, 1), QUERY},
            {request_buffer(15), NO_MORE_DATA},
            {reply_buffer(0), CONNECTED},
            {reply_buffer(5), CLIENT_NOT_RECOGNISED},
            {reply_buffer(10), BAD_REQUEST},
            {reply_buffer(19), INVALID_ALIGNER_OPTIONS},
            {block_buffer(0), PASS_FIRST_RAW_BLOCK},
            {block_buffer(1), PASS_NEXT_RAW_BLOCK},
            {block_buffer(2), RETURN_FIRST_CALLED_BLOCK},
            {block_buffer(3), RETURN_NEXT_CALLED_BLOCK},
            {batch_buffer(0), PASS_READ_BATCH},
            {batch_buffer(1), RETURN_COMPLETED_BATCH},
            {bare_root_buffer(5), RETURN_CONFIGS},
            {bare_root_buffer(6), RETURN_STATISTICS},
            // Out of the tables.
            {request_buffer(16), UNSET},
            {request_buffer(-1), UNSET},
            {reply_buffer(20), UNSET},
            {block_buffer(4), UNSET},
            {batch_buffer(2), UNSET},
            {bare_root_buffer(0), UNSET},
            // A payload type whose table is missing.
            {bare_root_buffer(1), UNSET},
            {bare_root_buffer(2), UNSET},
            {bare_root_buffer(3), UNSET},
            {bare_root_buffer(4), UNSET},
    };
    // The expected kind's name labels each failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(c.bytes), c.expected) << to_string(c.expected);
    }
}

TEST(MessageTypeTest, EmptyServerConfigsTableIsReturnConfigs) {
    flatbuffers::FlatBufferBuilder builder;
    const auto configs = schema::CreateServerConfigs(builder);
    // Type byte 5 with an empty ServerConfigs table gives RETURN_CONFIGS, the same as with no
    // table.
    EXPECT_EQ(kind_of(message_test::finish(builder, 5, configs.Union())), RETURN_CONFIGS);
}

// Every kind with a Request or Reply form survives the simple constructor and
// the kind derivation of a received copy; every other kind is refused.
TEST(MessageTypeTest, EveryKindRoundTripsThroughTheSimpleConstructor) {
    // These kinds have no Request or Reply code, so the simple constructor must throw for each of
    // them.
    const std::set<MessageType> not_simple = {UNSET,
                                              INVALID_PROTOCOL,
                                              RETURN_STATISTICS,
                                              RETURN_CONFIGS,
                                              PASS_FIRST_RAW_BLOCK,
                                              PASS_NEXT_RAW_BLOCK,
                                              PASS_READ_BATCH,
                                              RETURN_FIRST_CALLED_BLOCK,
                                              RETURN_NEXT_CALLED_BLOCK,
                                              RETURN_COMPLETED_BATCH};
    // Runs from -1 to message_type_count inclusive so both out-of-range neighbours are tried.
    for (int value = -1; value <= message_type_count; ++value) {
        const auto type = static_cast<MessageType>(value);
        if (value < 0 || value >= message_type_count || not_simple.count(type) > 0) {
            try {
                Message message(type, "id", 1, "text");
                ADD_FAILURE() << "no exception for " << value;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Invalid MessageType for simple message constructor.");
            }
            continue;
        }
        // A nonzero value and a nonempty id and text make every field present, so the received
        // copy can check each one.
        Message message(type, "conn-1", 7, "some text");
        EXPECT_EQ(message.get_type(), type);
        // The copy is taken before release_to empties the message.
        Message copy = message.copy();
        zmq::message_t wire;
        message.release_to(wire);
        Message received(wire);
        EXPECT_EQ(received.get_type(), type) << to_string(type);
        const auto* root = received.get_message_data();
        EXPECT_EQ(root->connection_id()->str(), "conn-1");
        // The payload type tells whether to read the Request or the Reply table; both carry value
        // and text.
        const bool is_request = root->payload_type() == schema::Payload_Request;
        const auto* text =
                is_request ? root->payload_as_Request()->text() : root->payload_as_Reply()->text();
        const int carried = is_request ? root->payload_as_Request()->value()
                                       : root->payload_as_Reply()->value();
        EXPECT_EQ(text->str(), "some text");
        EXPECT_EQ(carried, 7);
        EXPECT_EQ(copy.get_type(), type);
    }
}

}  // namespace
}  // namespace ipc_tools

/*
 * Tests Message, the wrapper around a MessageData buffer: how it is built from a kind, from a
 * finished builder or from a received ZeroMQ message, and how it treats short, foreign, malformed
 * and misaligned input. A received buffer is taken only when it passes the identifier and verifier
 * checks. Otherwise the wire message keeps its bytes and the kind tells why, or construction
 * throws. Further tests pin the exact wire bytes of one message and check what copy, share, moves
 * and release_to leave in the source and the result.
 */
#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"
#include "message_buffers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace ipc_tools {
namespace {

using message_test::MisalignedBuffer;
using message_test::zmq_message;

// Copies the bytes out so contents can still be compared after a message is released or rebuilt.
std::string bytes_of(const zmq::message_t& message) {
    return std::string(static_cast<const char*>(message.data()), message.size());
}

// Two lowercase hex digits per byte; the three-char array holds two digits and the terminator, so
// a failure shows the exact buffer.
std::string hex(const std::string& bytes) {
    std::string text;
    char digits[3];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    return text;
}

// Generated tables derive privately from flatbuffers::Table at offset 0.
template <typename T>
const flatbuffers::Table* as_table(const T* table) {
    return reinterpret_cast<const flatbuffers::Table*>(table);
}

// Passes only if building a Message throws runtime_error with exactly the verifier text; an
// accepted buffer is reported as a failure with its bytes in hex.
void expect_invalid_data(const std::string& bytes) {
    zmq::message_t wire = zmq_message(bytes);
    try {
        Message message(wire);
        ADD_FAILURE() << "accepted " << hex(bytes);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid MessageData in Message.");
    }
}

// The exact bytes of one simple message. The server decodes by field ids and
// vtable slots, so a changed id in the schema must not pass unnoticed.
TEST(MessageTest, SimpleMessageHasTheAgreedWireBytes) {
    Message message(LOAD_CONFIG, "ab", 3, "cfg");
    zmq::message_t wire;
    // release_to moves the built bytes into wire, as the checks on the builder test below show.
    message.release_to(wire);
    // Root vtable: version vt 4, connection_id vt 6, payload_type vt 8,
    // payload vt 10; Request vtable: code vt 4 (4 = LOAD_CONFIG), value vt 6,
    // text vt 8.
    EXPECT_EQ(hex(bytes_of(wire)),
              "14000000"
              "30303136"  // root offset, "0016"
              "0c001c00"
              "08001400"
              "07001800"  // root vtable
              "0c000000"
              "00000001"
              "10000000"
              "00000000"
              "00000000"  // root: type 1, version 16.0.0
              "08000000"
              "18000000"  // connection_id, payload
              "02000000"
              "61620000"  // "ab"
              "00000a00"
              "10000400"
              "08000c00"  // Request vtable
              "0a000000"
              "04000000"
              "03000000"
              "04000000"  // code 4, value 3, text
              "03000000"
              "63666700");  // "cfg"
}

TEST(MessageTest, ConnectWithoutIdLeavesZeroFieldsOut) {
    Message message(CONNECT, "", 2, "config:>a=1");
    const auto* root = message.get_message_data();
    EXPECT_EQ(root->connection_id(), nullptr);
    EXPECT_EQ(root->payload_type(), schema::Payload_Request);
    const auto* request = root->payload_as_Request();
    ASSERT_NE(request, nullptr);
    // CONNECT goes out as code 0, the default, so the field is not written at all even though
    // code() would read 0.
    EXPECT_FALSE(as_table(request)->CheckField(schema::Request::VT_CODE));
    EXPECT_EQ(request->value(), 2);
    EXPECT_EQ(request->text()->str(), "config:>a=1");
    EXPECT_EQ(root->version()->major(), 16);
    EXPECT_EQ(root->version()->minor(), 0);
    EXPECT_EQ(root->version()->patch(), 0);
}

TEST(MessageTest, RequestWithoutFieldsHasAnEmptyVtable) {
    Message message(CONNECT, "", 0, "");
    const auto* request = message.get_message_data()->payload_as_Request();
    ASSERT_NE(request, nullptr);
    // Only the two header entries: vtable size and table size.
    const auto* vtable = as_table(request)->GetVTable();
    EXPECT_EQ(flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable), 4);
    // Absent fields read back as their defaults: 0, 0 and a null text.
    EXPECT_EQ(request->code(), 0);
    EXPECT_EQ(request->value(), 0);
    EXPECT_EQ(request->text(), nullptr);
}

TEST(MessageTest, TextIsWrittenUpToItsFirstZero) {
    // Seven bytes go in but only the three before the zero come back; REQUEST_FAILED is read from
    // the Reply payload.
    Message message(REQUEST_FAILED, "", 0, std::string("abc\0def", 7));
    EXPECT_EQ(message.get_message_data()->payload_as_Reply()->text()->str(), "abc");
}

TEST(MessageTest, QueryCarriesItsCodeAsValue) {
    // The query constructor puts the QueryCode into value and writes no text; internal_state gives
    // 1.
    Message message(QueryCode::internal_state, "");
    EXPECT_EQ(message.get_type(), QUERY);
    const auto* request = message.get_message_data()->payload_as_Request();
    EXPECT_EQ(request->value(), 1);
    EXPECT_EQ(request->text(), nullptr);
}

TEST(MessageDeathTest, QueryWithUndefinedCodeEndsTheProcess) {
    // An undefined code ends the process instead of throwing, so only a death test can see it,
    // with "may not be undefined" in its output.
    EXPECT_DEATH(Message(QueryCode::undefined, ""), "may not be undefined");
}

TEST(MessageTest, BuilderMessageIsSentWithoutCopying) {
    flatbuffers::FlatBufferBuilder builder;
    const auto reply = schema::CreateReply(builder, 17);
    const schema::ProtocolVersion version(16, 0, 0);
    schema::FinishMessageDataBuffer(
            builder,
            schema::CreateMessageData(builder, &version, 0, schema::Payload_Reply, reply.Union()));
    const void* built = builder.GetBufferPointer();
    // The Message takes the builder's finished buffer: the builder's size drops to 0 and the
    // released data pointer equals the one read before.
    Message message(builder);
    EXPECT_EQ(builder.GetSize(), 0u);
    // Reply code 17 is read as SUCCESS.
    EXPECT_EQ(message.get_type(), SUCCESS);
    zmq::message_t wire;
    message.release_to(wire);
    EXPECT_EQ(wire.data(), built);
    EXPECT_TRUE(message.empty());
    // release_to resets the kind to UNSET along with the content.
    EXPECT_EQ(message.get_type(), UNSET);
}

TEST(MessageTest, ReceivedShortOrForeignBuffersKeepTheirContent) {
    const std::string reply = message_test::reply_buffer(17);
    struct Case {
        std::string bytes;
        MessageType expected;
    };
    // A different identifier in bytes 4 to 7 marks the buffer as foreign.
    std::string foreign = reply;
    foreign.replace(4, 4, "0015");
    // Seven bytes cannot hold the root offset and identifier, and neither can an empty buffer, so
    // both give UNSET; a wrong identifier gives INVALID_PROTOCOL.
    const Case cases[] = {
            {reply.substr(0, 7), UNSET},
            {std::string(), UNSET},
            {foreign, INVALID_PROTOCOL},
    };
    for (const auto& c : cases) {
        zmq::message_t wire = zmq_message(c.bytes);
        Message message(wire);
        EXPECT_EQ(message.get_type(), c.expected);
        EXPECT_TRUE(message.empty());
        // A refused buffer stays in the wire message unchanged, so the caller can still inspect
        // it.
        EXPECT_EQ(bytes_of(wire), c.bytes);
    }
}

TEST(MessageTest, ReceivedValidBufferTakesTheContent) {
    // Reply code 9 is read as NONE_PENDING.
    zmq::message_t wire = zmq_message(message_test::reply_buffer(9, 1));
    Message message(wire);
    EXPECT_EQ(message.get_type(), NONE_PENDING);
    EXPECT_FALSE(message.empty());
    // Accepted content is moved out of wire, leaving it zero length.
    EXPECT_EQ(wire.size(), 0u);
}

TEST(MessageTest, VerificationRefusesMalformedBuffers) {
    // Root offset 0 behind a correct identifier.
    expect_invalid_data(
            std::string("\0\0\0\0"
                        "0016",
                        8));
    // Root offset far outside the buffer.
    std::string outside = message_test::reply_buffer(17);
    // Byte 3 is the top byte of the little-endian root offset, so 0x7f puts the root far past the
    // end.
    outside[3] = '\x7f';
    expect_invalid_data(outside);
    // Negative as a signed offset.
    std::string negative = message_test::reply_buffer(17);
    // 0xff in the top byte makes the offset negative when read as signed.
    negative[3] = '\xff';
    expect_invalid_data(negative);
    // A string without its terminating zero.
    std::string unterminated = message_test::reply_buffer(18, 0, "abc");
    const auto position = unterminated.find(std::string("abc\0", 4));
    ASSERT_NE(position, std::string::npos);
    // Overwrites the terminating zero so the string runs on into the following bytes.
    unterminated[position + 3] = 'x';
    expect_invalid_data(unterminated);
    // Truncated buffer.
    const std::string whole = message_test::reply_buffer(18, 0, "some reason");
    // Removing the last 8 bytes leaves offsets that point past the end of the buffer.
    expect_invalid_data(whole.substr(0, whole.size() - 8));
}

// The generated union verifiers let unknown type bytes through; the envelope
// must not.
TEST(MessageTest, VerificationRefusesUnknownUnionTypes) {
    // Payload type bytes 7 and 255 lie outside the known range.
    expect_invalid_data(message_test::bare_root_buffer(7));
    expect_invalid_data(message_test::bare_root_buffer(255));
    // EventData type 3 is refused both inside a ReadBlock and inside the second read of a batch.
    expect_invalid_data(message_test::block_buffer(2, 3));
    expect_invalid_data(message_test::batch_buffer(1, 3));

    // The known range passes, with and without the union's table.
    for (const std::string& bytes :
         {message_test::bare_root_buffer(2), message_test::block_buffer(2, 1),
          message_test::block_buffer(3, 2), message_test::batch_buffer(1, 2)}) {
        // Payload type 2 with no table passes, and EventData types 1 and 2 pass at both nesting
        // levels.
        zmq::message_t wire = zmq_message(bytes);
        EXPECT_NO_THROW(Message message(wire));
    }
}

TEST(MessageTest, MisalignedBufferIsReadFromOneAlignedCopy) {
    // Reply code 15 is read as RESPONSE.
    MisalignedBuffer buffer(message_test::reply_buffer(15, 0, "answer"));
    zmq::message_t wire = buffer.message();
    Message message(wire);
    ASSERT_EQ(message.get_type(), RESPONSE);
    // Two calls give the same pointer, so the aligned copy is made once and not on every access.
    const auto* first = message.get_message_data();
    const auto* second = message.get_message_data();
    EXPECT_EQ(first, second);
    const auto* raw = static_cast<const char*>(buffer.data());
    // The root must not lie in the first 64 bytes of the misaligned storage, which shows it points
    // into a copy.
    EXPECT_FALSE(reinterpret_cast<const char*>(first) >= raw &&
                 reinterpret_cast<const char*>(first) < raw + 64);
    EXPECT_EQ(first->payload_as_Reply()->text()->str(), "answer");
}

TEST(MessageTest, MisalignedMalformedBufferIsRefused) {
    // Payload type 7 must also be refused on the path that copies misaligned bytes.
    MisalignedBuffer buffer(message_test::bare_root_buffer(7));
    zmq::message_t wire = buffer.message();
    EXPECT_THROW(Message message(wire), std::runtime_error);
}

TEST(MessageTest, CopyIsDeepAndKeepsTheKindOfAnEmptyMessage) {
    Message original(GET_CONFIGS, "", 0, "");
    // Releasing the original after copying must leave the copy whole, which shows the copy owns
    // separate bytes.
    Message copy = original.copy();
    zmq::message_t sent;
    original.release_to(sent);
    EXPECT_EQ(copy.get_type(), GET_CONFIGS);
    ASSERT_FALSE(copy.empty());
    EXPECT_NE(copy.get_message_data(), nullptr);

    std::string foreign = message_test::reply_buffer(17);
    foreign.replace(4, 4, "0015");
    zmq::message_t wire = zmq_message(foreign);
    // A foreign buffer leaves an empty Message of kind INVALID_PROTOCOL; its copy has no data but
    // keeps that kind.
    Message empty_with_kind(wire);
    const Message empty_copy = empty_with_kind.copy();
    EXPECT_TRUE(empty_copy.empty());
    EXPECT_EQ(empty_copy.get_type(), INVALID_PROTOCOL);
}

// A share of a built message holds the same bytes, which stay valid as long
// as either holds them, whichever is released first; a received message is
// copied instead.
TEST(MessageTest, ShareHoldsTheSameBytesUntilTheLastHolderGoes) {
    for (const bool share_released_first : {true, false}) {
        SCOPED_TRACE(share_released_first ? "share released first" : "original released first");
        auto original = std::make_unique<Message>(GET_CONFIGS, "uid", 3, "text");
        // The expected bytes come from a separate deep copy, taken before either holder is
        // released.
        const std::string bytes = [&] {
            Message probe = original->copy();
            zmq::message_t wire;
            probe.release_to(wire);
            return bytes_of(wire);
        }();
        auto shared = std::make_unique<Message>(original->share());
        zmq::message_t original_wire;
        zmq::message_t shared_wire;
        original->release_to(original_wire);
        shared->release_to(shared_wire);
        // Both wire messages point at the one buffer.
        EXPECT_EQ(shared_wire.data(), original_wire.data());
        if (share_released_first) {
            // rebuild drops this holder's reference; the other one must still read the full bytes.
            shared_wire.rebuild();
            EXPECT_EQ(bytes_of(original_wire), bytes);
        } else {
            original_wire.rebuild();
            EXPECT_EQ(bytes_of(shared_wire), bytes);
        }
    }

    zmq::message_t wire = zmq_message(message_test::reply_buffer(17));
    Message received(wire);
    Message copy = received.share();
    EXPECT_EQ(copy.get_type(), received.get_type());
    EXPECT_NE(copy.get_message_data(), received.get_message_data());
}

TEST(MessageTest, MovingLeavesTheSourceEmptyAndUnset) {
    Message source(QUERY, "", 1, "");
    Message target(std::move(source));
    // The moved-from Message is left empty and UNSET, like a default-constructed one.
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.get_type(), UNSET);
    EXPECT_EQ(target.get_type(), QUERY);
    Message assigned;
    // Move assignment must clear the source just as move construction does.
    assigned = std::move(target);
    EXPECT_EQ(assigned.get_type(), QUERY);
    EXPECT_TRUE(target.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(MessageTest, EmptyMessageHasNoDataAndReleasesAnEmptyMessage) {
    Message empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.get_type(), UNSET);
    // Asking an empty Message for its data throws rather than returning null.
    EXPECT_THROW(empty.get_message_data(), std::runtime_error);
    zmq::message_t target = zmq_message("leftover");
    // Releasing an empty Message still replaces the target's earlier contents with an empty
    // message.
    empty.release_to(target);
    EXPECT_EQ(target.size(), 0u);
}

}  // namespace
}  // namespace ipc_tools

/*
 * Builds serialised MessageData buffers as strings for the messaging tests, each finished by
 * finish with version 16.0.0 and a chosen payload type byte. The request, reply, block and batch
 * builders write their payload table first and pass its offset to finish, while bare_root_buffer
 * passes a null offset so only the type byte is set. zmq_message turns such a string into a ZeroMQ
 * message, and MisalignedBuffer holds the same bytes one byte past an 8-byte boundary so tests can
 * feed unaligned data.
 */
#pragma once

// Small buffer builders for the messaging tests.

#include "ipc_tools/messages_generated.h"

#include <zmq.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace message_test {

namespace schema = ipc_tools::schema;

// Wraps a payload into a root with version 16.0.0, no connection_id (offset 0 adds no field) and
// the given type byte. The byte is cast without checking, so tests can write values such as 7 or
// 255. The returned string copies the finished bytes, so the builder is not needed afterwards.
inline std::string finish(flatbuffers::FlatBufferBuilder& builder,
                          std::uint8_t payload_type,
                          flatbuffers::Offset<void> payload) {
    const schema::ProtocolVersion version(16, 0, 0);
    const auto root = schema::CreateMessageData(
            builder, &version, 0, static_cast<schema::Payload>(payload_type), payload);
    schema::FinishMessageDataBuffer(builder, root);
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                       builder.GetSize());
}

inline std::string request_buffer(int code,
                                  int value = 0,
                                  const std::string& text = std::string()) {
    flatbuffers::FlatBufferBuilder builder;
    // An empty text creates no string, leaving the text field absent rather than empty; the string
    // has to exist before the Request table is created.
    const auto text_offset = text.empty() ? 0 : builder.CreateString(text);
    const auto request = schema::CreateRequest(builder, code, value, text_offset);
    // Type byte 1 carries the Request table.
    return finish(builder, 1, request.Union());
}

inline std::string reply_buffer(int code, int value = 0, const std::string& text = std::string()) {
    flatbuffers::FlatBufferBuilder builder;
    const auto text_offset = text.empty() ? 0 : builder.CreateString(text);
    const auto reply = schema::CreateReply(builder, code, value, text_offset);
    // Type byte 2 carries the Reply table.
    return finish(builder, 2, reply.Union());
}

// A root with the given payload type byte and no payload table.
inline std::string bare_root_buffer(std::uint8_t payload_type) {
    flatbuffers::FlatBufferBuilder builder;
    // The null offset leaves the payload field out, so readers see a type byte with no table
    // behind it.
    return finish(builder, payload_type, 0);
}

// With events_type 0 no CalledData is built; any other value stores a FlipflopEvents table under
// that EventData byte, whatever the byte names, so tests can give known or unknown union types.
inline std::string block_buffer(int kind, std::uint8_t events_type = 0) {
    flatbuffers::FlatBufferBuilder builder;
    // A default offset is null, which is how IsNull below tells whether CalledData was built.
    flatbuffers::Offset<schema::CalledData> called;
    if (events_type != 0) {
        const auto events = schema::CreateFlipflopEvents(builder);
        // Every other CalledData field is zero; only the union type and its table matter to the
        // tests.
        called = schema::CreateCalledData(
                builder, 0, 0, 0, 0, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0, 0, 0, 0, 0, 0, 0,
                static_cast<schema::EventData>(events_type), events.Union());
    }
    // The events and CalledData tables are already written, because no other object may be created
    // while this table builder is open.
    schema::ReadBlockBuilder block(builder);
    block.add_kind(kind);
    if (!called.IsNull()) {
        block.add_called_data(called);
    }
    const auto offset = block.Finish();
    // Type byte 3 carries the ReadBlock table.
    return finish(builder, 3, offset.Union());
}

// Builds a batch of two reads: an empty ReadBlock, then one whose CalledData holds an RleEvents
// table under events_type_of_second when that is nonzero. This puts a bad union type inside a
// vector element rather than at the top.
inline std::string batch_buffer(int kind, std::uint8_t events_type_of_second = 0) {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<schema::ReadBlock>> reads;
    reads.push_back(schema::CreateReadBlock(builder));
    flatbuffers::Offset<schema::CalledData> called;
    if (events_type_of_second != 0) {
        const auto events = schema::CreateRleEvents(builder);
        called = schema::CreateCalledData(
                builder, 0, 0, 0, 0, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0, 0, 0, 0, 0, 0, 0,
                static_cast<schema::EventData>(events_type_of_second), events.Union());
    }
    schema::ReadBlockBuilder second(builder);
    if (!called.IsNull()) {
        second.add_called_data(called);
    }
    reads.push_back(second.Finish());
    const auto list = builder.CreateVector(reads);
    const auto batch = schema::CreateReadBatch(builder, kind, list);
    // Type byte 4 carries the ReadBatch table.
    return finish(builder, 4, batch.Union());
}

// The message gets its own copy of the bytes, so the string may go away afterwards.
inline zmq::message_t zmq_message(const std::string& bytes) {
    return zmq::message_t(bytes.data(), bytes.size());
}

// Holds bytes at an address that is not a multiple of 8, as TCP receives
// often deliver them, and a ZeroMQ message that points at them.
class MisalignedBuffer {
public:
    // The uint64_t storage starts on an 8-byte boundary, so starting one byte in makes the copy
    // misaligned. bytes.size() + 16 elements give far more room than the shifted copy needs.
    explicit MisalignedBuffer(const std::string& bytes) : m_storage(bytes.size() + 16) {
        auto* start = reinterpret_cast<std::uint8_t*>(m_storage.data()) + 1;
        std::memcpy(start, bytes.data(), bytes.size());
        m_data = start;
        m_size = bytes.size();
    }
    // A ZeroMQ message that references the bytes without owning them.
    zmq::message_t message() { return zmq::message_t(m_data, m_size, nullptr, nullptr); }
    const void* data() const { return m_data; }

private:
    // m_data points into this storage, so the object must outlive every message returned by
    // message().
    std::vector<std::uint64_t> m_storage;
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace message_test

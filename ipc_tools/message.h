#pragma once

#include "ipc_tools/message_type.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace flatbuffers {
class FlatBufferBuilder;
}
namespace zmq {
class message_t;
}

namespace ipc_tools {

namespace schema {
struct MessageData;
}

// The protocol version every message of this client carries.
constexpr int protocol_version_major = 16;
constexpr int protocol_version_minor = 0;
constexpr int protocol_version_patch = 0;

// One protocol message: its kind and one ZeroMQ message holding a finished
// buffer of the wire schema.
//
// Move-only. Sending consumes it (release_to), after which it is empty and
// UNSET, so a request that may have to go again is sent as an explicit copy().
// A message belongs to one thread at a time.
class Message {
public:
    // Empty, UNSET.
    Message() noexcept;

    // Simple constructor: a Request or Reply with the given fields. Zero value,
    // empty text and empty connection id are left out of the buffer; the text
    // is written up to its first zero character. Throws std::runtime_error
    // "Invalid MessageType for simple message constructor." for a kind that
    // has no Request or Reply form.
    Message(MessageType type, const std::string& connection_id, int value, const std::string& text);

    // QUERY request carrying the code as its value. The code must not be
    // undefined (contract).
    Message(QueryCode query_code, const std::string& connection_id);

    // Takes over the finished buffer of the builder without copying it (the
    // builder is left empty). The bytes are freed exactly once: by ZeroMQ's
    // release callback once the message is done with, or here when making the
    // ZeroMQ message fails, in which case the ZeroMQ error (or
    // std::bad_alloc) is thrown: a message that silently became empty would
    // only fail later, far from the cause.
    explicit Message(flatbuffers::FlatBufferBuilder& builder);

    // Wraps a received ZeroMQ message:
    // - at most 7 bytes: empty and UNSET, `received` keeps its content;
    // - bytes 4 to 7 not "0016": empty and INVALID_PROTOCOL, `received` keeps
    //   its content;
    // - otherwise the content is moved out of `received` and verified; a
    //   buffer that fails verification throws std::runtime_error
    //   "Invalid MessageData in Message.".
    explicit Message(zmq::message_t& received);

    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    MessageType get_type() const noexcept { return m_type; }

    // True when the message owns no ZeroMQ message.
    bool empty() const noexcept { return !m_message; }
    // The bytes of the message as received or built; 0 when empty.
    std::size_t size() const noexcept;

    // Deep copy of the kind and the bytes (the aligned copy is not carried
    // over). A message without bytes copies as an empty message of the same
    // kind.
    Message copy() const;

    // A second message of the same bytes, for sending while this one stays
    // whole (a request that may have to go again): built messages share their
    // buffer, counted by reference and freed with the last holder, so
    // nothing is copied; other messages are copied. The bytes must not
    // change while shared.
    Message share() const;

    // The verified root table. Verifies on every call, so a pointer obtained
    // before is never trusted implicitly. Bytes that do not start on an
    // 8-byte boundary (common for buffers received over TCP) are read from an
    // aligned copy made once per message. Throws std::runtime_error
    // "Invalid MessageData in Message." when the bytes do not verify or the
    // message is empty. The pointer stays valid until the message is
    // released, moved from or destroyed.
    const schema::MessageData* get_message_data();

    // Moves the ZeroMQ message into `target` (which is about to be sent); this
    // message becomes empty and UNSET. An empty message leaves `target` an
    // empty ZeroMQ message. Socket-library failures throw zmq::error_t and
    // leave this message unchanged.
    void release_to(zmq::message_t& target);

    void swap(Message& other) noexcept;

    struct SharedBuffer;

private:
    MessageType m_type;
    std::unique_ptr<zmq::message_t> m_message;
    std::vector<std::uint8_t> m_aligned_copy;
    // The buffer of a built message while m_message holds it; null otherwise.
    SharedBuffer* m_shared{nullptr};
};

// Verifies a buffer as the client does for every received message: size,
// identifier "0016", root offset, the standard structural checks and the
// union type ranges that the generated verifier lets through. The buffer must
// start on an 8-byte boundary.
bool verify_message_buffer(const std::uint8_t* data, std::size_t size);

}  // namespace ipc_tools

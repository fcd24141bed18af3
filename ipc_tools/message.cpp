#include "ipc_tools/message.h"

#include "common/utils/contracts.h"
#include "common/utils/race_detector.h"
#include "ipc_tools/detail/zero_copy.h"
#include "ipc_tools/messages_generated.h"

#include <flatbuffers/flatbuffers.h>
#include <zmq.hpp>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

namespace ipc_tools {
namespace {

constexpr char file_identifier[] = "0016";
constexpr std::size_t identifier_offset = 4;
constexpr std::size_t minimum_buffer_size = 8;
constexpr std::size_t buffer_alignment = 8;
constexpr std::size_t simple_message_capacity = 256;
constexpr int max_payload_type = static_cast<int>(PayloadKind::statistics_data);
constexpr int max_events_type = static_cast<int>(schema::EventData_MAX);

const char* const invalid_data_text = "Invalid MessageData in Message.";

bool has_identifier(const std::uint8_t* data, std::size_t size) {
    return size >= minimum_buffer_size &&
            std::memcmp(data + identifier_offset, file_identifier, 4) == 0;
}

// The generated union verifiers accept any type byte they do not know
// (nothing is checked behind it), so the ranges are checked here, after the
// structural verification has made every table below safe to read.
bool called_data_in_range(const schema::ReadBlock* block) {
    if (block == nullptr || block->called_data() == nullptr) {
        return true;
    }
    return static_cast<int>(block->called_data()->events_type()) <= max_events_type;
}

bool union_types_in_range(const schema::MessageData* root) {
    if (static_cast<int>(root->payload_type()) > max_payload_type) {
        return false;
    }
    if (const auto* block = root->payload_as_ReadBlock()) {
        return called_data_in_range(block);
    }
    if (const auto* batch = root->payload_as_ReadBatch()) {
        if (const auto* reads = batch->reads()) {
            for (const auto* read : *reads) {
                if (!called_data_in_range(read)) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

// The bytes of a builder message, freed when the last ZeroMQ message holding
// them is released: the message itself and every share() of it.
struct Message::SharedBuffer {
    explicit SharedBuffer(flatbuffers::DetachedBuffer&& detached) : buffer(std::move(detached)) {}
    flatbuffers::DetachedBuffer buffer;
    std::atomic<std::size_t> references{1};
};

namespace {

// ZeroMQ's release callback of a builder message and of its shares: drops one
// reference, on whichever thread ZeroMQ lets go of the bytes, and frees the
// buffer with the last. ZeroMQ orders the call after the message was handed
// to it (release_to), but through synchronisation the thread sanitizer
// cannot see, so the hand-off is marked for it.
void release_shared_buffer(void* data, void* hint) {
    common::annotate_happens_after(data);
    auto* shared = static_cast<Message::SharedBuffer*>(hint);
    if (shared->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete shared;
    }
}

std::unique_ptr<zmq::message_t> socket_library_zero_copy(void* data,
                                                         std::size_t size,
                                                         detail::ReleaseFunction* release,
                                                         void* hint) {
    return std::make_unique<zmq::message_t>(data, size, release, hint);
}

std::atomic<detail::ZeroCopyFactory> g_zero_copy_factory{&socket_library_zero_copy};

}  // namespace

namespace detail {

ZeroCopyFactory set_zero_copy_factory(ZeroCopyFactory factory) noexcept {
    return g_zero_copy_factory.exchange(factory == nullptr ? &socket_library_zero_copy : factory);
}

ZeroCopyFactory zero_copy_factory() noexcept {
    return g_zero_copy_factory.load();
}

}  // namespace detail

bool verify_message_buffer(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || !has_identifier(data, size)) {
        return false;
    }
    flatbuffers::Verifier verifier(data, size, /*max_depth=*/64, /*max_tables=*/1000000,
                                   /*check_alignment=*/true);
    if (!schema::VerifyMessageDataBuffer(verifier)) {
        return false;
    }
    return union_types_in_range(schema::GetMessageData(data));
}

Message::Message() noexcept : m_type(UNSET) {}

Message::Message(MessageType type,
                 const std::string& connection_id,
                 int value,
                 const std::string& text)
        : m_type(UNSET) {
    PayloadKind payload_kind = PayloadKind::none;
    int code = 0;
    if (!request_or_reply_code(type, payload_kind, code)) {
        throw std::runtime_error("Invalid MessageType for simple message constructor.");
    }
    flatbuffers::FlatBufferBuilder builder(simple_message_capacity);
    flatbuffers::Offset<flatbuffers::String> text_offset;
    if (!text.empty()) {
        // Written up to its first zero character, as a C string would be.
        text_offset = builder.CreateString(text.c_str());
    }
    flatbuffers::Offset<void> payload;
    if (payload_kind == PayloadKind::request) {
        payload = schema::CreateRequest(builder, code, value, text_offset).Union();
    } else {
        payload = schema::CreateReply(builder, code, value, text_offset).Union();
    }
    flatbuffers::Offset<flatbuffers::String> id_offset;
    if (!connection_id.empty()) {
        id_offset = builder.CreateString(connection_id);
    }
    const schema::ProtocolVersion version(protocol_version_major, protocol_version_minor,
                                          protocol_version_patch);
    const auto root = schema::CreateMessageData(
            builder, &version, id_offset, static_cast<schema::Payload>(payload_kind), payload);
    schema::FinishMessageDataBuffer(builder, root);
    Message built(builder);
    swap(built);
}

namespace {
int checked_query_value(QueryCode query_code) {
    PLOVAN_CONTRACT(query_code != QueryCode::undefined,
                    "The query code for a QUERY request message may not be undefined");
    return static_cast<int>(query_code);
}
}  // namespace

Message::Message(QueryCode query_code, const std::string& connection_id)
        : Message(QUERY, connection_id, checked_query_value(query_code), std::string()) {}

Message::Message(flatbuffers::FlatBufferBuilder& builder) : m_type(UNSET) {
    auto shared = std::make_unique<SharedBuffer>(builder.Release());
    // On failure the socket library does not call the release callback, so
    // the buffer is still ours and `shared` frees it as the error leaves.
    auto message = detail::zero_copy_factory()(shared->buffer.data(), shared->buffer.size(),
                                               &release_shared_buffer, shared.get());
    if (!message) {
        throw std::bad_alloc();
    }
    m_shared = shared.release();
    // The buffer was made by this process: no verification needed.
    m_type = message_type_from_data(schema::GetMessageData(m_shared->buffer.data()));
    m_message = std::move(message);
}

Message::Message(zmq::message_t& received) : m_type(UNSET) {
    const auto* data = static_cast<const std::uint8_t*>(received.data());
    const std::size_t size = received.size();
    if (data == nullptr || size < minimum_buffer_size) {
        return;
    }
    if (!has_identifier(data, size)) {
        m_type = INVALID_PROTOCOL;
        return;
    }
    m_message = std::make_unique<zmq::message_t>(std::move(received));
    m_type = message_type_from_data(get_message_data());
}

Message::Message(Message&& other) noexcept
        : m_type(other.m_type),
          m_message(std::move(other.m_message)),
          m_aligned_copy(std::move(other.m_aligned_copy)),
          m_shared(other.m_shared) {
    other.m_type = UNSET;
    other.m_aligned_copy.clear();
    other.m_shared = nullptr;
}

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        Message moved(std::move(other));
        swap(moved);
    }
    return *this;
}

Message::~Message() = default;

std::size_t Message::size() const noexcept {
    return m_message ? m_message->size() : 0;
}

Message Message::copy() const {
    Message result;
    result.m_type = m_type;
    if (m_message && m_message->size() > 0) {
        result.m_message = std::make_unique<zmq::message_t>(m_message->data(), m_message->size());
    }
    return result;
}

Message Message::share() const {
    if (m_shared == nullptr || !m_message) {
        return copy();
    }
    m_shared->references.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<zmq::message_t> message;
    try {
        message = detail::zero_copy_factory()(m_shared->buffer.data(), m_shared->buffer.size(),
                                              &release_shared_buffer, m_shared);
    } catch (...) {
        m_shared->references.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
    if (!message) {
        m_shared->references.fetch_sub(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    Message result;
    result.m_type = m_type;
    result.m_message = std::move(message);
    result.m_shared = m_shared;
    return result;
}

const schema::MessageData* Message::get_message_data() {
    if (!m_message) {
        throw std::runtime_error(invalid_data_text);
    }
    const auto* data = static_cast<const std::uint8_t*>(m_message->data());
    const std::size_t size = m_message->size();
    if (reinterpret_cast<std::uintptr_t>(data) % buffer_alignment != 0) {
        // Reading flatbuffers in place from a misaligned buffer is undefined
        // behaviour; TCP receives are often misaligned, so this path is common.
        if (m_aligned_copy.empty() && size > 0) {
            m_aligned_copy.assign(data, data + size);
        }
        data = m_aligned_copy.data();
    }
    if (!verify_message_buffer(data, size)) {
        throw std::runtime_error(invalid_data_text);
    }
    return schema::GetMessageData(data);
}

void Message::release_to(zmq::message_t& target) {
    if (!m_message) {
        target.rebuild();
        return;
    }
    if (m_shared != nullptr) {
        common::annotate_happens_before(m_shared->buffer.data());
    }
    target.move(*m_message);
    m_message.reset();
    m_shared = nullptr;
    m_type = UNSET;
    m_aligned_copy.clear();
}

void Message::swap(Message& other) noexcept {
    std::swap(m_type, other.m_type);
    m_message.swap(other.m_message);
    m_aligned_copy.swap(other.m_aligned_copy);
    std::swap(m_shared, other.m_shared);
}

}  // namespace ipc_tools

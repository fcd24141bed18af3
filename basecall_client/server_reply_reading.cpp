/*
 * Reads text and config payloads out of server messages, and bounds how much the records decoded
 * from one reply may hold. wire_string stops at the first NUL, while whole_string keeps every
 * byte. message_text tries a Reply payload, then a Request one. A reader builds one
 * HeldBytesBudget per reply and calls take for each record's bytes until it refuses.
 */
#include "basecall_client/server_reply_reading.h"

#include <cstring>
#include <limits>

namespace basecall_service::server_reply {

std::string wire_string(const flatbuffers::String* text) {
    if (text == nullptr) {
        return {};
    }
    const char* data = text->c_str();
    // strnlen is bounded by the stored size, so text "ab\0c" of size 4 yields "ab".
    return std::string(data, ::strnlen(data, text->size()));
}

std::string whole_string(const flatbuffers::String* text) {
    return text == nullptr ? std::string() : text->str();
}

std::string message_text(ipc_tools::Message& message) {
    const auto* data = message.get_message_data();
    if (const auto* reply = data->payload_as_Reply()) {
        return wire_string(reply->text());
    }
    if (const auto* request = data->payload_as_Request()) {
        return wire_string(request->text());
    }
    return {};
}

const ipc_tools::schema::ServerConfigs* server_configs(ipc_tools::Message& message) {
    return message.get_message_data()->payload_as_ServerConfigs();
}

HeldBytesBudget::HeldBytesBudget(const ipc_tools::Message& reply)
        : m_left(reply.size() > (std::numeric_limits<std::size_t>::max() - floor_bytes) /
                                         per_reply_byte
                         ? std::numeric_limits<std::size_t>::max()
                         : floor_bytes + reply.size() * per_reply_byte) {}

bool HeldBytesBudget::take(std::size_t bytes) noexcept {
    // Refusing before subtracting keeps m_left from wrapping below zero.
    if (bytes > m_left) {
        return false;
    }
    m_left -= bytes;
    return true;
}

}  // namespace basecall_service::server_reply

#pragma once

// Small readers for the parts of server replies that the registration
// dialogue, the one-shot queries and the decoding of called reads look at.

#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"

#include <cstddef>
#include <string>

namespace basecall_service::server_reply {

// The string's text up to its first NUL character; empty when absent.
std::string wire_string(const flatbuffers::String* text);

// The string's whole text, NUL characters included, as a called read's
// values are taken; empty when absent.
std::string whole_string(const flatbuffers::String* text);

// The text of a Request or Reply payload; empty when absent or when the
// message has another payload.
std::string message_text(ipc_tools::Message& message);

// The ServerConfigs payload, or null when the message carries another one.
const ipc_tools::schema::ServerConfigs* server_configs(ipc_tools::Message& message);

// What the records read from one reply may hold: per_reply_byte bytes for
// every byte the reply carried, and at least floor_bytes. Records of a
// well-formed reply hold a few times its bytes; only list entries that share
// their tables or texts come near the bound, and without it a small reply
// could make the client hold any amount.
class HeldBytesBudget {
public:
    static constexpr std::size_t per_reply_byte = 8;
    static constexpr std::size_t floor_bytes = std::size_t{1} << 20;

    explicit HeldBytesBudget(const ipc_tools::Message& reply);

    // Counts `bytes` more; false, counting nothing, when they do not fit.
    bool take(std::size_t bytes) noexcept;

private:
    std::size_t m_left;
};

}  // namespace basecall_service::server_reply

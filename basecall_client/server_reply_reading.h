#pragma once

// Small readers for the parts of server replies that the registration
// dialogue, the one-shot queries and the decoding of called reads look at.

#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"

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

}  // namespace basecall_service::server_reply

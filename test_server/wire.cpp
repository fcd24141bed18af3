/*
 * Builds and reads the server's side of the protocol: received bytes become a verified MessageData
 * root (copied to aligned storage when needed, refused when a union type is unknown), a root is
 * mapped to a RequestKind, and requests and replies are built stamped with a fixed protocol
 * version. It also makes deliberately malformed byte strings for scripted replies and parses
 * ">key=value" item lists. Each builder finishes its buffer with the MessageData identifier and
 * copies the bytes out into a std::string.
 */
#include "test_server/wire.h"

#include <cstring>

namespace test_server {
namespace {

// Protocol version stamped on every buffer this file builds.
const schema::ProtocolVersion server_version(16, 0, 0);

// Copies the finished bytes out, so the returned string stays valid after the builder is
// destroyed.
Bytes to_bytes(const flatbuffers::FlatBufferBuilder& builder) {
    return Bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

// Checks the generated verifier lets through: union type bytes it does not
// know.
bool union_types_known(const schema::MessageData* root) {
    if (root->payload_type() > schema::Payload_MAX) {
        return false;
    }
    // A missing block, or one without called data, passes; only the events union type of called
    // data is checked.
    const auto block_ok = [](const schema::ReadBlock* block) {
        return block == nullptr || block->called_data() == nullptr ||
                block->called_data()->events_type() <= schema::EventData_MAX;
    };
    if (!block_ok(root->payload_as_ReadBlock())) {
        return false;
    }
    // Every read of a batch gets the same check; a batch with no reads vector passes.
    if (const auto* batch = root->payload_as_ReadBatch();
        batch != nullptr && batch->reads() != nullptr) {
        for (const auto* read : *batch->reads()) {
            if (!block_ok(read)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::string to_string(RequestKind kind) {
    switch (kind) {
        case RequestKind::CONNECT: return "CONNECT";
        case RequestKind::DISCONNECT: return "DISCONNECT";
        case RequestKind::TERMINATE: return "TERMINATE";
        case RequestKind::GET_STATISTICS: return "GET_STATISTICS";
        case RequestKind::LOAD_CONFIG: return "LOAD_CONFIG";
        case RequestKind::GET_CONFIGS: return "GET_CONFIGS";
        case RequestKind::GET_FIRST_CALLED_BLOCK: return "GET_FIRST_CALLED_BLOCK";
        case RequestKind::GET_NEXT_CALLED_BLOCK: return "GET_NEXT_CALLED_BLOCK";
        case RequestKind::LOAD_INDEX: return "LOAD_INDEX";
        case RequestKind::GET_INDICES: return "GET_INDICES";
        case RequestKind::LOAD_BED: return "LOAD_BED";
        case RequestKind::GET_BARCODE_KITS: return "GET_BARCODE_KITS";
        case RequestKind::GET_LAMP_KITS: return "GET_LAMP_KITS";
        case RequestKind::HEARTBEAT_PING: return "HEARTBEAT_PING";
        case RequestKind::QUERY: return "QUERY";
        case RequestKind::NO_MORE_DATA: return "NO_MORE_DATA";
        case RequestKind::PASS_FIRST_RAW_BLOCK: return "PASS_FIRST_RAW_BLOCK";
        case RequestKind::PASS_NEXT_RAW_BLOCK: return "PASS_NEXT_RAW_BLOCK";
        case RequestKind::PASS_READ_BATCH: return "PASS_READ_BATCH";
        case RequestKind::UNKNOWN: break;
    }
    return "UNKNOWN";
}

std::string to_string(ReplyCode code) {
    static const char* const names[] = {
            "CONNECTED",
            "DISCONNECTED",
            "SHUTTING_DOWN",
            "INVALID_CONFIG",
            "INVALID_BARCODE_KIT",
            "CLIENT_NOT_RECOGNISED",
            "RAW_BLOCK_ACCEPTED",
            "BATCH_ACCEPTED",
            "NOT_READY",
            "NONE_PENDING",
            "BAD_REQUEST",
            "INVALID_INDEX",
            "INVALID_BED",
            "INDEX_NO_SEQ",
            "HEARTBEAT_ECHO",
            "RESPONSE",
            "LOADING",
            "SUCCESS",
            "REQUEST_FAILED",
            "INVALID_ALIGNER_OPTIONS",
    };
    // names is indexed by wire number, so its order must follow ReplyCode; a value outside it,
    // such as 25, comes back as "reply 25".
    const int value = static_cast<int>(code);
    if (value < 0 || value >= static_cast<int>(sizeof(names) / sizeof(names[0]))) {
        return "reply " + std::to_string(value);
    }
    return names[value];
}

bool needs_connection(RequestKind kind) {
    switch (kind) {
        case RequestKind::DISCONNECT:
        case RequestKind::GET_FIRST_CALLED_BLOCK:
        case RequestKind::GET_NEXT_CALLED_BLOCK:
        case RequestKind::HEARTBEAT_PING:
        case RequestKind::NO_MORE_DATA:
        case RequestKind::PASS_FIRST_RAW_BLOCK:
        case RequestKind::PASS_NEXT_RAW_BLOCK:
        // Every other kind, UNKNOWN included, is accepted without a registered connection id.
        case RequestKind::PASS_READ_BATCH: return true;
        default: return false;
    }
}

ReceivedBuffer::ReceivedBuffer(const void* data, std::size_t size)
        : ReceivedBuffer(data, size, m_own_storage) {}

ReceivedBuffer::ReceivedBuffer(const void* data,
                               std::size_t size,
                               std::vector<std::uint64_t>& storage) {
    // Eight bytes are the least that holds the root offset and the 4-byte identifier; shorter
    // input, such as too_short_bytes(), leaves the root null.
    if (data == nullptr || size < 8) {
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint64_t) != 0) {
        // Rounds up to whole 8-byte words, e.g. 13 bytes need 2 words; storage only ever grows, so
        // a shared vector keeps its largest size across requests.
        const std::size_t words = (size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
        if (storage.size() < words) {
            storage.resize(words);
        }
        std::memcpy(storage.data(), data, size);
        bytes = reinterpret_cast<const std::uint8_t*>(storage.data());
    }
    // Verification uses the real size, not the word-rounded copy, so padding in the last word is
    // never read as part of the buffer.
    flatbuffers::Verifier verifier(bytes, size);
    if (!schema::VerifyMessageDataBuffer(verifier)) {
        return;
    }
    const auto* root = schema::GetMessageData(bytes);
    // A buffer that verifies but names an unknown union type is treated like one that failed,
    // leaving the root null.
    if (union_types_known(root)) {
        m_root = root;
    }
}

RequestKind request_kind(const schema::MessageData* root) {
    if (root == nullptr) {
        return RequestKind::UNKNOWN;
    }
    if (const auto* request = root->payload_as_Request()) {
        const int code = request->code();
        // Only codes 0 to 15 map straight across; any other code is UNKNOWN, so a Request can
        // never be taken for a read block or batch, which are numbered 100 and up.
        if (code >= 0 && code <= static_cast<int>(RequestKind::NO_MORE_DATA)) {
            return static_cast<RequestKind>(code);
        }
        return RequestKind::UNKNOWN;
    }
    if (const auto* block = root->payload_as_ReadBlock()) {
        // Block kind 0 starts a read and kind 1 continues it; other kinds are not accepted.
        switch (block->kind()) {
            case 0: return RequestKind::PASS_FIRST_RAW_BLOCK;
            case 1: return RequestKind::PASS_NEXT_RAW_BLOCK;
            default: return RequestKind::UNKNOWN;
        }
    }
    if (const auto* batch = root->payload_as_ReadBatch()) {
        return batch->kind() == 0 ? RequestKind::PASS_READ_BATCH : RequestKind::UNKNOWN;
    }
    return RequestKind::UNKNOWN;
}

Bytes finish_reply(flatbuffers::FlatBufferBuilder& builder,
                   schema::Payload payload_type,
                   flatbuffers::Offset<void> payload) {
    // Replies pass 0 as the connection id, so they carry no id field.
    const auto root = schema::CreateMessageData(builder, &server_version, 0, payload_type, payload);
    schema::FinishMessageDataBuffer(builder, root);
    return to_bytes(builder);
}

int request_value(const schema::MessageData& message) {
    const auto* request = message.payload_as_Request();
    return request == nullptr ? 0 : request->value();
}

Bytes build_request(RequestKind kind,
                    const std::string& connection_id,
                    int value,
                    const std::string& text) {
    flatbuffers::FlatBufferBuilder builder(256);
    // Empty text is left absent rather than written as an empty string; strings are created before
    // CreateRequest because a flatbuffer table's children must be built before the table.
    const auto text_offset =
            text.empty() ? flatbuffers::Offset<flatbuffers::String>() : builder.CreateString(text);
    const auto request = schema::CreateRequest(builder, static_cast<int>(kind), value, text_offset);
    const auto id_offset = builder.CreateString(connection_id);
    const auto root = schema::CreateMessageData(builder, &server_version, id_offset,
                                                schema::Payload_Request, request.Union());
    schema::FinishMessageDataBuffer(builder, root);
    return to_bytes(builder);
}

Bytes build_reply(ReplyCode code, int value, const std::string& text) {
    flatbuffers::FlatBufferBuilder builder(256);
    flatbuffers::Offset<flatbuffers::String> text_offset;
    if (!text.empty()) {
        text_offset = builder.CreateString(text);
    }
    const auto reply = schema::CreateReply(builder, static_cast<int>(code), value, text_offset);
    return finish_reply(builder, schema::Payload_Reply, reply.Union());
}

Bytes too_short_bytes() {
    // The first 7 bytes of a valid reply, one short of the 8-byte minimum ReceivedBuffer requires.
    return build_reply(ReplyCode::SUCCESS).substr(0, 7);
}

Bytes wrong_identifier_bytes() {
    Bytes bytes = build_reply(ReplyCode::SUCCESS);
    // Bytes 4 to 7 of a finished buffer hold its file identifier, so only the identifier check
    // should fail.
    bytes.replace(4, 4, "0015");
    return bytes;
}

Bytes union_type_7_bytes() {
    flatbuffers::FlatBufferBuilder builder(256);
    // The payload is a well-formed Reply table labelled with union type 7, so only the type byte
    // is wrong.
    const auto reply = schema::CreateReply(builder, static_cast<int>(ReplyCode::SUCCESS));
    const auto root = schema::CreateMessageData(builder, &server_version, 0,
                                                static_cast<schema::Payload>(7), reply.Union());
    schema::FinishMessageDataBuffer(builder, root);
    return to_bytes(builder);
}

Bytes unverifiable_bytes() {
    // Eight bytes: a zero root offset followed by the right identifier, with no table behind them,
    // so the identifier passes and verification fails.
    Bytes bytes(8, '\0');
    bytes.replace(4, 4, "0016");
    return bytes;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_items(
        const std::string& text) {
    // Items start with '>' and run to the next '>' or the end; the value may be empty or contain
    // '=', e.g. ">a=1>b=x=y" gives (a, 1) and (b, x=y). Empty text gives an empty list, not
    // nothing.
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t position = 0;
    while (position < text.size()) {
        if (text[position] != '>') {
            return std::nullopt;
        }
        // find gives npos for the last item, which the min clamps to the text's length.
        const std::size_t end = std::min(text.find('>', position + 1), text.size());
        const std::string item = text.substr(position + 1, end - position - 1);
        const std::size_t separator = item.find('=');
        // An item without '=', or with an empty key, as in ">>" or ">=v", makes the whole text
        // malformed.
        if (separator == std::string::npos || separator == 0) {
            return std::nullopt;
        }
        items.emplace_back(item.substr(0, separator), item.substr(separator + 1));
        position = end;
    }
    return items;
}

}  // namespace test_server

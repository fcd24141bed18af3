/*
 * Translates between MessageType kinds, their printable names and their wire encoding, where a
 * kind is the root's payload type plus an index carried inside the payload. Each wire table is
 * indexed by that index, so decoding is a bounds-checked array read (lookup) and encoding is a
 * linear search for the kind (find_code). message_type_from_data first picks the table by payload
 * type and then decodes, while request_or_reply_code goes the other way for the simple message
 * constructor. All tables are constexpr, so no state is shared and calls may come in any order.
 */
#include "ipc_tools/message_type.h"

#include "ipc_tools/messages_generated.h"

#include <array>
#include <cstddef>

namespace ipc_tools {
namespace {

// Indexed by enumerator value, so the order must follow the enumeration exactly: CONNECT = 3 must
// sit at index 3.
constexpr std::array<const char*, message_type_count> type_names = {
        "UNSET",
        "INVALID_PROTOCOL",
        "BAD_REQUEST",
        "CONNECT",
        "CONNECTED",
        "INVALID_CONFIG",
        "INVALID_BARCODE_KIT",
        "INVALID_ALIGNER_OPTIONS",
        "INVALID_INDEX",
        "INVALID_BED",
        "INDEX_NO_SEQ",
        "DISCONNECT",
        "DISCONNECTED",
        "TERMINATE",
        "SHUTTING_DOWN",
        "GET_STATISTICS",
        "RETURN_STATISTICS",
        "LOAD_CONFIG",
        "GET_CONFIGS",
        "RETURN_CONFIGS",
        "LOAD_INDEX",
        "GET_INDICES",
        "LOAD_BED",
        "PASS_FIRST_RAW_BLOCK",
        "NOT_READY",
        "PASS_NEXT_RAW_BLOCK",
        "PASS_READ_BATCH",
        "CLIENT_NOT_RECOGNISED",
        "RAW_BLOCK_ACCEPTED",
        "BATCH_ACCEPTED",
        "GET_FIRST_CALLED_BLOCK",
        "RETURN_FIRST_CALLED_BLOCK",
        "NONE_PENDING",
        "GET_NEXT_CALLED_BLOCK",
        "RETURN_NEXT_CALLED_BLOCK",
        "RETURN_COMPLETED_BATCH",
        "GET_BARCODE_KITS",
        "GET_LAMP_KITS",
        "HEARTBEAT_PING",
        "HEARTBEAT_ECHO",
        "QUERY",
        "RESPONSE",
        "LOADING",
        "SUCCESS",
        "REQUEST_FAILED",
        "NO_MORE_DATA",
};

// Wire code tables: index = code on the wire. They are the contract with the
// server and deliberately not in enumeration order.
constexpr std::array<MessageType, 16> request_codes = {
        CONNECT,
        DISCONNECT,
        TERMINATE,
        GET_STATISTICS,
        LOAD_CONFIG,
        GET_CONFIGS,
        GET_FIRST_CALLED_BLOCK,
        GET_NEXT_CALLED_BLOCK,
        LOAD_INDEX,
        GET_INDICES,
        LOAD_BED,
        GET_BARCODE_KITS,
        GET_LAMP_KITS,
        HEARTBEAT_PING,
        QUERY,
        NO_MORE_DATA,
};

// A server reply carrying code 10 decodes to BAD_REQUEST, although BAD_REQUEST has enumerator
// value 2.
constexpr std::array<MessageType, 20> reply_codes = {
        CONNECTED,
        DISCONNECTED,
        SHUTTING_DOWN,
        INVALID_CONFIG,
        INVALID_BARCODE_KIT,
        CLIENT_NOT_RECOGNISED,
        RAW_BLOCK_ACCEPTED,
        BATCH_ACCEPTED,
        NOT_READY,
        NONE_PENDING,
        BAD_REQUEST,
        INVALID_INDEX,
        INVALID_BED,
        INDEX_NO_SEQ,
        HEARTBEAT_ECHO,
        RESPONSE,
        LOADING,
        SUCCESS,
        REQUEST_FAILED,
        INVALID_ALIGNER_OPTIONS,
};

// Indexed by a ReadBlock's kind field: 0 and 1 are the raw blocks the client passes, 2 and 3 the
// called blocks returned.
constexpr std::array<MessageType, 4> block_kinds = {PASS_FIRST_RAW_BLOCK, PASS_NEXT_RAW_BLOCK,
                                                    RETURN_FIRST_CALLED_BLOCK,
                                                    RETURN_NEXT_CALLED_BLOCK};

// Indexed by a ReadBatch's kind field: 0 is sent, 1 comes back.
constexpr std::array<MessageType, 2> batch_kinds = {PASS_READ_BATCH, RETURN_COMPLETED_BATCH};

template <std::size_t N>
MessageType lookup(const std::array<MessageType, N>& table, int code) {
    // Negative codes are rejected before the cast, so they cannot wrap to a huge index. Code 16
    // against the 16-entry request table also gives UNSET.
    if (code < 0 || static_cast<std::size_t>(code) >= N) {
        return UNSET;
    }
    return table[static_cast<std::size_t>(code)];
}

template <std::size_t N>
bool find_code(const std::array<MessageType, N>& table, MessageType type, int& code) {
    // Returns the first match and leaves `code` untouched when nothing matches. No kind appears
    // twice in a table.
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == type) {
            code = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string to_string(MessageType type) {
    const int value = static_cast<int>(type);
    // Out-of-range values such as static_cast<MessageType>(46) are caught here instead of indexing
    // past the table.
    if (value < 0 || value >= message_type_count) {
        return "<unknown>";
    }
    return type_names[static_cast<std::size_t>(value)];
}

MessageType message_type_from_data(const schema::MessageData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    // A payload type without its payload table passes verification; such a
    // buffer matches no code table.
    switch (static_cast<PayloadKind>(data->payload_type())) {
        case PayloadKind::request:
            if (const auto* request = data->payload_as_Request()) {
                return lookup(request_codes, request->code());
            }
            return UNSET;
        case PayloadKind::reply:
            if (const auto* reply = data->payload_as_Reply()) {
                return lookup(reply_codes, reply->code());
            }
            return UNSET;
        case PayloadKind::read_block:
            if (const auto* block = data->payload_as_ReadBlock()) {
                return lookup(block_kinds, block->kind());
            }
            return UNSET;
        case PayloadKind::read_batch:
            if (const auto* batch = data->payload_as_ReadBatch()) {
                return lookup(batch_kinds, batch->kind());
            }
            return UNSET;
        // These kinds carry no code: the payload type alone decides, and the payload table itself
        // is not looked at.
        case PayloadKind::server_configs: return RETURN_CONFIGS;
        case PayloadKind::statistics_data: return RETURN_STATISTICS;
        // Covers none and any type byte above statistics_data.
        default: return UNSET;
    }
}

// The request table is searched first. No kind is in both tables, so the order never decides the
// result. QUERY gives request with code 14 and CONNECTED gives reply with code 0. On false,
// `payload` and `code` keep their previous values.
bool request_or_reply_code(MessageType type, PayloadKind& payload, int& code) {
    if (find_code(request_codes, type, code)) {
        payload = PayloadKind::request;
        return true;
    }
    if (find_code(reply_codes, type, code)) {
        payload = PayloadKind::reply;
        return true;
    }
    return false;
}

}  // namespace ipc_tools

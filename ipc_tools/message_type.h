#pragma once

#include <string>

namespace ipc_tools {

namespace schema {
struct MessageData;
}

// The kind of a protocol message. On the wire a kind is spread over the
// payload type of the root and a code inside the payload; the code tables in
// message_type.cpp are the contract with the server and do not follow the
// order of this enumeration.
enum MessageType : int {
    UNSET = 0,
    INVALID_PROTOCOL = 1,
    BAD_REQUEST = 2,
    CONNECT = 3,
    CONNECTED = 4,
    INVALID_CONFIG = 5,
    INVALID_BARCODE_KIT = 6,
    INVALID_ALIGNER_OPTIONS = 7,
    INVALID_INDEX = 8,
    INVALID_BED = 9,
    INDEX_NO_SEQ = 10,
    DISCONNECT = 11,
    DISCONNECTED = 12,
    TERMINATE = 13,
    SHUTTING_DOWN = 14,
    GET_STATISTICS = 15,
    RETURN_STATISTICS = 16,
    LOAD_CONFIG = 17,
    GET_CONFIGS = 18,
    RETURN_CONFIGS = 19,
    LOAD_INDEX = 20,
    GET_INDICES = 21,
    LOAD_BED = 22,
    PASS_FIRST_RAW_BLOCK = 23,
    NOT_READY = 24,
    PASS_NEXT_RAW_BLOCK = 25,
    PASS_READ_BATCH = 26,
    CLIENT_NOT_RECOGNISED = 27,
    RAW_BLOCK_ACCEPTED = 28,
    BATCH_ACCEPTED = 29,
    GET_FIRST_CALLED_BLOCK = 30,
    RETURN_FIRST_CALLED_BLOCK = 31,
    NONE_PENDING = 32,
    GET_NEXT_CALLED_BLOCK = 33,
    RETURN_NEXT_CALLED_BLOCK = 34,
    RETURN_COMPLETED_BATCH = 35,
    GET_BARCODE_KITS = 36,
    GET_LAMP_KITS = 37,
    HEARTBEAT_PING = 38,
    HEARTBEAT_ECHO = 39,
    QUERY = 40,
    RESPONSE = 41,
    LOADING = 42,
    SUCCESS = 43,
    REQUEST_FAILED = 44,
    NO_MORE_DATA = 45,
};

// Number of kinds; every valid kind is below it.
constexpr int message_type_count = 46;

// What a QUERY request asks for; travels in the request's value field.
enum class QueryCode : int {
    undefined = 0,  // never sent
    internal_state = 1,
    minimap_help_and_version = 2,
};

// Payload union type bytes of the root table.
enum class PayloadKind : int {
    none = 0,
    request = 1,
    reply = 2,
    read_block = 3,
    read_batch = 4,
    server_configs = 5,
    statistics_data = 6,
};

// The enumerator name ("UNSET" ... "NO_MORE_DATA"); "<unknown>" for any
// other value. Never throws.
std::string to_string(MessageType type);

// The kind of a root table: payload type plus the code or kind inside the
// payload. Unknown payload types, codes out of the tables and a payload type
// without its payload table give UNSET. The buffer must have passed
// verification or have been built by this process.
MessageType message_type_from_data(const schema::MessageData* data);

// Reverse mapping used by the simple message constructor: the payload kind
// (request or reply) and the wire code of a kind that is sent as a Request or
// a Reply. Returns false for every other kind.
bool request_or_reply_code(MessageType type, PayloadKind& payload, int& code);

}  // namespace ipc_tools

#pragma once

// The server's side of the protocol, written from the wire tables alone: it
// shares the generated schema code with the client but none of the client's
// message classes, so that a misreading on the client side is not mirrored
// here.

#include "ipc_tools/messages_generated.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_server {

namespace schema = ipc_tools::schema;

// Bytes of one finished buffer as sent or received.
using Bytes = std::string;

// What a client asked for. Request codes keep their wire numbers; read
// blocks and batches are numbered apart.
enum class RequestKind : int {
    CONNECT = 0,
    DISCONNECT = 1,
    TERMINATE = 2,
    GET_STATISTICS = 3,
    LOAD_CONFIG = 4,
    GET_CONFIGS = 5,
    GET_FIRST_CALLED_BLOCK = 6,
    GET_NEXT_CALLED_BLOCK = 7,
    LOAD_INDEX = 8,
    GET_INDICES = 9,
    LOAD_BED = 10,
    GET_BARCODE_KITS = 11,
    GET_LAMP_KITS = 12,
    HEARTBEAT_PING = 13,
    QUERY = 14,
    NO_MORE_DATA = 15,
    PASS_FIRST_RAW_BLOCK = 100,  // ReadBlock kind 0
    PASS_NEXT_RAW_BLOCK = 101,   // ReadBlock kind 1
    PASS_READ_BATCH = 200,       // ReadBatch kind 0
    UNKNOWN = -1,                // anything the server cannot read
};

// Reply codes with their wire numbers.
enum class ReplyCode : int {
    CONNECTED = 0,
    DISCONNECTED = 1,
    SHUTTING_DOWN = 2,
    INVALID_CONFIG = 3,
    INVALID_BARCODE_KIT = 4,
    CLIENT_NOT_RECOGNISED = 5,
    RAW_BLOCK_ACCEPTED = 6,
    BATCH_ACCEPTED = 7,
    NOT_READY = 8,
    NONE_PENDING = 9,
    BAD_REQUEST = 10,
    INVALID_INDEX = 11,
    INVALID_BED = 12,
    INDEX_NO_SEQ = 13,
    HEARTBEAT_ECHO = 14,
    RESPONSE = 15,
    LOADING = 16,
    SUCCESS = 17,
    REQUEST_FAILED = 18,
    INVALID_ALIGNER_OPTIONS = 19,
};

std::string to_string(RequestKind kind);
std::string to_string(ReplyCode code);

// True for the kinds that must carry the id of a registered connection.
bool needs_connection(RequestKind kind);

// A received buffer, verified and read in place when it starts on an 8-byte
// boundary, otherwise from an aligned copy (reading misaligned flatbuffers is
// undefined behaviour; large TCP receives are usually misaligned). The bytes,
// and `storage` when given, must outlive this object; a server passes the same
// storage for every request so that large copies reuse warm memory.
class ReceivedBuffer {
public:
    ReceivedBuffer(const void* data, std::size_t size, std::vector<std::uint64_t>& storage);
    ReceivedBuffer(const void* data, std::size_t size);

    // The root, or null when the bytes are not a verifiable buffer with
    // identifier "0016" (or carry a union type the schema does not know).
    const schema::MessageData* root() const { return m_root; }

private:
    std::vector<std::uint64_t> m_own_storage;
    const schema::MessageData* m_root = nullptr;
};

// The kind of a verified root.
RequestKind request_kind(const schema::MessageData* root);

// The value of a Request payload, 0 when the payload is not a Request.
int request_value(const schema::MessageData& message);

// A finished buffer carrying a Reply.
Bytes build_reply(ReplyCode code, int value = 0, const std::string& text = std::string());
// A finished buffer carrying a Request of a kind below 100, as a client
// sends it (for replaying and benchmarks).
Bytes build_request(RequestKind kind,
                    const std::string& connection_id,
                    int value = 0,
                    const std::string& text = std::string());

// Starts a builder for a reply with a custom payload (ServerConfigs,
// StatisticsData, ReadBlock, ReadBatch) and finishes it.
Bytes finish_reply(flatbuffers::FlatBufferBuilder& builder,
                   schema::Payload payload_type,
                   flatbuffers::Offset<void> payload);

// Malformed replies for scripting.
Bytes too_short_bytes();         // 7 bytes
Bytes wrong_identifier_bytes();  // a well-formed reply whose identifier is "0015"
Bytes union_type_7_bytes();      // a root whose payload type is 7
Bytes unverifiable_bytes();      // identifier "0016", root offset out of range

// One parameter text item list ">key=value..." into pairs; nothing when malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_items(
        const std::string& text);

}  // namespace test_server

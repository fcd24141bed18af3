#include "test_server/read_side.h"

#include "test_server/test_server.h"

namespace test_server {

ReadSide::ReadSide(const ServerOptions& options) : m_options(options) {}

std::optional<Bytes> ReadSide::handle(const ReadRequest& request) {
    switch (request.kind) {
    case RequestKind::PASS_FIRST_RAW_BLOCK:
    case RequestKind::PASS_NEXT_RAW_BLOCK:
        return build_reply(ReplyCode::RAW_BLOCK_ACCEPTED);
    case RequestKind::PASS_READ_BATCH:
        return build_reply(ReplyCode::BATCH_ACCEPTED);
    case RequestKind::GET_FIRST_CALLED_BLOCK:
    case RequestKind::GET_NEXT_CALLED_BLOCK:
        return build_reply(ReplyCode::NONE_PENDING, 0);
    default:
        return build_reply(ReplyCode::BAD_REQUEST, 0, "Not a read request: " + to_string(request.kind));
    }
}

void ReadSide::forget_connection(const std::string& /*connection_id*/) {}

void ReadSide::forget_all() {}

}  // namespace test_server

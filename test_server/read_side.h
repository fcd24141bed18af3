#pragma once

#include "test_server/wire.h"

#include <mutex>
#include <optional>
#include <string>

namespace test_server {

struct ServerOptions;

// One request of the read dialogue, as the server hands it over.
struct ReadRequest {
    RequestKind kind;                   // PASS_FIRST_RAW_BLOCK, PASS_NEXT_RAW_BLOCK,
                                        // PASS_READ_BATCH, GET_FIRST_CALLED_BLOCK or
                                        // GET_NEXT_CALLED_BLOCK
    const std::string& connection_id;   // always a registered connection
    const schema::MessageData& message; // verified; valid only during the call
};

// The read side of the test server: raw blocks, batches and called-read
// requests.
//
// The server calls handle() on its own thread, only for the kinds listed in
// ReadRequest and only after it has checked the connection id (unknown ids
// are answered CLIENT_NOT_RECOGNISED without coming here) and applied the
// tests' scripting (a scripted reply, delay or silence for these kinds never
// reaches this class). Configuration calls from test threads must therefore
// lock m_mutex, and handle() must not block.
//
// This version accepts every block and batch and never has a called read
// pending.
class ReadSide {
public:
    explicit ReadSide(const ServerOptions& options);

    // The reply bytes, or nothing to leave the request unanswered.
    std::optional<Bytes> handle(const ReadRequest& request);

    // Forgets what is held for one connection (DISCONNECT) or for all of them
    // (soft and hard restart). Called on the server thread.
    void forget_connection(const std::string& connection_id);
    void forget_all();

private:
    const ServerOptions& m_options;
    // Guards the state shared with test threads.
    mutable std::mutex m_mutex;
};

}  // namespace test_server

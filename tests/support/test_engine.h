#pragma once

// An engine wired for the tests: short time-outs, every status change
// recorded, and the requests the server got easy to filter.

#include "basecall_client/basecall_client.h"
#include "support/status_log.h"
#include "support/timed.h"
#include "test_server/test_server.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plovan_test {

using basecall_service::BasecallClient;
using basecall_service::ConnectionErrorInfo;

// Query time-out of the tests against a live server: generous, so that a
// reply that a loaded machine delays is never taken for a lost server.
// Stopping an engine does not wait for it.
constexpr unsigned query_timeout_ms = 5000;
// For a server that answers nothing at all: its time-outs are certain, so a
// short one only sets the pace of the attempts.
constexpr unsigned absent_server_timeout_ms = 100;
// The thread sanitizer slows every step many times over, most of all while
// other sanitized processes share the machine: the time-out below must still
// outlast any delay of a reply there.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned sanitizer_slowdown = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr unsigned sanitizer_slowdown = 4;
#else
constexpr unsigned sanitizer_slowdown = 1;
#endif
#else
constexpr unsigned sanitizer_slowdown = 1;
#endif
// For a live server that is then lost (restarted, silenced) and must be
// noticed by a time-out: four polls of it are longer than any delay a loaded
// machine adds to a reply.
constexpr unsigned lost_server_timeout_ms = 500 * sanitizer_slowdown;

inline ipc_tools::ConnectionInfo engine_info() {
    ipc_tools::ConnectionInfo info;
    info.config_name = "dna_fast";
    info.client_name = "engine_test";
    info.connection_timeout = 15000;
    return info;
}

struct TestEngine {
    explicit TestEngine(std::uint64_t reconnect_timeout_s,
                        std::uint64_t max_input_queue_size = 20,
                        BasecallClient::ThreadStartHook hook = nullptr)
            : client(std::make_unique<BasecallClient>(
                      256000, max_input_queue_size, 10, false, false, hook)) {
        client->set_reconnect_timeout(reconnect_timeout_s);
        client->get_connection_state().register_change_handler(log.handler());
    }

    std::chrono::milliseconds connect(const std::string& address,
                                      unsigned file_load_timeout_s = 2,
                                      unsigned query_timeout = query_timeout_ms) {
        return timed([&] {
            client->connect(address, query_timeout, file_load_timeout_s, engine_info());
        });
    }

    ClientStatus status() const { return client->get_connection_state().get_status(); }
    ConnectionErrorInfo error() const { return client->get_connection_state().get_error(); }

    // Releases the engine, which delivers every notification still queued,
    // and returns the statuses the handler saw.
    std::vector<ClientStatus> release() {
        client.reset();
        return log.statuses();
    }

    // Declared first so that it outlives the engine whose handler writes it.
    StatusLog log;
    std::unique_ptr<BasecallClient> client;
};

// The requests of the log, without the ones an idle or waiting connection
// makes on its own (heartbeats and polls for called reads).
inline std::vector<test_server::RequestKind> dialogue(const test_server::TestServer& server) {
    std::vector<test_server::RequestKind> kinds = server.request_kinds();
    kinds.erase(std::remove_if(kinds.begin(), kinds.end(),
                               [](test_server::RequestKind kind) {
                                   return kind == test_server::RequestKind::HEARTBEAT_PING ||
                                           kind == test_server::RequestKind::GET_FIRST_CALLED_BLOCK;
                               }),
                kinds.end());
    return kinds;
}

inline std::size_t count_with_id(const test_server::TestServer& server,
                                 test_server::RequestKind kind,
                                 const std::string& connection_id) {
    const auto requests = server.requests();
    return static_cast<std::size_t>(std::count_if(
            requests.begin(), requests.end(),
            [&](const auto& r) { return r.kind == kind && r.connection_id == connection_id; }));
}

}  // namespace plovan_test

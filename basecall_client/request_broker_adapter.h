#pragma once

// The engine's request channel to the server, with the messaging layer's
// exceptions turned into a false result and an error record.

#include "basecall_client/client_connection_state.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "ipc_tools/message.h"
#include "ipc_tools/request_broker.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace basecall_service {

// The broker polls with an int time-out, while the settings are unsigned: 0
// would make every request fail at once (and a retrying caller spin), and a
// value above INT_MAX would turn negative and wait forever. Clamp into
// [minimum_broker_timeout_ms, INT_MAX].
constexpr unsigned minimum_broker_timeout_ms = 10;
int to_broker_timeout(unsigned timeout_ms);

// The largest reply the engine takes when it sends reads in blocks (and
// batches) of `block_size` samples: one buffer at the called-read cap (state
// data), up to reply_bytes_per_sample for every sample of a block (moves,
// trace, run-length events, sequence, qualities, modified-base
// probabilities), and the headroom. Saturates at the largest int64.
constexpr std::int64_t reply_bytes_per_sample = 64;
std::int64_t max_reply_bytes(std::uint64_t block_size);

// Owned by one thread at a time (the engine's worker); holds no lock.
// interrupt() and interrupted() are the exception: any thread may call them,
// and the broker's waits watch for it (ipc_tools::RequestBroker). A request
// or pause ended by an interrupt fails with the cleared error record: it was
// abandoned because the engine is stopping, which is no fault of the link.
class RequestBrokerAdapter
        : public common::diagnostics::tracing::TraceDomain<RequestBrokerAdapter> {
public:
    RequestBrokerAdapter();
    ~RequestBrokerAdapter();

    RequestBrokerAdapter(const RequestBrokerAdapter&) = delete;
    RequestBrokerAdapter& operator=(const RequestBrokerAdapter&) = delete;

    // Runs `call`. Returns true when it returned; false when it threw one of
    // the messaging errors, std::system_error or zmq::error_t, which is then
    // described by get_error(), or ipc_tools::RequestInterrupted, which
    // leaves the record cleared. Any other exception passes through with the
    // error record cleared. A template, so that the calls made for every
    // request and every pass of the read loop wrap nothing on the heap.
    template <typename Call>
    bool invoke(Call&& call) {
        m_error = ConnectionErrorInfo{};
        try {
            std::forward<Call>(call)();
            return true;
        } catch (...) {
            record_failure(std::current_exception());
        }
        return false;
    }

    // The limit for the sockets of later prepare_connection calls.
    void set_max_reply_bytes(std::int64_t bytes) { m_broker.set_max_reply_bytes(bytes); }
    // Opens a fresh socket to the server (every registration attempt does).
    bool prepare_connection(const std::string& server_address, unsigned timeout_ms);
    // Sends `request` (consuming it) and on success leaves the answer in `reply`.
    bool request(ipc_tools::Message& request, ipc_tools::Message& reply);
    // request in two halves (RequestBroker::start_request, finish_request):
    // the worker decodes one reply while the server answers the next request.
    bool start_request(ipc_tools::Message& request);
    bool finish_request(ipc_tools::Message& reply);
    // Sends a heartbeat when the connection has been quiet for a second.
    bool ping_server_if_quiet(const std::string& connection_id);
    // As request, and still sent after an interrupt, with its wait then cut
    // short (RequestBroker::send_final_request): the farewell.
    bool final_request(ipc_tools::Message& request, ipc_tools::Message& reply);

    // Any thread: stops the waits of every later or current call for good.
    void interrupt() noexcept { m_broker.interrupt(); }
    bool interrupted() const noexcept { return m_broker.interrupted(); }
    // Waits `duration`; false (at once or early) when interrupted.
    bool pause(std::chrono::steady_clock::duration duration) const {
        return m_broker.pause(duration);
    }

    // The outcome of the last operation; the cleared record after a success.
    const ConnectionErrorInfo& get_error() const { return m_error; }
    // Whether the last request left for the server, even when it then failed
    // (RequestBroker::last_request_sent).
    bool last_request_sent() const noexcept { return m_broker.last_request_sent(); }

private:
    // Describes a messaging failure in m_error; rethrows any other exception.
    void record_failure(std::exception_ptr failure);

    ipc_tools::RequestBroker m_broker;
    ConnectionErrorInfo m_error;
};

}  // namespace basecall_service

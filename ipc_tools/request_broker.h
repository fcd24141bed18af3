#pragma once

#include "common/diagnostics/tracing/trace_domain.h"
#include "common/platform/wake_event.h"
#include "ipc_tools/message.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

namespace ipc_tools {

// No usable reply within the polls, or the server answered
// CLIENT_NOT_RECOGNISED (which callers treat as a server restart).
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(const std::string& text) : std::runtime_error(text) {}
};

// The server answered BAD_REQUEST.
class BadRequest : public std::runtime_error {
public:
    explicit BadRequest(const std::string& text) : std::runtime_error(text) {}
};

// The reply could not be read, or it is UNSET or INVALID_PROTOCOL.
class BadReply : public std::runtime_error {
public:
    explicit BadReply(const std::string& text) : std::runtime_error(text) {}
};

// A reply of the wrong kind.
class InvalidResponse : public std::runtime_error {
public:
    explicit InvalidResponse(const std::string& text) : std::runtime_error(text) {}
};

// The request was abandoned, unsent or while it waited, because the broker
// was interrupted (its owner is stopping).
class RequestInterrupted : public std::runtime_error {
public:
    explicit RequestInterrupted(const std::string& text) : std::runtime_error(text) {}
};

// The largest buffer one value of a called read may fill (state data comes
// nearest); the decoding of called reads refuses anything larger.
constexpr std::int64_t called_buffer_cap_bytes = std::int64_t{1} << 30;
// Room for what a reply carries besides its largest buffers: texts,
// alignment records, the message's own tables.
constexpr std::int64_t reply_headroom_bytes = std::int64_t{64} << 20;
// The largest reply a broker takes unless told otherwise. The socket library
// drops a connection whose peer announces a larger frame, before allocating
// it, and the request then times out.
constexpr std::int64_t default_max_reply_bytes = called_buffer_cap_bytes + reply_headroom_bytes;

// Carries one request and its one reply at a time over a ZeroMQ request
// socket. Has its own ZeroMQ context with one I/O thread. Not locked: one
// thread at a time, apart from interrupt() and interrupted(), which any
// thread may call at any time.
//
// Calling order: prepare_connection before the first send_request; after a
// missed reply or a socket error the request socket cannot send again, so the
// caller calls prepare_connection again, which replaces the socket.
//
// Stopping: every wait of the broker (for a reply, or a pause) also watches
// an internal event. interrupt() sets it for good: a wait in progress ends at
// once, and every later request and pause ends before it starts, except one
// last request sent with send_final_request (a farewell such as DISCONNECT),
// whose wait is then cut to final_reply_wait_after_interrupt.
class RequestBroker : public common::diagnostics::tracing::TraceDomain<RequestBroker> {
public:
    // Throws zmq::error_t when the context cannot be made.
    RequestBroker();
    virtual ~RequestBroker();
    RequestBroker(const RequestBroker&) = delete;
    RequestBroker& operator=(const RequestBroker&) = delete;

    // Normalises and stores the address, stores the poll time-out and makes a
    // fresh connected socket. A time-out above INT_MAX is clamped to INT_MAX:
    // the socket library reads a negative time-out as "wait forever".
    // Throws zmq::error_t on socket failures.
    void prepare_connection(const std::string& server_address, std::uint64_t timeout_ms);

    // The largest reply the sockets made by later prepare_connection calls
    // take (default_max_reply_bytes until set). A larger one never arrives:
    // its request times out.
    void set_max_reply_bytes(std::int64_t bytes) noexcept { m_max_reply_bytes = bytes; }

    // "ipc://..." unchanged; an address with a colon gets "tcp://" in front;
    // a bare port becomes "tcp://localhost:" + port.
    static std::string generate_server_address(const std::string& address);

    // Sends the request (consumed whatever happens) and waits for the reply
    // in at most 4 polls of the time-out each. On return `reply` holds a
    // verified reply of any kind other than CLIENT_NOT_RECOGNISED, UNSET,
    // INVALID_PROTOCOL and BAD_REQUEST. Throws TimeoutError, BadReply,
    // BadRequest, std::system_error or zmq::error_t; RequestInterrupted once
    // interrupted (before sending, or while waiting unless the reply is
    // already there).
    void send_request(Message& request, Message& reply);

    // As send_request, but sent even after an interrupt, on a fresh socket
    // when the last request's reply never came. Once interrupted (before or
    // during the wait) it waits at most final_reply_wait_after_interrupt
    // more, then throws TimeoutError as a missed reply does.
    void send_final_request(Message& request, Message& reply);

    // send_request in two halves, so that the caller can work while the
    // server answers: start_request sends (throwing as send_request does
    // before its wait), finish_request waits for and takes the reply of the
    // request started last (throwing as send_request does from its wait on).
    // Nothing else may be sent between the two; after a failure of either,
    // the socket is replaced as after any missed reply.
    void start_request(Message& request);
    void finish_request(Message& reply);

    static constexpr std::chrono::milliseconds final_reply_wait_after_interrupt{500};

    // Any thread: ends the wait in progress and every later one (see the
    // class comment). Cannot be undone.
    void interrupt() noexcept { m_interrupt.set(); }
    bool interrupted() const noexcept { return m_interrupt.is_set(); }

    // Waits `duration` unless interrupted; false when interrupted (at once
    // when it already was).
    bool pause(std::chrono::steady_clock::duration duration) const;

    // Sends HEARTBEAT_PING with the connection id when nothing has been sent
    // for more than one second; throws InvalidResponse when the answer is not
    // HEARTBEAT_ECHO (and whatever send_request throws).
    void ping_server_if_quiet(const std::string& connection_id);

    // Whether the request of the last send_request, send_final_request or
    // start_request left on the socket, whatever became of its reply: true
    // after a missed or cut-short reply, false when it failed or was
    // refused before it went.
    bool last_request_sent() const noexcept { return m_last_request_sent; }

    // The poll time-out in force, in milliseconds.
    int timeout_ms() const noexcept { return m_timeout_ms; }
    const std::string& server_address() const noexcept { return m_server_address; }

private:
    void reset();
    void exchange(Message& request, Message& reply, bool final_request);
    void check_request(const Message& request) const;
    // Sends (the request is consumed whatever happens).
    void send(Message& request, bool final_request);
    // Polls for the reply (the trace lines go into the request's scope).
    void wait_for_reply(common::diagnostics::tracing::ScopedTrace& scope,
                        MessageType request_type,
                        bool final_request);
    void fetch_and_validate_reply(MessageType request_type, Message& reply);

    std::unique_ptr<zmq::context_t> m_context;
    std::unique_ptr<zmq::socket_t> m_socket;
    std::string m_server_address;
    int m_timeout_ms = 0;
    std::uint64_t m_last_send_ns = 0;
    std::int64_t m_max_reply_bytes = default_max_reply_bytes;
    // True from a send until its reply is received: the socket cannot send
    // again meanwhile.
    bool m_reply_outstanding = false;
    bool m_last_request_sent = false;
    // The type of the request a finish_request completes.
    MessageType m_started_type = UNSET;
    common::platform::WakeEvent m_interrupt;
};

}  // namespace ipc_tools

/*
 * Carries each request to a server over a ZeroMQ request socket and turns its one reply into a
 * verified Message or an exception. prepare_connection normalises the address, then reset makes
 * the connected socket. send_request and send_final_request both run exchange (check_request,
 * send, wait_for_reply, fetch_and_validate_reply), and start_request and finish_request split that
 * same path at the wait. m_reply_outstanding is set by send and cleared by a received reply; it
 * marks a socket still owed a reply, so a final request can swap in a fresh one. The interrupt
 * event is polled beside the socket so that another thread can cut any wait short.
 */
#include "ipc_tools/request_broker.h"

#include "common/logger/logging.h"
#include "common/platform/steady_clock.h"
#include "common/utils/contracts.h"
#include "common/utils/lasting_text.h"
#include "common/utils/narrowing.h"
#include "ipc_tools/messages_generated.h"

#include <zmq.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <system_error>

namespace ipc_tools {
namespace {

// Polls per reply wait. Each may last the full time-out, so a request can wait up to four times
// m_timeout_ms: with 5000 ms, that is 20 s.
constexpr int max_polls = 4;
// One nanosecond short of a second. With the <= test in ping_server_if_quiet, a ping goes out once
// 1,000,000,000 ns or more have passed since the last send.
constexpr std::uint64_t heartbeat_quiet_ns = 999999999;
constexpr int io_threads = 1;
constexpr int max_sockets = 1023;
// Never destroyed: an engine thread the caller never joined may still make
// a broker while the process destroys its statics.
PLOVAN_LASTING_TEXT(ipc_prefix, "ipc://")
PLOVAN_LASTING_TEXT(tcp_prefix, "tcp://")
// The name by which this machine reaches itself over the loopback interface.
PLOVAN_LASTING_TEXT(loopback_host, "localhost")

std::string error_text(int error_number) {
    return "errno[" + std::to_string(error_number) + "] : " + zmq_strerror(error_number);
}

// Only trace lines use this. result is the count of ready items after wait_for_reply has taken the
// interrupt event out of it.
std::string poll_item_text(int result, const zmq::pollitem_t& item) {
    std::ostringstream text;
    text << "num events: " << result << ". "
         << "zmq::pollitem_t: socket[" << item.socket << "], "
         << "fd[" << item.fd << "], "
         << "events[" << item.events << "], "
         << "revents[" << item.revents << "]";
    return text.str();
}

}  // namespace

// The broker owns the context, and every socket that reset makes comes from it. Its options are
// set before any socket exists.
RequestBroker::RequestBroker() : m_context(std::make_unique<zmq::context_t>()) {
    m_context->set(zmq::ctxopt::io_threads, io_threads);
    m_context->set(zmq::ctxopt::max_sockets, max_sockets);
}

// The socket is released before the context because destroying a ZeroMQ context blocks until all
// of its sockets are closed.
RequestBroker::~RequestBroker() {
    m_server_address.clear();
    m_socket.reset();
    m_context.reset();
}

std::string RequestBroker::generate_server_address(const std::string& address) {
    auto scope = trace_scope("generate_server_address");
    if (address.size() >= ipc_prefix().size() &&
        address.compare(0, ipc_prefix().size(), ipc_prefix()) == 0) {
        return address;
    }
    if (address.find(':') != std::string::npos) {
        return tcp_prefix() + address;
    }
    return tcp_prefix() + loopback_host() + ":" + address;
}

void RequestBroker::prepare_connection(const std::string& server_address,
                                       std::uint64_t timeout_ms) {
    auto scope = trace_scope("prepare_connection");
    m_server_address = generate_server_address(server_address);
    // Callers hold time-outs as unsigned values; anything above INT_MAX would
    // turn negative, which the poll reads as "wait forever".
    m_timeout_ms = common::saturate_to_int(timeout_ms);
    // reset reads m_server_address and m_max_reply_bytes, so both must be stored before it runs.
    reset();
}

// Replaces the socket and drops the old one together with any reply it still awaited. The flag is
// cleared because a fresh REQ socket may send at once.
void RequestBroker::reset() {
    auto scope = trace_scope("reset");
    m_reply_outstanding = false;
    auto socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::req);
    m_socket = std::move(socket);
    // With linger 0, closing a replaced or destroyed socket discards its unsent messages at once
    // instead of waiting on them.
    m_socket->set(zmq::sockopt::linger, 0);
    // Without a limit the socket library allocates whatever size a peer
    // announces for a frame.
    m_socket->set(zmq::sockopt::maxmsgsize, m_max_reply_bytes);
    // ZeroMQ connects in the background, so an unreachable server does not fail here; it shows
    // only later, as a reply time-out.
    m_socket->connect(m_server_address);
}

void RequestBroker::send_request(Message& request, Message& reply) {
    exchange(request, reply, false);
}

void RequestBroker::send_final_request(Message& request, Message& reply) {
    exchange(request, reply, true);
}

// The header's contract makes wait_for true when the interrupt event is set within the duration,
// so pause returns the opposite.
bool RequestBroker::pause(std::chrono::steady_clock::duration duration) const {
    return !m_interrupt.wait_for(duration);
}

// The request's type is read before send because send consumes the request. Later traces and
// errors can only name it from this copy.
void RequestBroker::exchange(Message& request, Message& reply, bool final_request) {
    check_request(request);
    auto scope = prefixed_trace_scope("send_request");
    // Every read makes several requests: the request's name is spelt out only
    // for a trace or an error.
    const MessageType request_type = request.get_type();
    scope.trace_lazy([request_type] { return to_string(request_type); });
    send(request, final_request);
    wait_for_reply(scope, request_type, final_request);
    fetch_and_validate_reply(request_type, reply);
}

void RequestBroker::check_request(const Message& request) const {
    PLOVAN_CONTRACT(m_socket.get() != nullptr, "null socket");
    PLOVAN_CONTRACT(!request.empty() && request.get_type() != UNSET, "invalid request");
}

// The type is kept because send consumes the request, and finish_request still needs the type for
// its traces and errors.
void RequestBroker::start_request(Message& request) {
    check_request(request);
    m_started_type = request.get_type();
    send(request, false);
}

// Waits as a non-final request does, so an interrupt during the wait throws RequestInterrupted.
void RequestBroker::finish_request(Message& reply) {
    PLOVAN_CONTRACT(m_reply_outstanding, "no request started");
    auto scope = prefixed_trace_scope("send_request");
    const MessageType request_type = m_started_type;
    scope.trace_lazy([request_type] { return to_string(request_type); });
    wait_for_reply(scope, request_type, false);
    fetch_and_validate_reply(request_type, reply);
}

// The flag is cleared first, so every exit before the socket accepts the message leaves it false.
void RequestBroker::send(Message& request, bool final_request) {
    const MessageType request_type = request.get_type();
    m_last_request_sent = false;

    zmq::message_t outgoing;
    // The message is moved out before the interrupt check, so a refused request is consumed too.
    request.release_to(outgoing);
    if (!final_request && interrupted()) {
        const std::string text =
                "Request not sent, the broker was interrupted: " + to_string(request_type);
        trace("send_request", text);
        throw RequestInterrupted(text);
    }
    if (final_request && m_reply_outstanding) {
        // The socket still waits for the reply of an abandoned request and
        // cannot send; a farewell goes on a fresh one.
        reset();
    }
    // The time is stamped before sending, even if the send then fails. ping_server_if_quiet
    // measures the quiet time from here.
    m_last_send_ns = common::platform::steady_clock_ns();

    // The loop repeats only when a signal interrupted the send (EINTR). Any other ZeroMQ error
    // propagates to the caller.
    for (;;) {
        try {
            if (m_socket->send(outgoing, zmq::send_flags::none)) {
                break;
            }
            // cppzmq reports EAGAIN as an empty result rather than throwing, so it is raised here
            // as std::system_error.
            const int error_number = EAGAIN;
            trace("send_request", "Client zmq_msg_send failed. " + error_text(error_number));
            throw std::system_error(error_number, std::system_category(),
                                    "Client zmq_msg_send failed");
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
        }
    }
    // Both flags are set only after a successful send. From here on the REQ socket must receive
    // before it can send again.
    m_reply_outstanding = true;
    m_last_request_sent = true;
}

void RequestBroker::wait_for_reply(common::diagnostics::tracing::ScopedTrace& scope,
                                   MessageType request_type,
                                   bool final_request) {
    // The socket, and the interrupt event beside it.
    zmq::pollitem_t items[2] = {{m_socket->handle(), 0, ZMQ_POLLIN, 0},
                                {nullptr, m_interrupt.native_handle(), ZMQ_POLLIN, 0}};
    zmq::pollitem_t& item = items[0];
    // Set once a final request has seen the interrupt: from then on only the
    // socket is watched, up to this time.
    std::optional<std::chrono::steady_clock::time_point> final_deadline;
    // A final request sent after the interrupt gets its short deadline at once, rather than
    // waiting to see the event fire in a poll.
    if (final_request && interrupted()) {
        final_deadline = std::chrono::steady_clock::now() + final_reply_wait_after_interrupt;
    }
    int result = 0;
    // poll counts only the polls that were not ended by the interrupt. The loop also ends early on
    // a usable reply or on a passed final deadline.
    for (int poll = 0; poll < max_polls;) {
        // An interrupted poll is repeated with the time it had left and does
        // not count as one of the polls.
        auto poll_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeout_ms);
        if (final_deadline) {
            poll_end = std::min(poll_end, *final_deadline);
        }
        // Once a final deadline exists, the interrupt item is left out. The event stays set for
        // good and would otherwise end every poll at once.
        const int watched = final_deadline ? 1 : 2;
        for (;;) {
            // The same items are reused on every pass, and the checks after the loop read revents,
            // so they must start clear.
            items[0].revents = 0;
            items[1].revents = 0;
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                    poll_end - std::chrono::steady_clock::now());
            try {
                result = zmq::poll(items, watched,
                                   std::max(remaining, std::chrono::milliseconds(0)));
                break;
            } catch (const zmq::error_t& error) {
                if (error.num() == EINTR) {
                    continue;
                }
                trace("send_request", "zmq::poll exception. " + error_text(error.num()));
                throw;
            }
        }
        if (watched == 2 && (items[1].revents & ZMQ_POLLIN) != 0) {
            // A reply that is already there is still taken.
            if ((item.revents & ZMQ_POLLIN) == 0) {
                if (!final_request) {
                    const std::string text =
                            "Stopped waiting for reply to request: " + to_string(request_type);
                    trace("send_request", text);
                    throw RequestInterrupted(text);
                }
                // A final request turns the interrupt into a deadline 500 ms away and polls again
                // without counting this pass, now watching the socket alone.
                final_deadline =
                        std::chrono::steady_clock::now() + final_reply_wait_after_interrupt;
                continue;
            }
            // The interrupt event was one of the ready items. Taking it off leaves result counting
            // only the socket: 2 becomes 1.
            --result;
        }
        ++poll;
        if (scope.is_enabled()) {
            scope.trace(poll_item_text(result, item));
        }
        // A reply counts only when the socket is readable and has no error flag. Otherwise the
        // next poll starts with a full time-out again.
        if ((item.revents & ZMQ_POLLIN) != 0 && result > 0 && (item.revents & ZMQ_POLLERR) == 0) {
            break;
        }
        // Past the final deadline, no further poll is made, and the checks below turn the missing
        // reply into a TimeoutError.
        if (final_deadline && std::chrono::steady_clock::now() >= *final_deadline) {
            break;
        }
    }

    // m_reply_outstanding stays true through each of these throws, so a later final request still
    // gets a fresh socket.
    if ((item.revents & ZMQ_POLLIN) == 0) {
        const std::string text = "Timeout waiting for reply to request: " + to_string(request_type);
        trace("send_request", text);
        throw TimeoutError(text);
    }
    if (result == 0) {
        const std::string request_name = to_string(request_type);
        trace("send_request",
              poll_item_text(0, item) +
                      " Polling ambiguity waiting for reply to request: " + request_name);
        throw TimeoutError("Timeout waiting for reply to request {zero events}: " + request_name);
    }
    if ((item.revents & ZMQ_POLLERR) != 0) {
        const std::string request_name = to_string(request_type);
        trace("send_request",
              poll_item_text(result, item) +
                      " Error on socket waiting for reply to request: " + request_name);
        throw TimeoutError("Timeout waiting for reply to request {error on socket}: " +
                           request_name);
    }
}

void RequestBroker::fetch_and_validate_reply(MessageType request_type, Message& reply) {
    auto scope = prefixed_trace_scope("fetch_and_validate_reply");
    scope.trace_lazy([request_type] { return to_string(request_type); });

    zmq::message_t incoming;
    for (;;) {
        try {
            // The poll has already reported the socket readable, so this receive does not wait. An
            // empty result is raised as EAGAIN.
            if (m_socket->recv(incoming, zmq::recv_flags::dontwait)) {
                // The flag is cleared only once a frame has actually arrived, which lets the REQ
                // socket send again.
                m_reply_outstanding = false;
                break;
            }
            const int error_number = EAGAIN;
            trace("fetch_and_validate_reply",
                  "Client zmq_msg_recv failed. " + error_text(error_number));
            throw std::system_error(error_number, std::system_category(),
                                    "Client zmq_msg_recv failed");
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
        }
    }

    std::string reply_text;
    // Any exception, whether from building the Message or from reading the BAD_REQUEST payload,
    // becomes BadReply naming the request. The payload is read inside the try for that reason.
    try {
        Message received(incoming);
        reply = std::move(received);
        const MessageType reply_type = reply.get_type();
        scope.trace_lazy([reply_type] { return to_string(reply_type); });
        if (reply_type == BAD_REQUEST) {
            const auto* payload = reply.get_message_data()->payload_as_Reply();
            if (payload != nullptr && payload->text() != nullptr) {
                reply_text = payload->text()->str();
            }
        }
    } catch (const std::exception& error) {
        const std::string text =
                "Error parsing reply from server for request: " + to_string(request_type) + ". " +
                error.what();
        trace("fetch_and_validate_reply", text);
        throw BadReply(text);
    }

    // Every other reply type returns here, so checking the kind of reply is left to the caller, as
    // ping_server_if_quiet does.
    switch (reply.get_type()) {
        case CLIENT_NOT_RECOGNISED: {
            const std::string text =
                    "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.";
            trace("fetch_and_validate_reply", text);
            PLOVAN_LOG_INFO << text;
            throw TimeoutError(text);
        }
        case UNSET:
        case INVALID_PROTOCOL: {
            const std::string text = "Could not interpret message from server for request: " +
                    to_string(request_type) + ". Reply: " + to_string(reply.get_type());
            trace("fetch_and_validate_reply", text);
            throw BadReply(text);
        }
        case BAD_REQUEST: {
            const std::string text =
                    "Bad request message: " + to_string(request_type) + ". " + reply_text;
            trace("fetch_and_validate_reply", text);
            throw BadRequest(text);
        }
        default: return;
    }
}

// Every request counts as traffic because send stamps m_last_send_ns, and the ping then stamps it
// again.
void RequestBroker::ping_server_if_quiet(const std::string& connection_id) {
    if (common::platform::steady_clock_ns() - m_last_send_ns <= heartbeat_quiet_ns) {
        return;
    }
    auto scope = prefixed_trace_scope("ping_server_if_quiet");
    Message ping(HEARTBEAT_PING, connection_id, 0, std::string());
    Message reply;
    send_request(ping, reply);
    if (reply.get_type() != HEARTBEAT_ECHO) {
        const std::string kind = to_string(reply.get_type());
        trace("ping_server_if_quiet", "invalid response: " + kind);
        throw InvalidResponse("invalid response from server, expected: HEARTBEAT_ECHO, received: " +
                              kind);
    }
}

}  // namespace ipc_tools

#pragma once

// The transport alone, for benchmarks that compare the client with it: a
// ROUTER socket on loopback answering each request without decoding it, and
// a REQ socket connected to it. No schema and no client code take part, so
// its rate is the limit the transport sets on this machine.

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace bench_support {

class BareTransport {
public:
    // make_reply turns one received request body into the reply body; it runs
    // on the server thread.
    using ReplyMaker = std::function<zmq::message_t(const zmq::message_t& body)>;

    explicit BareTransport(ReplyMaker make_reply)
            : m_make_reply(std::move(make_reply)),
              m_router(m_server_context, zmq::socket_type::router),
              m_request(m_client_context, zmq::socket_type::req) {
        m_router.set(zmq::sockopt::linger, 0);
        m_router.bind("tcp://127.0.0.1:*");
        m_request.set(zmq::sockopt::linger, 0);
        m_request.connect(m_router.get(zmq::sockopt::last_endpoint));
        m_server = std::thread([this] { serve(); });
    }

    ~BareTransport() {
        m_stopping = true;
        m_server.join();
    }

    BareTransport(const BareTransport&) = delete;
    BareTransport& operator=(const BareTransport&) = delete;

    // One request and its reply; returns the reply.
    zmq::message_t exchange(zmq::message_t request) {
        m_request.send(request, zmq::send_flags::none);
        zmq::message_t reply;
        (void)m_request.recv(reply);
        return reply;
    }

private:
    void serve() {
        zmq::pollitem_t item{m_router.handle(), 0, ZMQ_POLLIN, 0};
        while (!m_stopping) {
            zmq::poll(&item, 1, std::chrono::milliseconds(5));
            if ((item.revents & ZMQ_POLLIN) == 0) {
                continue;
            }
            zmq::message_t identity;
            zmq::message_t delimiter;
            zmq::message_t body;
            (void)m_router.recv(identity);
            (void)m_router.recv(delimiter);
            (void)m_router.recv(body);
            m_router.send(identity, zmq::send_flags::sndmore);
            m_router.send(delimiter, zmq::send_flags::sndmore);
            m_router.send(m_make_reply(body), zmq::send_flags::none);
        }
    }

    ReplyMaker m_make_reply;
    zmq::context_t m_server_context{1};
    zmq::context_t m_client_context{1};
    zmq::socket_t m_router;
    zmq::socket_t m_request;
    std::atomic<bool> m_stopping{false};
    std::thread m_server;
};

}  // namespace bench_support

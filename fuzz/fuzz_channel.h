#pragma once
// The server's side of the read dialogue, played by a fuzz input: each
// request is answered by the next step of the input.
//
// A step is a 4-byte little-endian word W:
// - top bit clear: a reply of W bytes follows (fewer when the input ends
//   first), handed over as a received message would be (a buffer that does
//   not verify fails the request as bad_reply, as the broker reports it);
// - top bit set, low byte 0: the request fails as a time-out (the link is
//   lost, and the worker registers again);
// - top bit set, low byte 1: the engine is asked to stop (on_stop) while the
//   request is out, and the next step answers it;
// - top bit set, any other low byte: the request fails as a bad reply.
// Once the input has run out every request fails as a time-out.

#include "basecall_client/read_request_channel.h"
#include "ipc_tools/message.h"

#include <zmq.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace fuzz_support {

class FuzzChannel : public basecall_service::ReadRequestChannel {
public:
    FuzzChannel(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    // What a stop step does.
    void on_stop(std::function<void()> stop) { m_stop = std::move(stop); }
    // Heartbeats fail (as a time-out) once this says nothing is left to do,
    // so that an idle read loop ends instead of waiting for work.
    void set_has_work(std::function<bool()> has_work) { m_has_work = std::move(has_work); }

    bool request(ipc_tools::Message& request, ipc_tools::Message& reply) override {
        ipc_tools::Message consumed = std::move(request);
        m_error = {};
        while (true) {
            std::uint32_t word = 0;
            if (m_size < sizeof(word)) {
                m_size = 0;
                return fail(basecall_service::ConnectionError::timed_out, "no more replies");
            }
            std::memcpy(&word, m_data, sizeof(word));
            advance(sizeof(word));
            if ((word & 0x80000000U) == 0) {
                return receive(std::min<std::size_t>(word, m_size), reply);
            }
            switch (word & 0xFFU) {
                case 0: return fail(basecall_service::ConnectionError::timed_out, "link lost");
                case 1:
                    if (m_stop) {
                        m_stop();
                    }
                    continue;
                default: return fail(basecall_service::ConnectionError::bad_reply, "bad reply");
            }
        }
    }

    bool ping_server_if_quiet(const std::string&) override {
        m_error = {};
        if (m_size == 0 || (m_has_work && !m_has_work())) {
            return fail(basecall_service::ConnectionError::timed_out, "nothing left to do");
        }
        return true;
    }

    const basecall_service::ConnectionErrorInfo& get_error() const override { return m_error; }

    bool exhausted() const { return m_size == 0; }
    // Reply bytes handed over so far.
    std::uint64_t bytes_received() const { return m_received; }

private:
    bool receive(std::size_t length, ipc_tools::Message& reply) {
        zmq::message_t raw(m_data, length);
        advance(length);
        m_received += length;
        try {
            reply = ipc_tools::Message(raw);
        } catch (const std::exception& error) {
            return fail(basecall_service::ConnectionError::bad_reply, error.what());
        }
        return true;
    }

    bool fail(basecall_service::ConnectionError code, const char* message) {
        m_error = basecall_service::ConnectionErrorInfo(code, message);
        return false;
    }

    void advance(std::size_t bytes) {
        m_data += bytes;
        m_size -= bytes;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::uint64_t m_received = 0;
    std::function<void()> m_stop;
    std::function<bool()> m_has_work;
    basecall_service::ConnectionErrorInfo m_error;
};

}  // namespace fuzz_support

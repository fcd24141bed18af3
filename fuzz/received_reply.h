#pragma once
// A fuzz input as the request broker hands a reply on: it refuses one that is
// too short, of another protocol or not verifiable, so the readers behind it
// never see such a reply.

#include "ipc_tools/message.h"

#include <zmq.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace plovan_fuzz {

inline std::optional<ipc_tools::Message> received_reply(const std::uint8_t* data,
                                                        std::size_t size) {
    zmq::message_t raw(data, size);
    try {
        ipc_tools::Message reply(raw);
        if (reply.empty()) {
            return std::nullopt;
        }
        reply.get_message_data();
        return reply;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

}  // namespace plovan_fuzz

#pragma once
// Decoding one called read that came back in a single block, the way the
// worker decodes a member of a reply. Header-only and free of the test
// framework, so that the benchmarks time exactly what the tests check.

#include "basecall_client/called_read_decoder.h"
#include "basecall_client/reply_allowance.h"
#include "ipc_tools/message.h"
#include "test_server/wire.h"

#include <zmq.hpp>

#include <cstdint>

namespace plovan_test {

// Receives the reply `bytes` (one called block of a read that sent
// `sent_samples` samples), decodes it and writes it into `read`. The
// decoder's error when the decoding fails; `read` is then untouched.
inline basecall_service::ConnectionErrorInfo decode_single_block_into(
        const test_server::Bytes& bytes, std::uint64_t sent_samples, interfaces::ReadHolder& read) {
    zmq::message_t raw(bytes.data(), bytes.size());
    ipc_tools::Message reply(raw);
    const auto* first = reply.get_message_data()->payload_as_ReadBlock();
    basecall_service::ReplyAllowance allowance;
    allowance.add_received(reply.size());
    allowance.add_read(first->read_tag(), sent_samples);
    basecall_service::CalledReadDecoder decoder(basecall_service::CalledReadOptions{}, sent_samples,
                                                allowance);
    if (!decoder.add_first_block(*first) || !decoder.finish()) {
        return decoder.get_error();
    }
    decoder.take_result()->apply_to(read);
    return basecall_service::ConnectionErrorInfo();
}

}  // namespace plovan_test

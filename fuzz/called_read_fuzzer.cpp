// Arbitrary server replies through the pull of called reads: the first reply
// answers GET_FIRST_CALLED_BLOCK, later ones answer GET_NEXT_CALLED_BLOCK.
//
// Input: one byte of request flags (bit 0: events disabled, bit 1: state
// data), then replies, each a 4-byte little-endian length and that many
// bytes. When the input runs out, the next request fails as a time-out would.
//
// Whatever the replies, the process must not crash or touch memory it does
// not own, and every read in flight must still be in flight or on the output.

#include "basecall_client/metadata_keys.h"
#include "basecall_client/read_buffer.h"
#include "basecall_client/read_processing_protocol.h"
#include "basecall_client/read_request_channel.h"
#include "ipc_tools/message.h"
#include "support/raw_reads.h"

#include <zmq.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using basecall_service::ConnectionError;
using basecall_service::ConnectionErrorInfo;

constexpr std::uint64_t reads_in_flight = 3;

class FuzzChannel : public basecall_service::ReadRequestChannel {
public:
    FuzzChannel(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool request(ipc_tools::Message& request, ipc_tools::Message& reply) override {
        ipc_tools::Message consumed = std::move(request);
        m_error = ConnectionErrorInfo();
        std::uint32_t length = 0;
        if (m_size < sizeof(length)) {
            m_error = ConnectionErrorInfo(ConnectionError::timed_out, "no more replies");
            return false;
        }
        std::memcpy(&length, m_data, sizeof(length));
        m_data += sizeof(length);
        m_size -= sizeof(length);
        length = static_cast<std::uint32_t>(std::min<std::size_t>(length, m_size));
        zmq::message_t raw(m_data, length);
        m_data += length;
        m_size -= length;
        try {
            reply = ipc_tools::Message(raw);
        } catch (const std::exception& error) {
            m_error = ConnectionErrorInfo(ConnectionError::bad_reply, error.what());
            return false;
        }
        return true;
    }

    bool ping_server_if_quiet(const std::string&) override { return true; }
    const ConnectionErrorInfo& get_error() const override { return m_error; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    ConnectionErrorInfo m_error;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    basecall_service::ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);
    buffer.set_connection_id("fuzz");
    for (std::uint64_t tag = 1; tag <= reads_in_flight; ++tag) {
        auto read = plovan_test::make_read(tag, 4000);
        buffer.queue_read(*read, 0);
        buffer.reads_submitted();
    }
    basecall_service::ReadProcessingProtocol protocol(std::chrono::nanoseconds(0));
    protocol.set_connection_id("fuzz");
    protocol.set_disable_events((data[0] & 1) != 0);
    protocol.set_pull_state_data((data[0] & 2) != 0);
    FuzzChannel channel(data + 1, size - 1);
    protocol.pull_from_server_for_testing(buffer, channel);

    basecall_service::ReadBuffer::ReadList out;
    buffer.get_reads_out(out);
    std::uint64_t parents_out = 0;
    for (const auto& read : out) {
        parents_out += read->get_sub_tag() == 0 ? 1 : 0;
    }
    if (parents_out + buffer.num_submitted_reads() != reads_in_flight) {
        std::abort();  // a read was lost or duplicated
    }
    return 0;
}

#pragma once

// The least a client can do in the read dialogue: a REQ socket that sends the
// engine's requests, in the engine's order, to a real server and drops the
// replies. The requests are written once with the generated schema code, as
// the engine writes them; each send copies the bytes into a fresh message,
// the one copy of every sample a client cannot avoid. Nothing of the client
// library takes part, so against the zero-work server its rate is the limit
// the transport and the server set for the engine.

#include "test_server/wire.h"

#include <zmq.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_support {

namespace schema = ipc_tools::schema;
using test_server::Bytes;
using test_server::RequestKind;

// What the engine is given in one round, and how the server answers.
struct Workload {
    std::uint64_t samples = 0;
    std::size_t reads_per_round = 0;
    bool as_list = false;  // one pass_reads call instead of pass_read per read
    std::uint32_t rows_per_called_block = 0;
};

constexpr std::uint64_t block_size = 256000;
constexpr std::uint32_t model_stride = 5;

// One request and the kind of answer the server gives it.
struct BareExchange {
    Bytes request;
    bool pull = false;  // answered with a called read or batch
};

// A ReadBlock as the engine writes it for a read made by make_read: raw
// samples, names, scaling and the read's whole duration in every block.
inline flatbuffers::Offset<schema::ReadBlock> write_raw_block(
        flatbuffers::FlatBufferBuilder& builder,
        std::uint32_t tag,
        const std::vector<std::int16_t>& raw,
        std::size_t first,
        std::size_t count,
        std::uint32_t index,
        std::uint32_t num_blocks) {
    const auto samples = builder.CreateVector(raw.data() + first, count);
    const std::string name = "read_" + std::to_string(tag);
    const auto strand_id = builder.CreateString(name);
    const auto read_id = builder.CreateString(name);
    return schema::CreateReadBlock(builder, index == 0 ? 0 : 1, tag, index, num_blocks,
                                   static_cast<std::uint32_t>(raw.size()), 4.0F, 0.5F, read_id,
                                   samples, 0, 0, 0, strand_id);
}

inline Bytes finish_request(flatbuffers::FlatBufferBuilder& builder,
                            const std::string& connection_id,
                            schema::Payload payload_type,
                            flatbuffers::Offset<void> payload) {
    const auto id = builder.CreateString(connection_id);
    const schema::ProtocolVersion version(16, 0, 0);
    schema::FinishMessageDataBuffer(
            builder, schema::CreateMessageData(builder, &version, id, payload_type, payload));
    return Bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

// The requests the engine makes for one round of `work` against a server
// that has every read called by the time it is asked: per entry (one read in
// raw blocks, or one batch) its pushes, then GET_FIRST_CALLED_BLOCK and, for
// reads called in several blocks, GET_NEXT_CALLED_BLOCK for the others.
// `samples_of` gives the samples of the read with a tag, so that the server's
// replies have the sizes the engine's reads get.
using SamplesOf = std::function<std::vector<std::int16_t>(std::uint32_t tag)>;
inline std::vector<BareExchange> engine_requests(const Workload& work,
                                                 const std::string& connection_id,
                                                 const SamplesOf& samples_of) {
    std::vector<BareExchange> round;
    const Bytes first_pull =
            test_server::build_request(RequestKind::GET_FIRST_CALLED_BLOCK, connection_id);
    if (work.as_list) {
        const std::size_t per_batch = static_cast<std::size_t>(block_size / work.samples);
        for (std::size_t first = 0; first < work.reads_per_round; first += per_batch) {
            flatbuffers::FlatBufferBuilder builder(2 * (work.samples + 100) * per_batch + 40);
            std::vector<flatbuffers::Offset<schema::ReadBlock>> reads;
            for (std::size_t index = 0; index < per_batch; ++index) {
                const auto tag = static_cast<std::uint32_t>(index + 1);
                const auto raw = samples_of(tag);
                reads.push_back(write_raw_block(builder, tag, raw, 0, raw.size(), 0, 1));
            }
            const auto batch = schema::CreateReadBatch(builder, 0, builder.CreateVector(reads));
            round.push_back({finish_request(builder, connection_id, schema::Payload_ReadBatch,
                                            batch.Union()),
                             false});
            round.push_back({first_pull, true});
        }
        return round;
    }
    const std::uint32_t raw_blocks =
            static_cast<std::uint32_t>((work.samples + block_size - 1) / block_size);
    const std::uint64_t rows = work.samples / model_stride;
    const std::uint64_t called_blocks = work.rows_per_called_block == 0
            ? 1
            : (rows + work.rows_per_called_block - 1) / work.rows_per_called_block;
    const std::uint32_t tag = 1;
    const auto raw = samples_of(tag);
    std::vector<BareExchange> read;
    for (std::uint32_t index = 0; index < raw_blocks; ++index) {
        const std::size_t first = index * block_size;
        const std::size_t count = std::min<std::size_t>(block_size, raw.size() - first);
        flatbuffers::FlatBufferBuilder builder(2 * count + 236);
        const auto block = write_raw_block(builder, tag, raw, first, count, index, raw_blocks);
        read.push_back(
                {finish_request(builder, connection_id, schema::Payload_ReadBlock, block.Union()),
                 false});
    }
    read.push_back({first_pull, true});
    for (std::uint64_t block = 1; block < called_blocks; ++block) {
        read.push_back(
                {test_server::build_request(RequestKind::GET_NEXT_CALLED_BLOCK, connection_id,
                                            static_cast<int>(tag), "read_" + std::to_string(tag)),
                 true});
    }
    for (std::size_t index = 0; index < work.reads_per_round; ++index) {
        round.insert(round.end(), read.begin(), read.end());
    }
    return round;
}

class BareReadClient {
public:
    // Connects to "host:port" and registers.
    explicit BareReadClient(const std::string& address)
            : m_socket(m_context, zmq::socket_type::req) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvtimeo, 20000);
        m_socket.connect("tcp://" + address);
        zmq::message_t reply = exchange(test_server::build_request(
                RequestKind::CONNECT, std::string(), 0, "bench:>client_name=bare"));
        const test_server::ReceivedBuffer buffer(reply.data(), reply.size());
        const auto* answer = buffer.root() == nullptr ? nullptr : buffer.root()->payload_as_Reply();
        const auto items = answer == nullptr || answer->text() == nullptr
                ? std::nullopt
                : test_server::parse_items(answer->text()->str());
        for (std::size_t index = 0; items && index < items->size(); ++index) {
            if ((*items)[index].first == "client_uid") {
                m_connection_id = (*items)[index].second;
            }
        }
        if (m_connection_id.empty()) {
            throw std::runtime_error("the server did not register the bare client");
        }
    }

    const std::string& connection_id() const { return m_connection_id; }

    zmq::message_t exchange(const Bytes& request) {
        zmq::message_t outgoing(request.data(), request.size());
        m_socket.send(outgoing, zmq::send_flags::none);
        zmq::message_t reply;
        if (!m_socket.recv(reply)) {
            throw std::runtime_error("no reply to the bare client");
        }
        return reply;
    }

    // Runs the exchanges; with `check`, also that every push was accepted
    // and every pull answered with a called read or batch.
    void run(const std::vector<BareExchange>& exchanges, bool check) {
        for (const auto& item : exchanges) {
            zmq::message_t reply = exchange(item.request);
            if (check && !answered_as_expected(reply, item.pull)) {
                throw std::runtime_error("unexpected reply to the bare client");
            }
        }
    }

private:
    static bool answered_as_expected(const zmq::message_t& reply, bool pull) {
        const test_server::ReceivedBuffer buffer(reply.data(), reply.size());
        const schema::MessageData* root = buffer.root();
        if (root == nullptr) {
            return false;
        }
        if (pull) {
            return root->payload_as_ReadBlock() != nullptr ||
                    root->payload_as_ReadBatch() != nullptr;
        }
        const auto* answer = root->payload_as_Reply();
        return answer != nullptr &&
                (answer->code() == static_cast<int>(test_server::ReplyCode::RAW_BLOCK_ACCEPTED) ||
                 answer->code() == static_cast<int>(test_server::ReplyCode::BATCH_ACCEPTED));
    }

    zmq::context_t m_context{1};
    zmq::socket_t m_socket;
    std::string m_connection_id;
};

}  // namespace bench_support

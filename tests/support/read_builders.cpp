/*
 * Test helpers that build called reads, convert messages to and from wire bytes, and stand in for
 * the server's request channel. The read builders fill a ReadHolder's metadata keys and datasets
 * the way the decoding leaves them. In ScriptedReadChannel, reply, reply_simple and fail_next
 * queue steps, and request consumes them first in, first out. request records each request that
 * leaves, then takes its answer from the responder, then the script, then a fallback chosen by
 * request type. Every answer is parsed as a received message, so malformed scripted bytes fail the
 * request the way a bad reply would.
 */
#include "support/read_builders.h"

#include "basecall_client/align_results_table.h"
#include "basecall_client/metadata_keys.h"
#include "ipc_tools/messages_generated.h"
#include "support/polling.h"

#include <zmq.hpp>

#include <stdexcept>
#include <thread>

namespace plovan_test {

namespace keys = basecall_service::metadata_keys;
namespace schema = ipc_tools::schema;
using basecall_service::ConnectionError;
using basecall_service::ConnectionErrorInfo;

// The result of poll_until is ignored. On time-out the caller gets whatever out holds and must
// check its size itself.
std::list<ReadPtr> collect_reads(basecall_service::BasecallClient& client,
                                 std::size_t count,
                                 std::chrono::seconds timeout) {
    std::list<ReadPtr> out;
    poll_until(
            [&] {
                client.get_completed_reads(out);
                return out.size() >= count;
            },
            timeout);
    return out;
}

ReadPtr make_called_read(const std::string& name,
                         const std::string& sequence,
                         const std::optional<std::string>& qstring) {
    auto read = std::make_unique<interfaces::ReadHolder>();
    auto& metadata = read->get_metadata();
    keys::set_read_id(metadata, std::string(name));
    keys::set_strand_id(metadata, name);
    keys::set_model_stride(metadata, 5);
    auto& datasets = read->get_datasets();
    datasets.emplace(dataset::sequence,
                     quarn::data_wrappers::DataView(std::string(sequence), true));
    // Without a qstring, the one written has the sequence's length, so the two datasets always
    // line up base for base.
    datasets.emplace(
            dataset::qstring,
            quarn::data_wrappers::DataView(
                    qstring ? std::string(*qstring) : std::string(sequence.size(), '5'), true));
    return read;
}

void add_base_mods(interfaces::ReadHolder& read,
                   const std::string& alphabet,
                   const std::string& long_names,
                   const std::string& context,
                   std::vector<std::uint8_t> probabilities) {
    auto& metadata = read.get_metadata();
    keys::set_base_mod_alphabet(metadata, alphabet);
    keys::set_base_mod_long_names(metadata, long_names);
    if (!context.empty()) {
        keys::set_base_mod_context(metadata, context);
    }
    read.get_datasets().emplace(dataset::base_mod_probs,
                                quarn::data_wrappers::DataView(std::move(probabilities), true));
}

void add_moves(interfaces::ReadHolder& read, std::vector<std::uint8_t> moves) {
    read.get_datasets().emplace(dataset::movement,
                                quarn::data_wrappers::DataView(std::move(moves), true));
}

void add_alignments(interfaces::ReadHolder& read,
                    const std::vector<std::int32_t>& bed_hits,
                    const std::string& sam_text,
                    const std::string& bed_text) {
    // Only GenomeStart and BedHits are written; every other field keeps whatever
    // make_align_results_table gave it.
    auto table = basecall_service::make_align_results_table(bed_hits.size());
    auto starts = table.field_view<std::int32_t>("GenomeStart");
    auto hits = table.field_view<std::int32_t>("BedHits");
    for (std::size_t row = 0; row < bed_hits.size(); ++row) {
        starts[row] = 100;
        hits[row] = bed_hits[row];
    }
    auto& metadata = read.get_metadata();
    if (!sam_text.empty()) {
        keys::set_alignment_sam_record(metadata, sam_text);
    }
    if (!bed_text.empty()) {
        keys::set_alignment_bed_lines(metadata, bed_text);
    }
    read.get_datasets().emplace(dataset::align_results,
                                quarn::data_wrappers::DataView(std::move(table), true));
}

Bytes message_bytes(ipc_tools::Message& message) {
    // release_to empties the message into raw, and the copy into Bytes is what survives raw's
    // destruction at return.
    zmq::message_t raw;
    message.release_to(raw);
    return Bytes(static_cast<const char*>(raw.data()), raw.size());
}

Bytes simple_message_bytes(ipc_tools::MessageType type, int value, const std::string& text) {
    ipc_tools::Message message(type, std::string(), value, text);
    return message_bytes(message);
}

ipc_tools::Message received_message(const Bytes& bytes) {
    // The bytes are copied into raw. Message construction can throw, which request turns into a
    // bad_reply error.
    zmq::message_t raw(bytes.data(), bytes.size());
    return ipc_tools::Message(raw);
}

void ScriptedReadChannel::reply(Bytes bytes) {
    m_script.push_back(Step{std::move(bytes), ConnectionErrorInfo()});
}

void ScriptedReadChannel::reply_simple(ipc_tools::MessageType type, int value) {
    reply(simple_message_bytes(type, value));
}

void ScriptedReadChannel::fail_next(ConnectionError code, const std::string& message, bool sent) {
    m_script.push_back(Step{std::nullopt, ConnectionErrorInfo(code, message), sent});
}

std::vector<ipc_tools::MessageType> ScriptedReadChannel::request_types() const {
    std::vector<ipc_tools::MessageType> types;
    for (const auto& request : m_requests) {
        types.push_back(request.type);
    }
    return types;
}

// Ping always succeeds and clears any error left by an earlier request.
bool ScriptedReadChannel::ping_server_if_quiet(const std::string&) {
    m_error = ConnectionErrorInfo();
    return true;
}

bool ScriptedReadChannel::request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    m_error = ConnectionErrorInfo();
    // A request counts as sent when the script is empty, when the next step holds bytes, or when
    // that step is a failure marked as sent. After fail_next(code, text, false), the value is
    // false: the step is dropped, its error is set, and nothing is recorded or shown to the
    // responder.
    m_last_request_sent = m_script.empty() || m_script.front().bytes || m_script.front().sent;
    if (!m_last_request_sent) {
        // The request is moved out on both paths, so the caller's message ends up consumed whether
        // or not it was sent.
        ipc_tools::Message consumed = std::move(request);
        m_error = m_script.front().failure;
        m_script.pop_front();
        return false;
    }
    SeenRequest seen;
    seen.type = request.get_type();
    const schema::MessageData* data = request.get_message_data();
    // A null connection_id or text pointer is recorded as an empty string.
    seen.connection_id =
            data->connection_id() == nullptr ? std::string() : data->connection_id()->str();
    // For a ReadBatch only the first read's tag is kept; an empty or null batch, or a payload of
    // any other kind, leaves the defaults.
    if (const auto* simple = data->payload_as_Request()) {
        seen.value = simple->value();
        seen.text = simple->text() == nullptr ? std::string() : simple->text()->str();
    } else if (const auto* block = data->payload_as_ReadBlock()) {
        seen.read_tag = block->read_tag();
        seen.block_index = block->block_index();
    } else if (const auto* batch = data->payload_as_ReadBatch()) {
        if (batch->reads() != nullptr && batch->reads()->size() > 0) {
            seen.read_tag = batch->reads()->Get(0)->read_tag();
        }
    }
    ipc_tools::Message consumed = std::move(request);
    m_requests.push_back(seen);

    std::optional<Bytes> answer;
    // The responder goes ahead of the script and consumes no step; only when it returns nullopt is
    // the next step used.
    if (m_responder) {
        answer = m_responder(seen);
    }
    if (!answer && !m_script.empty()) {
        Step step = std::move(m_script.front());
        m_script.pop_front();
        // A failure step reached here leaves the request recorded but answered with that step's
        // error.
        if (!step.bytes) {
            m_error = step.failure;
            return false;
        }
        answer = std::move(step.bytes);
    }
    if (!answer) {
        switch (seen.type) {
            case ipc_tools::GET_FIRST_CALLED_BLOCK:
                answer = simple_message_bytes(ipc_tools::NONE_PENDING);
                break;
            case ipc_tools::PASS_READ_BATCH:
                answer = simple_message_bytes(ipc_tools::BATCH_ACCEPTED);
                break;
            case ipc_tools::PASS_FIRST_RAW_BLOCK:
            case ipc_tools::PASS_NEXT_RAW_BLOCK:
                answer = simple_message_bytes(ipc_tools::RAW_BLOCK_ACCEPTED);
                break;
            default: answer = simple_message_bytes(ipc_tools::SUCCESS); break;
        }
    }
    // A reply that fails to parse still counts as a seen request, and its script step is already
    // consumed.
    try {
        reply = received_message(*answer);
    } catch (const std::exception& error) {
        // What the broker reports for a reply that does not verify.
        m_error = ConnectionErrorInfo(ConnectionError::bad_reply, error.what());
        return false;
    }
    return true;
}

}  // namespace plovan_test

#include "support/read_builders.h"

#include "ipc_tools/messages_generated.h"

#include <zmq.hpp>

#include <stdexcept>

namespace plovan_test {

namespace schema = ipc_tools::schema;
using basecall_service::ConnectionError;
using basecall_service::ConnectionErrorInfo;

Bytes message_bytes(ipc_tools::Message& message) {
    zmq::message_t raw;
    message.release_to(raw);
    return Bytes(static_cast<const char*>(raw.data()), raw.size());
}

Bytes simple_message_bytes(ipc_tools::MessageType type, int value, const std::string& text) {
    ipc_tools::Message message(type, std::string(), value, text);
    return message_bytes(message);
}

ipc_tools::Message received_message(const Bytes& bytes) {
    zmq::message_t raw(bytes.data(), bytes.size());
    return ipc_tools::Message(raw);
}

void ScriptedReadChannel::reply(Bytes bytes) {
    m_script.push_back(Step{std::move(bytes), ConnectionErrorInfo()});
}

void ScriptedReadChannel::reply_simple(ipc_tools::MessageType type, int value) {
    reply(simple_message_bytes(type, value));
}

void ScriptedReadChannel::fail_next(ConnectionError code, const std::string& message) {
    m_script.push_back(Step{std::nullopt, ConnectionErrorInfo(code, message)});
}

std::vector<ipc_tools::MessageType> ScriptedReadChannel::request_types() const {
    std::vector<ipc_tools::MessageType> types;
    for (const auto& request : m_requests) {
        types.push_back(request.type);
    }
    return types;
}

bool ScriptedReadChannel::ping_server_if_quiet(const std::string&) {
    m_error = ConnectionErrorInfo();
    return true;
}

bool ScriptedReadChannel::request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    m_error = ConnectionErrorInfo();
    SeenRequest seen;
    seen.type = request.get_type();
    const schema::MessageData* data = request.get_message_data();
    seen.connection_id =
            data->connection_id() == nullptr ? std::string() : data->connection_id()->str();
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
    if (m_responder) {
        answer = m_responder(seen);
    }
    if (!answer && !m_script.empty()) {
        Step step = std::move(m_script.front());
        m_script.pop_front();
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

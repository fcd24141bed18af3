#include "basecall_client/server_reply_reading.h"

#include <cstring>

namespace basecall_service::server_reply {

std::string wire_string(const flatbuffers::String* text) {
    if (text == nullptr) {
        return {};
    }
    const char* data = text->c_str();
    return std::string(data, ::strnlen(data, text->size()));
}

std::string whole_string(const flatbuffers::String* text) {
    return text == nullptr ? std::string() : text->str();
}

std::string message_text(ipc_tools::Message& message) {
    const auto* data = message.get_message_data();
    if (const auto* reply = data->payload_as_Reply()) {
        return wire_string(reply->text());
    }
    if (const auto* request = data->payload_as_Request()) {
        return wire_string(request->text());
    }
    return {};
}

const ipc_tools::schema::ServerConfigs* server_configs(ipc_tools::Message& message) {
    return message.get_message_data()->payload_as_ServerConfigs();
}

}  // namespace basecall_service::server_reply

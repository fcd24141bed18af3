#include "basecall_client/connection_protocol.h"

#include "basecall_client/server_reply_reading.h"
#include "common/logger/logging.h"

#include <chrono>
#include <cstdint>

namespace basecall_service {

namespace {

using ipc_tools::MessageType;

constexpr std::chrono::milliseconds loading_poll_interval{500};

ConnectionError load_refusal_code(MessageType request_type, MessageType reply_type) {
    switch (request_type) {
        case ipc_tools::LOAD_CONFIG: return ConnectionError::basecall_config_unavailable;
        case ipc_tools::LOAD_INDEX:
            return reply_type == ipc_tools::INVALID_ALIGNER_OPTIONS
                    ? ConnectionError::invalid_aligner_options
                    : ConnectionError::align_index_unavailable;
        case ipc_tools::LOAD_BED: return ConnectionError::bed_file_unavailable;
        default: return ConnectionError::failed;
    }
}

std::string quoted_refusal(const std::string& text, const std::string& value) {
    return text + "\"" + value + "\").";
}

}  // namespace

ConnectionProtocol::ConnectionProtocol(ClientConnectionState& state, std::int64_t max_reply_bytes)
        : m_state(&state),
          m_adapter(std::make_unique<RequestBrokerAdapter>()) {
    auto scope = trace_scope("ConnectionProtocol");
    m_adapter->set_max_reply_bytes(max_reply_bytes);
}

ConnectionProtocol::~ConnectionProtocol() = default;

void ConnectionProtocol::set_connection_params(const std::string& server_address,
                                               unsigned query_timeout_ms) {
    auto scope = trace_scope("set_connection_params");
    m_server_address = server_address;
    m_query_timeout = query_timeout_ms;
    scope.trace("port: " + m_server_address);
    scope.trace("timeout: " + std::to_string(m_query_timeout));
}

RequestBrokerAdapter* ConnectionProtocol::establish_server_connection(
        const ipc_tools::ConnectionInfo& connection_info, unsigned file_load_timeout_s) {
    auto scope = trace_scope("establish_server_connection");
    m_connection_info = connection_info;
    m_file_load_timeout = file_load_timeout_s;
    m_error = ConnectionErrorInfo{};

    PLOVAN_LOG_INFO << "Connecting to server as '" << m_connection_info.client_name << "'";

    {
        auto step = trace_scope("prepare_connection");
        m_state->set_status(ClientStatus::preparing_connection);
        // Every caller text is judged before the first request: a text that
        // would add items must not reach the server in any of them.
        m_connection_info.check_texts();
        if (!m_adapter->prepare_connection(m_server_address, m_query_timeout)) {
            m_error = m_adapter->get_error();
            return nullptr;
        }
    }
    if (stop_requested()) {
        return nullptr;
    }
    {
        auto step = trace_scope("load_config");
        m_state->set_status(ClientStatus::loading_config);
        const std::string& config_name = m_connection_info.config_name;
        if (!load_file_on_server(ipc_tools::LOAD_CONFIG, config_name, m_file_load_timeout) ||
            !retrieve_config_details(config_name)) {
            return nullptr;
        }
    }
    if (stop_requested() || !load_alignment_index() || stop_requested()) {
        return nullptr;
    }
    {
        auto step = trace_scope("load_bed_file");
        m_state->set_status(ClientStatus::loading_bed_file);
        const std::string& bed_file = m_connection_info.bed_file;
        if (!bed_file.empty() &&
            !load_file_on_server(ipc_tools::LOAD_BED, bed_file, m_file_load_timeout)) {
            return nullptr;
        }
    }
    if (stop_requested() || !connect()) {
        return nullptr;
    }

    m_state->set_status(ClientStatus::connected);
    PLOVAN_LOG_INFO << "Connected to server as '" << m_connection_info.client_name
                    << "'. Connection id: " << get_connected_info().client_uid;
    return m_adapter.get();
}

ConfigDetails ConnectionProtocol::get_config_details() {
    common::MutexLock lock(m_results_mutex);
    return m_config_details;
}

ipc_tools::ConnectedInfo ConnectionProtocol::get_connected_info() {
    common::MutexLock lock(m_results_mutex);
    return m_connected_info;
}

std::string ConnectionProtocol::get_alignment_sam_header() {
    common::MutexLock lock(m_results_mutex);
    return m_alignment_sam_header;
}

bool ConnectionProtocol::load_alignment_index() {
    auto scope = trace_scope("load_alignment_index");
    m_state->set_status(ClientStatus::loading_alignment_index);
    const std::string& align_ref = m_connection_info.align_ref;
    if (align_ref.empty()) {
        return true;
    }
    std::string load_text = align_ref;
    if (!m_connection_info.minimap_opt_string.empty()) {
        load_text += ":>minimap_opt_string=" + m_connection_info.minimap_opt_string;
    }
    if (trace_context()->is_enabled()) {
        // Built from a copy: the CONNECT text resolves paths, which must not
        // change or fail the dialogue just because tracing is on.
        ipc_tools::ConnectionInfo info = m_connection_info;
        try {
            scope.trace("config string: " + info.to_config_string());
        } catch (const std::exception& e) {
            scope.trace(std::string("config string: ") + e.what());
        }
    }
    return load_file_on_server(ipc_tools::LOAD_INDEX, load_text, m_file_load_timeout) &&
            retrieve_alignment_file_header(align_ref);
}

bool ConnectionProtocol::load_file_on_server(MessageType type,
                                             const std::string& file_text,
                                             unsigned timeout_s) {
    auto scope = trace_scope("load_file_on_server");
    scope.trace(file_text);
    const auto start = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::milliseconds(std::uint64_t{timeout_s} * 1000);

    if (try_load_on_server(type, file_text)) {
        return true;
    }
    // A LOADING reply leaves m_error clear. It is always asked about at least
    // once more, so a time-out of 0 still gives the server one pause.
    while (m_error.code == ConnectionError::no_error) {
        if (!m_adapter->pause(loading_poll_interval)) {
            scope.trace("stopped");
            return false;
        }
        if (try_load_on_server(type, file_text)) {
            return true;
        }
        if (m_error.code == ConnectionError::no_error &&
            std::chrono::steady_clock::now() - start > timeout) {
            scope.trace("timeout");
            set_error(ConnectionError::file_load_timeout,
                      "Server did not process load request '" + ipc_tools::to_string(type) +
                              "' for file " + file_text + "within the " +
                              std::to_string(timeout_s) +
                              "s timeout. Try increasing server_file_load_timeout");
        }
    }
    return false;
}

bool ConnectionProtocol::try_load_on_server(MessageType type, const std::string& file_text) {
    auto scope = trace_scope("try_load_on_server");
    ipc_tools::Message reply;
    if (!send(ipc_tools::Message(type, "", 0, file_text), reply)) {
        return false;
    }
    const MessageType reply_type = reply.get_type();
    scope.trace(ipc_tools::to_string(reply_type));
    switch (reply_type) {
        case ipc_tools::SUCCESS: return true;
        case ipc_tools::LOADING: return false;
        case ipc_tools::REQUEST_FAILED:
        case ipc_tools::INVALID_ALIGNER_OPTIONS:
            set_error(load_refusal_code(type, reply_type), server_reply::message_text(reply));
            break;
        default:
            set_error(ConnectionError::invalid_response,
                      "Error. Load request '" + ipc_tools::to_string(type) +
                              "' received an invalid reply type: " +
                              ipc_tools::to_string(reply_type));
            break;
    }
    scope.trace(to_string(m_error));
    return false;
}

bool ConnectionProtocol::retrieve_config_details(const std::string& config_name) {
    auto scope = trace_scope("retrieve_config_details");
    scope.trace(config_name);
    ipc_tools::Message reply;
    if (!send(ipc_tools::Message(ipc_tools::GET_CONFIGS, "", 0, ""), reply)) {
        return false;
    }
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        set_error(ConnectionError::invalid_response,
                  "Could not get details from server (invalid reply type). " +
                          ipc_tools::to_string(reply.get_type()));
        return false;
    }
    const auto* configs = server_reply::server_configs(reply);
    if (configs != nullptr && configs->configs() != nullptr) {
        for (const auto* config : *configs->configs()) {
            if (config == nullptr ||
                server_reply::wire_string(config->config_name()) != config_name) {
                continue;
            }
            ConfigDetails details;
            details.qscore_offset = config->qscore_offset();
            details.qscore_scale = config->qscore_scale();
            details.temp_weight = config->temp_weight();
            details.temp_bias = config->temp_bias();
            details.model_stride = config->model_stride();
            details.label_length = config->label_length();
            details.config_name = config_name;
            details.model_type = server_reply::wire_string(config->model_type());
            details.model_version_id = server_reply::wire_string(config->model_version_id());
            details.int8_mode = config->int8_mode();
            details.duplex = config->duplex();
            common::MutexLock lock(m_results_mutex);
            m_config_details = std::move(details);
            return true;
        }
    }
    set_error(ConnectionError::basecall_config_unavailable,
              "could not retrieve details for config from server: " + config_name);
    return false;
}

bool ConnectionProtocol::retrieve_alignment_file_header(const std::string& align_ref) {
    auto scope = trace_scope("retrieve_alignment_file_header");
    ipc_tools::Message reply;
    if (!send(ipc_tools::Message(ipc_tools::GET_INDICES, "", 0, ""), reply)) {
        return false;
    }
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        set_error(ConnectionError::invalid_response,
                  "Could not get alignment indices from server (invalid reply type). " +
                          ipc_tools::to_string(reply.get_type()));
        return false;
    }
    const auto* configs = server_reply::server_configs(reply);
    if (configs != nullptr && configs->indices() != nullptr) {
        for (const auto* index : *configs->indices()) {
            if (index == nullptr || server_reply::wire_string(index->file_name()) != align_ref) {
                continue;
            }
            std::string header = server_reply::wire_string(index->sam_header());
            common::MutexLock lock(m_results_mutex);
            m_alignment_sam_header = std::move(header);
            return true;
        }
    }
    set_error(ConnectionError::align_index_unavailable,
              "Could not retrieve alignment file header for: " + align_ref);
    return false;
}

bool ConnectionProtocol::connect() {
    auto scope = trace_scope("connect");
    m_state->set_status(ClientStatus::connecting);
    const std::string config_string = m_connection_info.to_config_string();
    scope.trace("config string: " + config_string);

    ipc_tools::Message reply;
    if (!send(ipc_tools::Message(ipc_tools::CONNECT, "", m_connection_info.wire_priority(),
                                 config_string),
              reply)) {
        return false;
    }

    const ipc_tools::ConnectionInfo& info = m_connection_info;
    switch (reply.get_type()) {
        case ipc_tools::CONNECTED: {
            const std::string text = server_reply::message_text(reply);
            scope.trace(text);
            const auto connected = ipc_tools::ConnectedInfo::parse(text);
            if (!connected) {
                set_error(ConnectionError::bad_reply, "Could not parse CONNECTED message data");
                return false;
            }
            // Every later request carries the id; without one the server could
            // never recognise this client again.
            if (connected->client_uid.empty()) {
                set_error(ConnectionError::bad_reply, "CONNECTED message gave an empty client id");
                return false;
            }
            {
                common::MutexLock lock(m_results_mutex);
                m_connected_info = *connected;
            }
            scope.trace("Connected. id: " + connected->client_uid);
            scope.trace("server version: " + connected->server_version);
            scope.trace("server minimap version: " + connected->minimap_version);
            return true;
        }
        case ipc_tools::INVALID_CONFIG:
            set_error(ConnectionError::basecall_config_unavailable,
                      quoted_refusal("Could not register on server (connection refused, the "
                                     "requested basecall config is not currently loaded ",
                                     info.config_name));
            return false;
        case ipc_tools::INVALID_BARCODE_KIT:
            set_error(ConnectionError::barcode_kit_unavailable,
                      quoted_refusal("Could not register on server (connection refused due to "
                                     "unsupported barcoding kit ",
                                     info.barcode_kits));
            return false;
        case ipc_tools::INVALID_INDEX:
            set_error(ConnectionError::align_index_unavailable,
                      quoted_refusal("Could not register on server (connection refused due to "
                                     "unsupported alignment index|options combination ",
                                     info.align_ref + "|" + info.minimap_opt_string));
            return false;
        case ipc_tools::INVALID_BED:
            set_error(ConnectionError::bed_file_unavailable,
                      quoted_refusal("Could not register on server (connection refused, the "
                                     "requested bed file is not currently loaded ",
                                     info.bed_file));
            return false;
        case ipc_tools::INDEX_NO_SEQ:
            set_error(ConnectionError::align_index_no_seq,
                      quoted_refusal("Could not register on server (connection refused due to "
                                     "full alignment not being supported by alignment index ",
                                     info.align_ref));
            return false;
        default:
            set_error(ConnectionError::invalid_response,
                      "Could not register on server (invalid response).");
            return false;
    }
}

void ConnectionProtocol::disconnect_from_server() const {
    auto scope = trace_scope("disconnect_from_server");
    const std::string client_uid = [this]() {
        common::MutexLock lock(m_results_mutex);
        return m_connected_info.client_uid;
    }();
    scope.trace("sending DISCONNECT with ID: " + client_uid);

    ipc_tools::Message request(ipc_tools::DISCONNECT, client_uid, 0, "");
    ipc_tools::Message reply;
    if (!m_adapter->final_request(request, reply)) {
        const std::string error_text = to_string(m_adapter->get_error());
        scope.trace(error_text);
        PLOVAN_LOG_WARNING << "Error disconnecting from server: " << error_text;
        return;
    }
    const MessageType reply_type = reply.get_type();
    scope.trace("reply type: " + ipc_tools::to_string(reply_type));
    if (reply_type == ipc_tools::CLIENT_NOT_RECOGNISED) {
        PLOVAN_LOG_INFO << "Could not disconnect from basecall server (client not recognised).";
    }
    if (reply_type != ipc_tools::DISCONNECTED) {
        PLOVAN_LOG_INFO << "Could not disconnect from basecall server, invalid reply: "
                        << ipc_tools::to_string(reply_type);
    }
}

bool ConnectionProtocol::send(ipc_tools::Message request, ipc_tools::Message& reply) {
    if (m_adapter->request(request, reply)) {
        return true;
    }
    m_error = m_adapter->get_error();
    return false;
}

void ConnectionProtocol::set_error(ConnectionError code, std::string message) {
    m_error = ConnectionErrorInfo(code, std::move(message));
}

bool ConnectionProtocol::stop_requested() const {
    return m_adapter->interrupted();
}

void ConnectionProtocol::stop() {
    auto scope = trace_scope("stop");
    m_adapter->interrupt();
}

}  // namespace basecall_service

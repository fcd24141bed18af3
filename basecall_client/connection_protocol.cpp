/*
 * Runs the client's registration dialogue with the server in a fixed order: prepare the
 * connection, load the config, load the alignment index and the bed file when they are named, then
 * connect. establish_server_connection drives these steps and moves the shared
 * ClientConnectionState through the matching statuses. It stops at the first failing step, or when
 * stop() has interrupted the adapter, and leaves the reason in m_error instead of setting it on
 * the state. Requests go through send(), which copies the adapter's error on a transport failure.
 * Results are stored under m_results_mutex so that getters on other threads see whole values.
 */
#include "basecall_client/connection_protocol.h"

#include "basecall_client/registration_replies.h"
#include "basecall_client/server_reply_reading.h"
#include "common/logger/logging.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace basecall_service {

namespace {

using ipc_tools::MessageType;

// The pause between load requests while the server still answers that it is loading; at this
// interval a 60 s time-out allows about 120 further requests.
constexpr std::chrono::milliseconds loading_poll_interval{500};

}  // namespace

// Only a pointer to the state is kept, so the state must outlive this object; the reply limit is
// set before any request can be made.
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
    // Cleared at the start because the load polling loop treats a set m_error as the end of
    // waiting, and an error left from an earlier attempt must not be reported for this one.
    m_error = ConnectionErrorInfo{};

    PLOVAN_LOG_INFO << "Connecting to server as '" << m_connection_info.client_name << "'";

    {
        auto step = trace_scope("prepare_connection");
        // From connected this change is allowed, so a reconnect restarts here; from error it is
        // not, and the transition contract fails.
        m_state->set_status(ClientStatus::preparing_connection);
        // Every caller text is judged before the first request: a text that
        // would add items must not reach the server in any of them.
        m_connection_info.check_texts();
        if (!m_adapter->prepare_connection(m_server_address, m_query_timeout)) {
            m_error = m_adapter->get_error();
            return nullptr;
        }
    }
    // Checked between steps, so stop() ends the dialogue at the next step boundary; nullptr is
    // then returned with the status left at the last step reached and m_error possibly clear.
    if (stop_requested()) {
        return nullptr;
    }
    {
        auto step = trace_scope("load_config");
        m_state->set_status(ClientStatus::loading_config);
        const std::string& config_name = m_connection_info.config_name;
        // Short-circuit: the config details are only asked for once the server reports the config
        // loaded.
        if (!load_file_on_server(ipc_tools::LOAD_CONFIG, config_name, m_file_load_timeout) ||
            !retrieve_config_details(config_name)) {
            return nullptr;
        }
    }
    // load_alignment_index sets its own status and returns true at once when no index is named, so
    // the status still passes through loading_alignment_index.
    if (stop_requested() || !load_alignment_index() || stop_requested()) {
        return nullptr;
    }
    {
        auto step = trace_scope("load_bed_file");
        // The status moves here even when no bed file is named, because the table allows
        // connecting only from loading_bed_file.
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

    // Allowed only from connecting, which connect() has just set.
    m_state->set_status(ClientStatus::connected);
    PLOVAN_LOG_INFO << "Connected to server as '" << m_connection_info.client_name
                    << "'. Connection id: " << get_connected_info().client_uid;
    // The adapter stays owned by this object; the returned pointer is valid only while it lives.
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
    // For example, align_ref "ref.mmi" with options "-k 15" sends "ref.mmi:>minimap_opt_string=-k
    // 15", while the SAM header is then looked up by align_ref alone.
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
    // Widened to 64 bits before multiplying, so a large seconds value cannot overflow the product;
    // 30 s becomes 30000 ms.
    const auto timeout = std::chrono::milliseconds(std::uint64_t{timeout_s} * 1000);

    if (try_load_on_server(type, file_text)) {
        return true;
    }
    // A LOADING reply leaves m_error clear. It is always asked about at least
    // once more, so a time-out of 0 still gives the server one pause.
    while (m_error.code == ConnectionError::no_error) {
        // A false pause ends the wait with m_error still clear, so the caller sees the failure
        // without an error record.
        if (!m_adapter->pause(loading_poll_interval)) {
            scope.trace("stopped");
            return false;
        }
        if (try_load_on_server(type, file_text)) {
            return true;
        }
        // The time-out is only checked after another still-loading reply. With timeout_s 0 and a
        // busy server, one more request goes out after 500 ms, then file_load_timeout is set,
        // which ends the loop.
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
    // The id field is left empty here, unlike DISCONNECT, which sends the id taken from the
    // CONNECT reply.
    if (!send(ipc_tools::Message(type, "", 0, file_text), reply)) {
        return false;
    }
    scope.trace(ipc_tools::to_string(reply.get_type()));
    // read_load_reply sorts the reply into loaded, still loading or refused; only the refused case
    // falls through to trace the reason held in m_error.
    switch (registration_replies::read_load_reply(type, reply, m_error)) {
        case registration_replies::LoadState::loaded: return true;
        case registration_replies::LoadState::loading: return false;
        case registration_replies::LoadState::refused: break;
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
    std::optional<ConfigDetails> details =
            registration_replies::read_config_details(reply, config_name, m_error);
    // A missing value fails the step, with m_error as read_config_details left it.
    if (!details) {
        return false;
    }
    // The lock is taken only for the store, so getters on other threads are not held up while the
    // request runs.
    common::MutexLock lock(m_results_mutex);
    m_config_details = std::move(*details);
    return true;
}

bool ConnectionProtocol::retrieve_alignment_file_header(const std::string& align_ref) {
    auto scope = trace_scope("retrieve_alignment_file_header");
    ipc_tools::Message reply;
    if (!send(ipc_tools::Message(ipc_tools::GET_INDICES, "", 0, ""), reply)) {
        return false;
    }
    std::optional<std::string> header =
            registration_replies::read_alignment_sam_header(reply, align_ref, m_error);
    if (!header) {
        return false;
    }
    // As for the config details, the lock covers only the store of the header.
    common::MutexLock lock(m_results_mutex);
    m_alignment_sam_header = std::move(*header);
    return true;
}

bool ConnectionProtocol::connect() {
    auto scope = trace_scope("connect");
    m_state->set_status(ClientStatus::connecting);
    // to_config_string can throw, as load_alignment_index guards against; here the exception is
    // not caught and leaves establish_server_connection with the status at connecting.
    const std::string config_string = m_connection_info.to_config_string();
    scope.trace("config string: " + config_string);

    ipc_tools::Message reply;
    // CONNECT is the only request in this dialogue that carries the caller's priority and the full
    // config string.
    if (!send(ipc_tools::Message(ipc_tools::CONNECT, "", m_connection_info.wire_priority(),
                                 config_string),
              reply)) {
        return false;
    }
    // The server's text is traced only for a CONNECTED reply; read_connect_reply judges every
    // reply type.
    if (reply.get_type() == ipc_tools::CONNECTED) {
        scope.trace(server_reply::message_text(reply));
    }
    std::optional<ipc_tools::ConnectedInfo> connected =
            registration_replies::read_connect_reply(reply, m_connection_info, m_error);
    if (!connected) {
        return false;
    }
    scope.trace("Connected. id: " + connected->client_uid);
    scope.trace("server version: " + connected->server_version);
    scope.trace("server minimap version: " + connected->minimap_version);
    common::MutexLock lock(m_results_mutex);
    m_connected_info = std::move(*connected);
    return true;
}

void ConnectionProtocol::disconnect_from_server() const {
    auto scope = trace_scope("disconnect_from_server");
    // The id is copied under the lock, and the lock is released before the request, so a slow
    // reply does not block the getters.
    const std::string client_uid = [this]() {
        common::MutexLock lock(m_results_mutex);
        return m_connected_info.client_uid;
    }();
    scope.trace("sending DISCONNECT with ID: " + client_uid);

    ipc_tools::Message request(ipc_tools::DISCONNECT, client_uid, 0, "");
    ipc_tools::Message reply;
    // A failure is only traced and logged, since this method returns nothing and the caller cannot
    // act on it.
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
    // Only a transport failure copies the adapter's error; a reply of any type returns true and is
    // judged by the caller.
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
    // Reads the adapter's interrupt flag, which stop() sets.
    return m_adapter->interrupted();
}

void ConnectionProtocol::stop() {
    auto scope = trace_scope("stop");
    // Only interrupts the adapter; establish_server_connection notices at its next
    // stop_requested() check.
    m_adapter->interrupt();
}

}  // namespace basecall_service

#pragma once

// The registration dialogue of one client engine with the basecall server:
// load the configuration, alignment index and BED file, fetch what the server
// reports about them, register with CONNECT and, at the end, DISCONNECT.

#include "basecall_client/client_connection_state.h"
#include "basecall_client/registration_replies.h"
#include "basecall_client/request_broker_adapter.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "common/utils/mutex.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/message_type.h"

#include <cstdint>
#include <memory>
#include <string>

namespace basecall_service {

class AbstractConnectionProtocol {
public:
    virtual ~AbstractConnectionProtocol() = default;
    virtual void set_connection_params(const std::string& server_address,
                                       unsigned query_timeout_ms) = 0;
    // Runs one whole registration attempt on a fresh socket. Returns the
    // adapter, ready for the read dialogue, or null with get_error() set.
    // Throws std::invalid_argument, before any request, for a caller text
    // that would add items (ipc_tools::ConnectionInfo::check_texts).
    virtual RequestBrokerAdapter* establish_server_connection(
            const ipc_tools::ConnectionInfo& connection_info, unsigned file_load_timeout_s) = 0;
    virtual ConfigDetails get_config_details() = 0;
    virtual ipc_tools::ConnectedInfo get_connected_info() = 0;
    virtual std::string get_alignment_sam_header() = 0;
    virtual const ConnectionErrorInfo& get_error() = 0;
    virtual void disconnect_from_server() const = 0;
    // Any thread: abandons the request or pause in progress and every later
    // one except the final requests on its adapter: a NO_MORE_DATA the read
    // dialogue still owes, and the DISCONNECT of disconnect_from_server.
    virtual void stop() = 0;
};

// Used by the engine's worker thread alone, apart from the three result
// getters, which any thread may call.
class ConnectionProtocol : public AbstractConnectionProtocol,
                           public common::diagnostics::tracing::TraceDomain<ConnectionProtocol> {
public:
    // `state` is the engine's and must outlive the protocol. Replies larger
    // than `max_reply_bytes` are never taken (their requests time out).
    explicit ConnectionProtocol(ClientConnectionState& state,
                                std::int64_t max_reply_bytes = ipc_tools::default_max_reply_bytes);
    ~ConnectionProtocol() override;

    ConnectionProtocol(const ConnectionProtocol&) = delete;
    ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;

    void set_connection_params(const std::string& server_address,
                               unsigned query_timeout_ms) override;
    RequestBrokerAdapter* establish_server_connection(
            const ipc_tools::ConnectionInfo& connection_info,
            unsigned file_load_timeout_s) override;
    ConfigDetails get_config_details() override;
    ipc_tools::ConnectedInfo get_connected_info() override;
    std::string get_alignment_sam_header() override;
    const ConnectionErrorInfo& get_error() override { return m_error; }
    // Tells the server this client leaves; failures are only logged. Sent
    // also after stop(), waiting then at most a fraction of a second.
    void disconnect_from_server() const override;
    // The registration attempt in progress ends at once, with no error
    // recorded, so a stopping engine never waits out a reply or a load.
    void stop() override;

private:
    bool load_alignment_index();
    bool load_file_on_server(ipc_tools::MessageType type,
                             const std::string& file_text,
                             unsigned timeout_s);
    bool try_load_on_server(ipc_tools::MessageType type, const std::string& file_text);
    bool retrieve_config_details(const std::string& config_name);
    bool retrieve_alignment_file_header(const std::string& align_ref);
    bool connect();

    // Sends one request; on failure copies the adapter's error into m_error.
    bool send(ipc_tools::Message request, ipc_tools::Message& reply);
    void set_error(ConnectionError code, std::string message);
    bool stop_requested() const;

    ClientConnectionState* m_state;
    ConnectionErrorInfo m_error;
    std::unique_ptr<RequestBrokerAdapter> m_adapter;
    std::string m_server_address;
    unsigned m_query_timeout{0};

    // Guards the three results, which callers copy while a reconnecting
    // worker may be rewriting them. Never held across a server request.
    mutable common::Mutex m_results_mutex;
    ConfigDetails m_config_details PLOVAN_GUARDED_BY(m_results_mutex);
    ipc_tools::ConnectedInfo m_connected_info PLOVAN_GUARDED_BY(m_results_mutex);
    std::string m_alignment_sam_header PLOVAN_GUARDED_BY(m_results_mutex);

    ipc_tools::ConnectionInfo m_connection_info;
    unsigned m_file_load_timeout{0};
};

}  // namespace basecall_service

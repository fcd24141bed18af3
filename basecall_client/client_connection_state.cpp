/*
 * Gives the status and error enums their names, compares and prints the error record, holds the
 * table of allowed status changes, and implements the locked state object. Every setter takes the
 * state mutex and passes the change through update_status. That function checks the change against
 * state_machine() and, when a handler is registered, posts a snapshot of the new status and error
 * to the notifier thread. set_status and set_status_if clear the error record first, while
 * set_error stores one and moves to error.
 */
#include "basecall_client/client_connection_state.h"

#include "common/logger/logging.h"
#include "common/utils/contracts.h"

#include <stdexcept>

namespace basecall_service {

std::string to_string(ClientStatus status) {
    switch (status) {
        case ClientStatus::disconnected: return "disconnected";
        case ClientStatus::preparing_connection: return "preparing_connection";
        case ClientStatus::loading_config: return "loading_config";
        case ClientStatus::loading_alignment_index: return "loading_alignment_index";
        case ClientStatus::loading_bed_file: return "loading_bed_file";
        case ClientStatus::connecting: return "connecting";
        case ClientStatus::connected: return "connected";
        case ClientStatus::error: return "error";
    }
    // Reached only when the value matches no enumerator, such as static_cast<ClientStatus>(42).
    throw std::runtime_error("unrecognised ClientStatus value");
}

std::string to_string(ConnectionError error) {
    switch (error) {
        case ConnectionError::no_error: return "no_error";
        case ConnectionError::bad_request: return "bad_request";
        case ConnectionError::bad_reply: return "bad_reply";
        case ConnectionError::timed_out: return "timed_out";
        case ConnectionError::invalid_response: return "invalid_response";
        case ConnectionError::basecall_config_unavailable: return "basecall_config_unavailable";
        case ConnectionError::barcode_kit_unavailable: return "barcode_kit_unavailable";
        case ConnectionError::align_index_unavailable: return "align_index_unavailable";
        case ConnectionError::bed_file_unavailable: return "bed_file_unavailable";
        case ConnectionError::align_index_no_seq: return "align_index_no_seq";
        case ConnectionError::invalid_aligner_options: return "invalid_aligner_options";
        case ConnectionError::file_load_timeout: return "file_load_timeout";
        case ConnectionError::failed: return "failed";
    }
    // Reached only for a code outside the enumerators, such as one cast from an integer the wire
    // carried.
    throw std::runtime_error("unrecognised ConnectionError value");
}

bool operator==(const ConnectionErrorInfo& lhs, const ConnectionErrorInfo& rhs) {
    // Both fields must match, so two records with the same code but different texts compare
    // unequal.
    return lhs.code == rhs.code && lhs.message == rhs.message;
}

bool operator!=(const ConnectionErrorInfo& lhs, const ConnectionErrorInfo& rhs) {
    return !(lhs == rhs);
}

std::string to_string(const ConnectionErrorInfo& error) {
    // For example, {timed_out, "no reply"} gives "[timed_out] no reply"; a code outside the enum
    // throws here through to_string(ConnectionError).
    return "[" + to_string(error.code) + "] " + error.message;
}

std::ostream& operator<<(std::ostream& os, const ConnectionErrorInfo& error) {
    return os << to_string(error);
}

// Never destroyed: an engine the caller never released may still change
// its status while the process destroys its statics.
const std::map<ClientStatus, std::set<ClientStatus>>& state_machine() {
    // Allocated on the heap and bound to a reference, so no destructor runs at exit; the
    // function-local static is built once, on first use. Every status is a key, so at() in
    // update_status cannot miss. From error the only way out is disconnected, and from
    // disconnected the only step is preparing_connection.
    static const std::map<ClientStatus, std::set<ClientStatus>>& value =
            *new std::map<ClientStatus, std::set<ClientStatus>>{
                    {ClientStatus::disconnected, {ClientStatus::preparing_connection}},
                    {ClientStatus::preparing_connection,
                     {ClientStatus::loading_config, ClientStatus::preparing_connection,
                      ClientStatus::disconnected, ClientStatus::error}},
                    {ClientStatus::loading_config,
                     {ClientStatus::loading_alignment_index, ClientStatus::preparing_connection,
                      ClientStatus::disconnected, ClientStatus::error}},
                    {ClientStatus::loading_alignment_index,
                     {ClientStatus::loading_bed_file, ClientStatus::preparing_connection,
                      ClientStatus::disconnected, ClientStatus::error}},
                    {ClientStatus::loading_bed_file,
                     {ClientStatus::connecting, ClientStatus::preparing_connection,
                      ClientStatus::disconnected, ClientStatus::error}},
                    {ClientStatus::connecting,
                     {ClientStatus::connected, ClientStatus::preparing_connection,
                      ClientStatus::disconnected, ClientStatus::error}},
                    {ClientStatus::connected,
                     {ClientStatus::preparing_connection, ClientStatus::disconnected,
                      ClientStatus::error}},
                    {ClientStatus::error, {ClientStatus::disconnected}},
            };
    return value;
}

namespace {

// One queued notification. Self-contained, so that it may run after the
// state object that posted it is gone.
void notify(const ClientConnectionState::ChangeHandler& handler,
            ClientStatus previous_status,
            const std::shared_ptr<ClientConnectionStateSnapshot>& new_state) {
    ClientConnectionState::trace(
            "state_change_notifier",
            to_string(previous_status) + " to " + to_string(new_state->get_status()));
    // The handler gets the snapshot taken when the change was made, not the current state, so a
    // change applied since then does not show in it.
    handler(previous_status, new_state);
}

// A throwing handler ends this engine's notifications (the notifier thread has
// left its loop) but never the process.
void report_handler_exception(const std::exception& e) {
    ClientConnectionState::trace("operator ()_exception_handler", e.what());
    PLOVAN_LOG_ERROR << "Exception thrown in external client state change handler: " << e.what();
}

}  // namespace

ClientConnectionState::ClientConnectionState()
        : m_notifier("conn_state_ntfy", report_handler_exception) {
    auto scope = trace_scope("ClientConnectionState");
    scope.trace(to_string(m_status));
}

ClientConnectionState::~ClientConnectionState() = default;

void ClientConnectionState::register_change_handler(ChangeHandler handler) {
    auto scope = trace_scope("register_change_handler");
    common::MutexLock lock(m_state_mutex);
    // Checked under the lock, so two racing registrations cannot both succeed. An empty handler
    // passes the check but stores nothing, so a later call may still register one.
    PLOVAN_CONTRACT(!m_change_handler,
                    "A connection state change handler may only be registered once.");
    if (handler) {
        m_change_handler = std::make_shared<const ChangeHandler>(std::move(handler));
    }
}

void ClientConnectionState::set_status(ClientStatus next_status) {
    // Checked before locking; the error status can only be entered through set_error, which
    // supplies the record that goes with it.
    PLOVAN_CONTRACT(next_status != ClientStatus::error,
                    "set_status cannot be used to set an error state");
    common::MutexLock lock(m_state_mutex);
    // Cleared before update_status, so the snapshot posted for this change carries the empty
    // record {no_error, ""}.
    m_error = ConnectionErrorInfo{};
    update_status(next_status);
}

bool ClientConnectionState::set_status_if(ClientStatus expected_status, ClientStatus next_status) {
    PLOVAN_CONTRACT(next_status != ClientStatus::error,
                    "set_status_if cannot be used to set an error state");
    common::MutexLock lock(m_state_mutex);
    // The comparison and the change happen under one lock, so of two callers racing from the same
    // expected status only one sees true.
    if (m_status != expected_status) {
        return false;
    }
    m_error = ConnectionErrorInfo{};
    update_status(next_status);
    return true;
}

void ClientConnectionState::set_error(const ConnectionErrorInfo& error) {
    // Traced before locking, so the trace is written even if the table then rejects the change;
    // from disconnected, for instance, error is not an allowed next status.
    trace("set_error", to_string(error));
    common::MutexLock lock(m_state_mutex);
    m_error = error;
    update_status(ClientStatus::error);
}

ClientStatus ClientConnectionState::get_status() const {
    common::MutexLock lock(m_state_mutex);
    return m_status;
}

ConnectionErrorInfo ClientConnectionState::get_error() const {
    common::MutexLock lock(m_state_mutex);
    return m_error;
}

std::shared_ptr<ClientConnectionStateSnapshot> ClientConnectionState::get_snapshot() const {
    common::MutexLock lock(m_state_mutex);
    // A fresh copy on each call; status and error are read under one lock, so they always belong
    // to the same change.
    return std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error);
}

void ClientConnectionState::update_status(ClientStatus next_status) {
    // A change to the same status is allowed only for preparing_connection, the one status listed
    // in its own set; for example, connected to connected fails here.
    PLOVAN_CONTRACT(
            state_machine().at(m_status).count(next_status) > 0,
            "State transtion '" + to_string(m_status) + "' to '" + to_string(next_status) + "'");
    trace("update_status", to_string(next_status));
    const ClientStatus previous_status = m_status;
    m_status = next_status;
    if (m_change_handler) {
        // Posted under the state mutex, so notifications queue up in exactly
        // the order of the changes.
        std::shared_ptr<ClientConnectionStateSnapshot> snapshot =
                std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error);
        // The lambda captures copies of the shared handler pointer and the snapshot and no pointer
        // to this object, so it can still run after the state is destroyed.
        m_notifier.post([handler = m_change_handler, previous_status, snapshot]() {
            notify(*handler, previous_status, snapshot);
        });
    }
}

}  // namespace basecall_service

#pragma once

// Connection status of one client engine, the error record every engine layer
// reports failures with, and the state object that enforces the allowed status
// changes and tells one handler about each change on a thread of its own.

#include "common/diagnostics/tracing/trace_domain.h"
#include "common/utils/mutex.h"
#include "common/utils/task_worker.h"

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>

namespace basecall_service {

enum class ClientStatus : int {
    disconnected = 0,
    preparing_connection = 1,
    loading_config = 2,
    loading_alignment_index = 3,
    loading_bed_file = 4,
    connecting = 5,
    connected = 6,
    error = 7,
};

// The enumerator name; throws std::runtime_error for a value outside the enum.
std::string to_string(ClientStatus status);

enum class ConnectionError : int {
    no_error = 0,
    bad_request = 1,
    bad_reply = 2,
    timed_out = 3,
    invalid_response = 4,
    basecall_config_unavailable = 5,
    barcode_kit_unavailable = 6,
    align_index_unavailable = 7,
    bed_file_unavailable = 8,
    align_index_no_seq = 9,
    invalid_aligner_options = 10,
    file_load_timeout = 11,
    failed = 12,
};

// The enumerator name; throws std::runtime_error for a value outside the enum.
std::string to_string(ConnectionError error);

// What went wrong, as one engine layer saw it. The default value is the
// cleared record {no_error, ""}.
struct ConnectionErrorInfo {
    ConnectionErrorInfo() = default;
    ConnectionErrorInfo(ConnectionError error_code, std::string error_message)
            : code(error_code),
              message(std::move(error_message)) {}

    ConnectionError code{ConnectionError::no_error};
    std::string message;
};

bool operator==(const ConnectionErrorInfo& lhs, const ConnectionErrorInfo& rhs);
bool operator!=(const ConnectionErrorInfo& lhs, const ConnectionErrorInfo& rhs);

// "[" + code name + "] " + message.
std::string to_string(const ConnectionErrorInfo& error);
std::ostream& operator<<(std::ostream& os, const ConnectionErrorInfo& error);

// The allowed status changes: B may follow A only when B is in the set of A.
const std::map<ClientStatus, std::set<ClientStatus>>& state_machine();

// An immutable copy of one state. Always owned through the shared pointer it
// was created with, so it is never deleted through this interface.
class ClientConnectionStateSnapshot {
public:
    virtual const ClientStatus& get_status() const = 0;
    virtual const ConnectionErrorInfo& get_error() const = 0;

protected:
    ~ClientConnectionStateSnapshot() = default;
};

class ClientConnectionStateSnapshotImpl final : public ClientConnectionStateSnapshot {
public:
    ClientConnectionStateSnapshotImpl(ClientStatus status, ConnectionErrorInfo error)
            : m_status(status),
              m_error(std::move(error)) {}
    ~ClientConnectionStateSnapshotImpl() = default;

    const ClientStatus& get_status() const override { return m_status; }
    const ConnectionErrorInfo& get_error() const override { return m_error; }

private:
    ClientStatus m_status;
    ConnectionErrorInfo m_error;
};

// Status and last error of one engine. Every operation may be called from any
// thread. The registered handler runs on the "conn_state_ntfy" thread, one
// change at a time and in the order the changes were made, with no lock of
// this object held, so it may call back into it, and it may release the
// object's owner: changes queued by then are still delivered.
class ClientConnectionState
        : public common::diagnostics::tracing::TraceDomain<ClientConnectionState> {
public:
    using ChangeHandler =
            std::function<void(ClientStatus previous_status,
                               std::shared_ptr<ClientConnectionStateSnapshot> new_state)>;

    ClientConnectionState();
    // Delivers every notification already queued, then ends the notifier.
    ~ClientConnectionState();

    ClientConnectionState(const ClientConnectionState&) = delete;
    ClientConnectionState& operator=(const ClientConnectionState&) = delete;
    ClientConnectionState(ClientConnectionState&&) = delete;
    ClientConnectionState& operator=(ClientConnectionState&&) = delete;

    // At most once per object (a second call is a contract violation). Changes
    // made before the registration are not reported.
    void register_change_handler(ChangeHandler handler);

    // Clears the error record and changes the status. Neither may set error;
    // a change outside the transition table is a contract violation.
    void set_status(ClientStatus next_status);
    // As set_status, but only when the current status is `expected_status`;
    // returns whether the change was made.
    bool set_status_if(ClientStatus expected_status, ClientStatus next_status);
    // Records the error and changes the status to error.
    void set_error(const ConnectionErrorInfo& error);

    ClientStatus get_status() const;
    ConnectionErrorInfo get_error() const;
    std::shared_ptr<ClientConnectionStateSnapshot> get_snapshot() const;

private:
    void update_status(ClientStatus next_status) PLOVAN_REQUIRES(m_state_mutex);

    // Guards the status, the error record and the handler. Notifications are
    // posted while it is held, so the notifier's queue lock nests inside it.
    mutable common::Mutex m_state_mutex;
    ClientStatus m_status PLOVAN_GUARDED_BY(m_state_mutex) = ClientStatus::disconnected;
    ConnectionErrorInfo m_error PLOVAN_GUARDED_BY(m_state_mutex);
    // Shared with every queued notification, which holds nothing else of
    // this object: a handler may drop the engine that owns this state (the
    // notifier then finishes its queue on its own, after the state is gone).
    std::shared_ptr<const ChangeHandler> m_change_handler PLOVAN_GUARDED_BY(m_state_mutex);

    // Declared last so it is destroyed first, while everything its queued
    // notifications use still exists.
    common::TaskWorker m_notifier;
};

}  // namespace basecall_service

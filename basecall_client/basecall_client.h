#pragma once

// The client engine behind one connection: it owns the connection state, the
// registration dialogue, the read buffer and the read dialogue, and runs the
// "client_worker" thread, the only thread that talks to the server.

#include "basecall_client/client_connection_state.h"
#include "basecall_client/connection_protocol.h"
#include "common/diagnostics/state/state_logging.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "common/utils/latch.h"
#include "common/utils/mutex.h"
#include "ipc_tools/connection_info.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace interfaces {
class ReadHolder;
}

namespace basecall_service {

class ReadBuffer;
class AbstractReadProcessingProtocol;

enum class PassReadResult : int {
    success = 0,
    not_accepting_reads = 1,
    queue_full = 2,
};

// "success", "not_accepting_reads" or "queue_full"; throws std::runtime_error
// for any other value.
std::string to_string(PassReadResult result);

class BasecallClient : public common::diagnostics::tracing::TraceDomain<BasecallClient>,
                       public common::diagnostics::state::StateProvider {
public:
    using ThreadStartHook = void (*)();

    // No worker exists until connect. `thread_start_hook` (may be null) runs
    // once at the start of the worker, on the worker thread.
    BasecallClient(std::uint64_t block_size,
                   std::uint64_t max_input_queue_size,
                   std::uint64_t max_read_failures,
                   bool disable_events,
                   bool pull_state_data,
                   ThreadStartHook thread_start_hook);
    // Stops and joins the worker (which unregisters from the server) before
    // anything else goes. Must not run on the worker thread.
    ~BasecallClient() override;

    BasecallClient(const BasecallClient&) = delete;
    BasecallClient& operator=(const BasecallClient&) = delete;
    BasecallClient(BasecallClient&&) = delete;
    BasecallClient& operator=(BasecallClient&&) = delete;

    // Controlling thread, before connect.
    void set_reconnect_timeout(std::uint64_t seconds);
    ClientConnectionState& get_connection_state() { return m_client_connection_state; }

    // Controlling thread; once per engine. Returns when the worker has
    // registered or has ended; the state then says which (connected, or error
    // with the error record). A further call throws std::logic_error and
    // changes nothing.
    void connect(const std::string& server_address,
                 unsigned query_timeout_ms,
                 unsigned file_load_timeout_s,
                 ipc_tools::ConnectionInfo connection_info);
    // Stops the worker (which sends DISCONNECT when it is registered) and
    // turns a status of error into disconnected. Reads the worker still held
    // are then on the output, uncalled.
    void disconnect();
    // Closes intake and waits, polling every 100 ms, up to `timeout_s` seconds
    // (0 = no limit) for every read to come back, then stops the worker.
    // Returns whether every read came back called; reads still held when the
    // worker stopped go back to the caller uncalled.
    bool finish_by(std::uint64_t timeout_s);
    // Closes intake, stops the worker and joins it. Throws std::system_error
    // when called on the worker thread itself.
    void join_worker_thread();

    // Any thread. A refused read (or list) stays with the caller.
    PassReadResult pass_read(interfaces::ReadHolder& read, std::int64_t timeout_ms);
    PassReadResult pass_reads(std::list<std::unique_ptr<interfaces::ReadHolder>>& reads,
                              std::int64_t timeout_ms);
    void no_more_data();
    std::uint64_t num_completed_reads();
    void get_completed_reads(std::list<std::unique_ptr<interfaces::ReadHolder>>& reads);

    // Any thread: results of the current registration.
    ConfigDetails get_config_details();
    std::string get_alignment_sam_header();
    ipc_tools::ConnectedInfo get_connected_info();

    void report_state(common::diagnostics::state::StateLogger& logger) override;

private:
    using Deadline = std::chrono::steady_clock::time_point;

    void worker_loop(ThreadStartHook thread_start_hook);
    // Registers, runs the read dialogue and re-registers after time-outs
    // within the reconnect window; returns the error that ended it.
    ConnectionErrorInfo run_connection_attempts(ReadBuffer& worker_buffer,
                                                bool& last_attempt_registered);
    void end_worker(const ConnectionErrorInfo& error,
                    bool last_attempt_registered,
                    ReadBuffer& worker_buffer);
    Deadline calculate_reconnect_timeout_time(std::uint64_t seconds);
    std::shared_ptr<ReadBuffer> current_read_buffer();
    std::shared_ptr<ReadBuffer> make_configured_read_buffer() const;
    bool stop_requested() const { return m_stop_requested.load(); }
    PassReadResult refusal_result() const;

    ClientConnectionState m_client_connection_state;
    std::shared_ptr<AbstractConnectionProtocol> m_connection_protocol;

    // Guards the m_read_buffer pointer and m_connected_info only; held just to
    // copy or replace them, never across a call into the buffer, the
    // protocols or the state.
    common::Mutex m_mutex;
    std::shared_ptr<ReadBuffer> m_read_buffer PLOVAN_GUARDED_BY(m_mutex);

    std::shared_ptr<AbstractReadProcessingProtocol> m_read_processing_protocol;
    ThreadStartHook m_thread_start_hook;
    // Guards the m_worker_thread holder: connect stores it while another
    // thread may already be stopping the engine. Held while joining; the
    // worker never takes it.
    common::Mutex m_worker_thread_mutex;
    std::unique_ptr<std::thread> m_worker_thread PLOVAN_GUARDED_BY(m_worker_thread_mutex);
    std::atomic<bool> m_connect_called{false};
    std::atomic<bool> m_accept_data{false};
    // Set by join_worker_thread, which also interrupts the protocols' waits;
    // the worker checks it between registration attempts.
    std::atomic<bool> m_stop_requested{false};
    common::Latch m_start_latch{1};
    ipc_tools::ConnectionInfo m_connection_info;
    unsigned m_file_load_timeout{0};
    std::uint64_t m_reconnect_timeout{300};
    std::uint64_t m_max_input_queue_size;
    std::uint64_t m_block_size;
    std::uint64_t m_max_read_failures;
    ipc_tools::ConnectedInfo m_connected_info PLOVAN_GUARDED_BY(m_mutex);
};

}  // namespace basecall_service

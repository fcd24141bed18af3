/*
 * Drives one client engine through its whole life. connect swaps in a configured read buffer,
 * opens intake and starts the worker thread, then blocks on a latch until the worker has
 * registered or ended. The worker registers, runs the read dialogue and registers again after
 * time-outs that fall inside the reconnect window. It then closes the buffer, records any error
 * and sets the final status. Callers pass reads into the current buffer and collect them from it,
 * and join_worker_thread stops the protocols and joins the worker. The buffer pointer and the
 * connected info are shared across threads under m_mutex.
 */
#include "basecall_client/basecall_client.h"

#include "basecall_client/read_buffer.h"
#include "basecall_client/read_processing_protocol.h"
#include "common/logger/logging.h"
#include "common/utils/thread_name.h"
#include "common/utils/waiting.h"
#include "data_model/read_holder.h"

#include <gsl/util>

#include <stdexcept>
#include <system_error>

namespace basecall_service {

namespace {

// finish_by polls the buffer at this interval, which is also why its seconds limit is multiplied
// by ten.
constexpr std::chrono::milliseconds finish_poll_interval{100};

}  // namespace

// Any value outside the three enumerators reaches the throw.
std::string to_string(PassReadResult result) {
    switch (result) {
        case PassReadResult::success: return "success";
        case PassReadResult::not_accepting_reads: return "not_accepting_reads";
        case PassReadResult::queue_full: return "queue_full";
    }
    throw std::runtime_error("unrecognised PassReadResult");
}

// m_client_connection_state is declared before m_connection_protocol, so it is already constructed
// when the protocol receives a reference to it.
BasecallClient::BasecallClient(std::uint64_t block_size,
                               std::uint64_t max_input_queue_size,
                               std::uint64_t max_read_failures,
                               bool disable_events,
                               bool pull_state_data,
                               ThreadStartHook thread_start_hook)
        : m_connection_protocol(std::make_shared<ConnectionProtocol>(m_client_connection_state,
                                                                     max_reply_bytes(block_size))),
          m_read_buffer(std::make_shared<ReadBuffer>()),
          m_read_processing_protocol(std::make_shared<ReadProcessingProtocol>()),
          m_thread_start_hook(thread_start_hook),
          m_max_input_queue_size(max_input_queue_size),
          m_block_size(block_size),
          m_max_read_failures(max_read_failures) {
    auto scope = trace_scope("BasecallClient");
    m_read_processing_protocol->set_disable_events(disable_events);
    m_read_processing_protocol->set_pull_state_data(pull_state_data);
}

BasecallClient::~BasecallClient() {
    auto scope = trace_scope("~BasecallClient");
    join_worker_thread();
}

// Only the window computed after this call uses the new value; run_connection_attempts reads it at
// its start and after each registered session.
void BasecallClient::set_reconnect_timeout(std::uint64_t seconds) {
    trace("set_reconnect_timeout", std::to_string(seconds));
    m_reconnect_timeout = seconds;
}

void BasecallClient::connect(const std::string& server_address,
                             unsigned query_timeout_ms,
                             unsigned file_load_timeout_s,
                             ipc_tools::ConnectionInfo connection_info) {
    auto scope = trace_scope("connect");
    // An engine serves one connection: a second worker would replace the
    // first one's thread while it still runs.
    if (m_connect_called.exchange(true)) {
        throw std::logic_error("connect may be called only once on an engine");
    }
    m_connection_info = std::move(connection_info);
    m_file_load_timeout = file_load_timeout_s;
    m_connection_protocol->set_connection_params(server_address, query_timeout_ms);
    {
        auto start_scope = trace_scope("start_worker_thread");
        // The configured buffer is in place before intake opens: a read passed
        // the moment connect starts must land in the buffer the worker serves.
        std::shared_ptr<ReadBuffer> replaced = make_configured_read_buffer();
        {
            common::MutexLock lock(m_mutex);
            m_read_buffer.swap(replaced);
        }
        // The buffer that was replaced is released outside m_mutex, which is never held across a
        // call into a buffer.
        replaced.reset();
        // Intake opens before the thread exists; if creating the thread throws, intake is closed
        // again so that no read is queued to a buffer with no worker.
        m_accept_data.exchange(true);
        try {
            common::MutexLock lock(m_worker_thread_mutex);
            m_worker_thread = std::make_unique<std::thread>(&BasecallClient::worker_loop, this,
                                                            m_thread_start_hook);
        } catch (...) {
            m_accept_data.exchange(false);
            throw;
        }
    }
    // The worker counts the latch down either after registering or in its final cleanup, so this
    // wait ends even when registration fails.
    m_start_latch.wait();
}

void BasecallClient::disconnect() {
    auto scope = trace_scope("disconnect");
    join_worker_thread();
    // Only an error status changes; any other status stays as the worker left it.
    m_client_connection_state.set_status_if(ClientStatus::error, ClientStatus::disconnected);
}

bool BasecallClient::finish_by(std::uint64_t timeout_s) {
    auto scope = trace_scope("finish_by");
    // Both the read dialogue and intake are told the input has ended before waiting.
    m_read_processing_protocol->set_no_more_data();
    m_accept_data.exchange(false);
    const std::shared_ptr<ReadBuffer> buffer = current_read_buffer();
    if (!buffer->is_empty()) {
        std::uint64_t polls = 0;
        // The wait ends early when the connection is down; otherwise it runs about timeout_s
        // seconds, for example 21 polls of 100 ms when timeout_s is 2, or until the buffer
        // empties.
        do {
            const ClientStatus status = m_client_connection_state.get_status();
            if (status == ClientStatus::disconnected || status == ClientStatus::error) {
                break;
            }
            common::sleep_full_interval(finish_poll_interval);
            ++polls;
        } while ((timeout_s == 0 ||
                  static_cast<float>(polls) <= static_cast<float>(timeout_s) * 10.0f) &&
                 !buffer->is_empty());
    }
    join_worker_thread();
    // The buffer was captured before the join, so the result describes the buffer this worker
    // served.
    return buffer->is_empty();
}

void BasecallClient::join_worker_thread() {
    auto scope = trace_scope("join_worker_thread");
    // Each step is repeatable, so the destructor may run this after disconnect or finish_by.
    m_accept_data.exchange(false);
    current_read_buffer()->set_no_more_data();
    m_stop_requested.store(true);
    m_read_processing_protocol->stop();
    // Ends the worker's wait for a reply (or a pause) at once, whatever the
    // server does; the worker then only says goodbye, briefly (after the end
    // of input, when that is still owed).
    m_connection_protocol->stop();
    common::MutexLock lock(m_worker_thread_mutex);
    if (m_worker_thread && m_worker_thread->joinable()) {
        // Joining the calling thread would deadlock, so it is reported as an error instead.
        if (m_worker_thread->get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        m_worker_thread->join();
    }
}

PassReadResult BasecallClient::pass_read(interfaces::ReadHolder& read, std::int64_t timeout_ms) {
    auto scope = prefixed_trace_scope("pass_read");
    if (!m_accept_data.load() || m_client_connection_state.get_status() == ClientStatus::error) {
        return PassReadResult::not_accepting_reads;
    }
    const std::shared_ptr<ReadBuffer> buffer = current_read_buffer();
    // A refusal is checked again, because intake may have closed or the state turned to error
    // while the call waited.
    return buffer->queue_read(read, timeout_ms) ? PassReadResult::success : refusal_result();
}

PassReadResult BasecallClient::pass_reads(std::list<std::unique_ptr<interfaces::ReadHolder>>& reads,
                                          std::int64_t timeout_ms) {
    auto scope = prefixed_trace_scope("pass_reads");
    if (!m_accept_data.load() || m_client_connection_state.get_status() == ClientStatus::error) {
        return PassReadResult::not_accepting_reads;
    }
    const std::shared_ptr<ReadBuffer> buffer = current_read_buffer();
    return buffer->queue_reads(reads, timeout_ms) ? PassReadResult::success : refusal_result();
}

PassReadResult BasecallClient::refusal_result() const {
    // Refusals count as queue_full only while intake is open and the state is not error.
    if (!m_accept_data.load() || m_client_connection_state.get_status() == ClientStatus::error) {
        return PassReadResult::not_accepting_reads;
    }
    return PassReadResult::queue_full;
}

void BasecallClient::no_more_data() {
    m_read_processing_protocol->set_no_more_data();
}

std::uint64_t BasecallClient::num_completed_reads() {
    return current_read_buffer()->num_reads_out();
}

void BasecallClient::get_completed_reads(
        std::list<std::unique_ptr<interfaces::ReadHolder>>& reads) {
    current_read_buffer()->get_reads_out(reads);
}

ConfigDetails BasecallClient::get_config_details() {
    return m_connection_protocol->get_config_details();
}

std::string BasecallClient::get_alignment_sam_header() {
    return m_connection_protocol->get_alignment_sam_header();
}

ipc_tools::ConnectedInfo BasecallClient::get_connected_info() {
    common::MutexLock lock(m_mutex);
    return m_connected_info;
}

void BasecallClient::report_state(common::diagnostics::state::StateLogger& logger) {
    logger.log("m_client_connection_state", to_string(m_client_connection_state.get_status()));
    logger.log("m_accept_data", m_accept_data.load());
    logger.log("m_max_read_failures", static_cast<std::uint64_t>(m_max_read_failures));
    const std::shared_ptr<ReadBuffer> buffer = current_read_buffer();
    auto section = logger.section("ReadBuffer");
    buffer->report_state(logger);
}

void BasecallClient::worker_loop(ThreadStartHook thread_start_hook) {
    common::set_current_thread_name("client_worker");
    auto scope = trace_scope("worker_loop");
    // However the worker ends, connect must return and no caller may stay
    // blocked on a buffer that nobody serves any more.
    auto release_waiters = gsl::finally([this]() {
        m_start_latch.count_down();
        current_read_buffer()->set_no_more_data();
    });
    // The worker keeps its own reference, so the buffer lives for the whole worker even if the
    // pointer in m_mutex changes.
    const std::shared_ptr<ReadBuffer> worker_buffer = current_read_buffer();
    auto close_worker_buffer =
            gsl::finally([&worker_buffer]() { worker_buffer->set_no_more_data(); });

    // Nothing a server sends (nor a throwing hook) may end the process: every
    // escaping exception ends the worker as a failure of the engine.
    ConnectionErrorInfo error;
    bool last_attempt_registered = false;
    try {
        if (thread_start_hook != nullptr) {
            thread_start_hook();
        }
        error = run_connection_attempts(*worker_buffer, last_attempt_registered);
    } catch (const std::exception& e) {
        // An escaping exception is turned into a failed error, so end_worker still runs.
        error = {ConnectionError::failed, e.what()};
    } catch (...) {
        error = {ConnectionError::failed, "Unknown exception in the client worker"};
    }
    // end_worker's own exceptions are only logged, so nothing can leave the thread function.
    try {
        end_worker(error, last_attempt_registered, *worker_buffer);
    } catch (const std::exception& e) {
        PLOVAN_LOG_ERROR << "Exception while ending the client worker: " << e.what();
    } catch (...) {
        PLOVAN_LOG_ERROR << "Unknown exception while ending the client worker";
    }
}

ConnectionErrorInfo BasecallClient::run_connection_attempts(ReadBuffer& worker_buffer,
                                                            bool& last_attempt_registered) {
    ConnectionErrorInfo error;
    Deadline deadline = calculate_reconnect_timeout_time(m_reconnect_timeout);
    while (!stop_requested()) {
        // Reset on each attempt, so it tells end_worker whether the final attempt registered and a
        // DISCONNECT is owed.
        last_attempt_registered = false;
        RequestBrokerAdapter* adapter = m_connection_protocol->establish_server_connection(
                m_connection_info, m_file_load_timeout);
        if (adapter != nullptr) {
            last_attempt_registered = true;
            const ipc_tools::ConnectedInfo connected = m_connection_protocol->get_connected_info();
            {
                common::MutexLock lock(m_mutex);
                m_connected_info = connected;
            }
            worker_buffer.set_connection_id(connected.client_uid);
            m_read_processing_protocol->set_connection_id(connected.client_uid);
            trace("worker_loop", "connected");
            trace("worker_loop", "server version: " + connected.server_version);
            trace("worker_loop", "server minimap version: " + connected.minimap_version);
            // Lets connect return once the first registration succeeds; later reconnects count it
            // down again.
            m_start_latch.count_down();

            error = m_read_processing_protocol->process_reads(&worker_buffer, adapter);
            trace("worker_loop", to_string(error));
            // The reconnect window restarts when a session ends, so it is measured from the last
            // time-out, not from connect.
            deadline = calculate_reconnect_timeout_time(m_reconnect_timeout);
        } else {
            error = m_connection_protocol->get_error();
        }
        // Only a time-out (a server gone quiet or restarted) is worth another
        // attempt, and only within the reconnect window.
        if (error.code != ConnectionError::timed_out ||
            std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    return error;
}

void BasecallClient::end_worker(const ConnectionErrorInfo& error,
                                bool last_attempt_registered,
                                ReadBuffer& worker_buffer) {
    // Intake closes before anything else, so no new read can reach a buffer nobody will serve.
    m_accept_data.exchange(false);
    worker_buffer.set_no_more_data();

    // Nobody serves this buffer any more: the caller gets every accepted read
    // back, called or not. Marked before the status changes, so a caller that
    // collects reads once it sees the end finds them all; the buffer still
    // counts them as not come back, which is what finish reports.
    worker_buffer.set_worker_finished();

    // A clean ending leaves the state's error record untouched.
    if (error.code != ConnectionError::no_error) {
        // A failure before the first registration step (the thread-start
        // hook) leaves the status disconnected, from which error may not
        // follow: record that the connection was being prepared first.
        if (m_client_connection_state.get_status() == ClientStatus::disconnected) {
            m_client_connection_state.set_status(ClientStatus::preparing_connection);
        }
        m_client_connection_state.set_error(error);
        PLOVAN_LOG_ERROR << "Connection error. " << to_string(error);
    }

    // A server that timed out is not sent DISCONNECT.
    if (last_attempt_registered &&
        m_client_connection_state.get_error().code != ConnectionError::timed_out) {
        m_connection_protocol->disconnect_from_server();
    }

    const ClientStatus status = m_client_connection_state.get_status();
    // Error and disconnected are final here; any other status is moved to disconnected.
    if (status != ClientStatus::error && status != ClientStatus::disconnected) {
        m_client_connection_state.set_status(ClientStatus::disconnected);
    }
    trace("worker_loop", to_string(m_client_connection_state.get_error()));
}

BasecallClient::Deadline BasecallClient::calculate_reconnect_timeout_time(std::uint64_t seconds) {
    // Saturates for huge settings: the window then has no end.
    const Deadline deadline =
            common::saturating_deadline(std::chrono::duration<std::uint64_t>(seconds));
    // The traced value is milliseconds since the steady clock's epoch, not a wall-clock time.
    trace("calculate_reconnect_timeout_time",
          "retry until (ms): " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         deadline.time_since_epoch())
                                         .count()));
    return deadline;
}

std::shared_ptr<ReadBuffer> BasecallClient::current_read_buffer() {
    // Returns a copy of the pointer, so callers use the buffer after the lock is released.
    common::MutexLock lock(m_mutex);
    return m_read_buffer;
}

std::shared_ptr<ReadBuffer> BasecallClient::make_configured_read_buffer() const {
    // The buffer takes the sizes given to the constructor; connect installs it in place of the
    // unconfigured one the constructor made.
    auto buffer = std::make_shared<ReadBuffer>();
    buffer->set_block_size(m_block_size);
    buffer->set_max_input_queue_size(m_max_input_queue_size);
    buffer->set_max_read_failures(m_max_read_failures);
    return buffer;
}

}  // namespace basecall_service

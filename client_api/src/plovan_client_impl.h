#pragma once
// The client behind plovan::PlovanClient: its settings, the engine of the
// current connection and the user's callbacks.

#include "basecall_client/basecall_client.h"
#include "common/diagnostics/state/state_logging.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "data_model/metadata.h"
#include "plovan/plovan_client.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace basecall_service {
struct MistypedValues;
}

namespace plovan {

/// Threads as for PlovanClient: the setters, connect, disconnect and finish
/// on one controlling thread, everything else on any thread.
///
/// Locks. m_mutex guards only the m_client pointer and is held only to copy
/// or replace it, never while the engine is called: the engine's destruction
/// joins threads that may call back into this object. m_settings_mutex
/// guards the settings that a state report may read on another thread while
/// the controlling thread changes them; it is never held while calling out.
class PlovanClientImpl : public common::diagnostics::state::StateProvider,
                         public common::diagnostics::tracing::TraceDomainHelper<PlovanClientImpl> {
public:
    using CallbackFunction = PlovanClient::CallbackFunction;
    using StateChangeHandler = PlovanClient::StateChangeHandler;

    /// Registers itself as state provider "PlovanClient", replacing any
    /// earlier client under that name.
    PlovanClientImpl(std::string address, std::string config_name, bool log_bad_reads);
    /// Unregisters (only its own entry), then releases the engine before any
    /// member goes.
    ~PlovanClientImpl() override;

    PlovanClientImpl(const PlovanClientImpl&) = delete;
    PlovanClientImpl& operator=(const PlovanClientImpl&) = delete;

    // Controlling thread.
    Result set_params(const quarn::data_wrappers::Metadata& params);
    Result set_priority(Read::Priority priority);
    Result set_callback_function(CallbackFunction callback);
    Result set_state_change_handler(StateChangeHandler handler);
    Result connect();
    Result disconnect();
    Result finish(std::uint64_t timeout_s);

    // Any thread.
    ConnectionStatus get_status() const;
    std::string get_error_message() const;
    Result get_connected_server_info(ConnectedServerInfo& info) const;
    Result get_alignment_sam_header(std::string& header) const;
    Result get_basecalling_config(quarn::data_wrappers::Metadata& config) const;
    bool validate_read(const Read& read, std::string& error_text) const;
    PassReadResult pass_read(Read& read, unsigned timeout_ms);
    PassReadResult pass_reads(std::vector<Read>& reads, unsigned timeout_ms);
    void no_more_data();
    std::uint64_t num_completed_reads() const;
    void get_completed_reads(std::vector<std::vector<Read>>& reads);
    std::string get_internal_state() const;

    void report_state(common::diagnostics::state::StateLogger& logger) override;

private:
    using Engine = basecall_service::BasecallClient;

    /// The settings that set_params and the constructor give, with their
    /// defaults. Copied whole under m_settings_mutex.
    struct Settings {
        std::uint32_t connection_timeout_ms = 15000;
        std::string address;
        std::string config_name;
        std::string barcode_kits;
        std::string align_index_file;
        std::string bed_file;
        std::string minimap2_opt_string;
        std::string align_type = "auto";
        std::string client_name;
        std::uint32_t timeout = 2000;  // query time-out, milliseconds
        std::uint32_t server_file_load_timeout = 180;
        std::uint32_t reconnect_timeout = 300;
        std::uint64_t block_size = 256000;
        std::uint64_t max_reads_queued = 20;
        std::uint64_t max_server_read_failures = 10;
        bool disable_events = true;
        bool enable_state_data = false;
        bool pair_by_channel = false;
        // Travels to the server inside the connection record.
        quarn::data_wrappers::Metadata params;
    };

    std::shared_ptr<Engine> current_engine() const;
    Settings settings_copy() const;
    /// Applies the client keys of `params` that have the expected type
    /// (everything but move_and_trace_enabled).
    void apply_client_keys(const quarn::data_wrappers::Metadata& params);
    /// The new engine with the user's handler copied into its forwarder.
    std::shared_ptr<Engine> make_engine(const Settings& settings) const;
    /// The completeness check: what the read lacks, one sentence an item
    /// (each with a leading space), or "" when nothing is missing.
    std::string missing_items(const interfaces::ReadHolder& read) const;
    /// The type check: each value the read's messages would read with
    /// another type or shape than the read holds it with (start_time only
    /// after a duplex connect, which needs it).
    basecall_service::MistypedValues mistyped_values(const interfaces::ReadHolder& read) const;
    /// The completeness and type checks, then the values every passed read
    /// carries. False (read untouched) when the read is incomplete or holds a
    /// dataset or key of another type than its messages need. Throws
    /// std::out_of_range "Key 'read_id' not found." for a complete read whose
    /// read_id is not a string.
    bool check_and_prepare(interfaces::ReadHolder& read, Engine& engine);
    unsigned effective_timeout(unsigned timeout_ms) const;

    // Guards m_client only.
    mutable std::mutex m_mutex;
    std::shared_ptr<Engine> m_client;

    // Guards m_settings; see the class comment.
    mutable std::mutex m_settings_mutex;
    Settings m_settings;

    // Read on every pass_read from any thread, hence atomic.
    std::atomic<int> m_priority{Read::MEDIUM_PRIORITY};
    std::atomic<std::uint32_t> m_pass_read_timeout{0};
    // Written by connect, read by the completeness check on any thread.
    std::atomic<bool> m_duplex{false};
    const bool m_log_bad_reads;

    // Controlling thread only: read at connect and by the setters.
    CallbackFunction m_callback_function = nullptr;
    StateChangeHandler m_state_change_handler;
};

}  // namespace plovan

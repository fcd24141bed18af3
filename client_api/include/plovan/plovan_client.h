#pragma once
// The exported client: one object per basecall server connection.
//
//     plovan::PlovanClient client("127.0.0.1:5555", "dna_r10_fast", "", false);
//     client.set_params(params);          // while disconnected
//     client.connect();
//     client.pass_reads(reads, 0);        // any number of threads
//     client.get_completed_reads(groups); // any number of threads
//     client.finish(0);
//     client.disconnect();

#include "data_model/metadata.h"
#include "plovan/export.h"
#include "plovan/read.h"
#include "plovan/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plovan {

class PlovanClientImpl;

/// Threads. connect, disconnect, finish, set_params and the other setters
/// belong to one controlling thread. Every other member may be called from
/// any number of threads at once. The client must not be destroyed while
/// another thread is inside one of its members.
///
/// Settings. set_params, set_priority, set_callback_function and
/// set_state_change_handler are accepted only while get_status() is
/// disconnected (before the first connect, after disconnect, or when the
/// connection ended by itself); otherwise they return already_connected and
/// change nothing. Settings survive disconnect.
///
/// Engine. Each connect creates a new engine; after disconnect the last
/// engine stays and answers queries until the next connect. Before the first
/// connect the operations that need one report no_connection (or
/// not_accepting_reads, an empty text, 0, nothing).
class PLOVAN_API PlovanClient {
public:
    /// Runs once at the start of each of the engine's worker threads.
    using CallbackFunction = void (*)();
    /// Told about every status change of a connection: the previous status,
    /// the new one and the new state's error text ("[" error name "] "
    /// message, "[no_error] " when there is none). Runs on the engine's
    /// "conn_state_ntfy" thread, one change at a time; an exception it throws
    /// is logged and ends that engine's notifications.
    using StateChangeHandler = std::function<void(
            ConnectionStatus previous, ConnectionStatus current, std::string error_text)>;

    /// address: "host:port", a bare port (loopback) or "ipc://...".
    /// A non-empty trace_folder becomes the folder of trace files. When
    /// log_bad_reads is set, reads refused as bad_read are logged as
    /// warnings.
    PlovanClient(std::string address,
                 std::string config_name,
                 std::string trace_folder,
                 bool log_bad_reads);
    /// Releases the engine (unregistering from the server) before anything
    /// else goes; a state-change handler still running then sees a client
    /// without an engine.
    ~PlovanClient();

    PlovanClient(const PlovanClient&) = delete;
    PlovanClient& operator=(const PlovanClient&) = delete;
    PlovanClient(PlovanClient&&) = delete;
    PlovanClient& operator=(PlovanClient&&) = delete;

    // ---- Settings (controlling thread, while disconnected) --------------

    /// Applies the client keys it knows (client_name, query_timeout,
    /// server_file_load_timeout, pass_read_timeout, connection_timeout,
    /// reconnect_timeout as uint32; max_message_size, max_reads_queued,
    /// max_server_read_failures as uint64; barcode_kits, align_ref, bed_file,
    /// minimap_opt_string, align_type as std::string; post_out,
    /// pair_by_channel, move_and_trace_enabled as bool), ignoring any of them
    /// stored with another type, and keeps every key for the server.
    /// max_message_size is the number of samples a raw block carries: a
    /// uint64 0 (which would leave no read able to go out) returns failed and
    /// stores nothing of the call.
    /// Throws std::out_of_range "Key 'move_and_trace_enabled' not found." when
    /// that key is not a bool, and std::runtime_error for a value of a type
    /// metadata cannot print (before anything is stored).
    Result set_params(const quarn::data_wrappers::Metadata& params);
    /// The priority written into every read passed and the registration.
    Result set_priority(Read::Priority priority);
    /// Null is allowed.
    Result set_callback_function(CallbackFunction callback);
    /// An empty function clears the handler. A handler set later does not
    /// reach an engine already created.
    Result set_state_change_handler(StateChangeHandler handler);

    // ---- Connection (controlling thread) --------------------------------

    /// Registers with the server and has it load the configuration, index and
    /// BED file. Returns when registered or given up (with an unreachable
    /// server, after the reconnect time-out). failed while the status is
    /// error (disconnect first), already_connected in any other status but
    /// disconnected. Throws std::runtime_error when a relative index or BED
    /// path cannot be resolved.
    Result connect();
    /// success, also from error; no_connection when already disconnected.
    Result disconnect();
    /// Stops intake and waits up to timeout_s seconds (0: no limit) for every
    /// read to come back, then stops the worker. success when every read came
    /// back called; not_ready when the connection ended meanwhile; failed
    /// otherwise or when the status was error; no_connection when
    /// disconnected.
    Result finish(std::uint64_t timeout_s);

    // ---- Status and queries (any thread) --------------------------------

    ConnectionStatus get_status() const;
    /// The error text while the status is error, otherwise "".
    std::string get_error_message() const;
    Result get_connected_server_info(ConnectedServerInfo& info) const;
    Result get_alignment_sam_header(std::string& header) const;
    /// Writes the configuration details under their keys, leaving other keys.
    Result get_basecalling_config(quarn::data_wrappers::Metadata& config) const;

    // ---- Reads (any thread) ---------------------------------------------

    /// Whether the read has what the server needs (raw_data, read_id,
    /// daq_offset, daq_scaling, and for duplex configurations channel, mux,
    /// run_id, sampling_rate, start_time) with the types it is sent with
    /// (raw_data one-dimensional int16 samples, read_id a std::string,
    /// daq_offset and daq_scaling floats, when all four are present channel
    /// int32, mux uint32, run_id std::string, sampling_rate float, and for
    /// duplex configurations start_time uint64); error_text lists what is
    /// missing, then the dataset and each key of another type with the type
    /// it needs.
    bool validate_read(const Read& read, std::string& error_text) const;
    /// Accepted: the read is left empty. Refused: it stays with the caller,
    /// with strand_id, duration, model_stride and priority written; a read
    /// that validate_read rejects is refused with bad_read and not touched.
    /// A timeout_ms of 0 uses the pass_read_timeout parameter.
    /// Throws, the read staying with the caller:
    ///  - std::out_of_range "Key 'read_id' not found." when read_id is not a
    ///    string and nothing is missing (the read not touched);
    ///  - std::invalid_argument when the read tag does not fit in 32 bits, or
    ///    a read with the same tag is already queued or in flight on this
    ///    client (the server matches reads by tag), with the prepared values
    ///    written; a read shorter than 20 model strides, which comes back
    ///    uncalled without being sent, is not checked;
    ///  - std::bad_alloc when memory runs out.
    PassReadResult pass_read(Read& read, unsigned timeout_ms);
    /// All or nothing: on success the vector is empty; on any other result,
    /// and when an exception leaves, it holds the reads not accepted in their
    /// order (possibly with strand_id, duration, model_stride written).
    /// Throws:
    ///  - std::out_of_range "Key 'read_id' not found." for a read whose
    ///    read_id is not a string and that misses nothing, when every read
    ///    before it is complete and of the right types;
    ///  - std::invalid_argument, when no read is refused, if a read tag does
    ///    not fit in 32 bits, or two reads of the list share a tag, or a read
    ///    with a tag of the list is already queued or in flight on this
    ///    client (every read of the list is checked, however short);
    ///  - std::bad_alloc when memory runs out.
    PassReadResult pass_reads(std::vector<Read>& reads, unsigned timeout_ms);
    void no_more_data();
    std::uint64_t num_completed_reads() const;
    /// Appends the finished reads, one group per read tag, the groups in the
    /// order their tags first appear, each in finishing order.
    void get_completed_reads(std::vector<std::vector<Read>>& reads);

    /// The internal state of every state provider of the process, as JSON.
    std::string get_internal_state() const;

    // ---- Versions ---------------------------------------------------------

    static VersionTag get_api_version();
    static VersionTag get_data_wrappers_version();
    static VersionTag get_protocol_version();
    /// The release numbers; text is "major.minor.patch+build".
    static VersionTag get_software_version();

    /// Compiled into the caller: whether the library it runs with has the
    /// major versions this header was written for.
    static bool check_library_compatibility() {
        return get_data_wrappers_version().major == header_data_wrappers_version_major &&
                get_api_version().major == header_api_version_major;
    }

private:
    std::unique_ptr<PlovanClientImpl> m_impl;
};

}  // namespace plovan

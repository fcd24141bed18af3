#pragma once
// The vocabulary of the exported interface: result codes, the result of
// passing a read, the public connection status, the version tag and the
// identity of the connected server.

#include "plovan/export.h"
#include "plovan/read.h"

#include <ostream>
#include <string>
#include <utility>

namespace plovan {

/// The result of every client and server-query operation that reports a code.
enum class Result : int {
    success = 0,
    no_connection = 1,
    already_connected = 2,
    not_ready = 3,
    timed_out = 4,
    invalid_response = 5,
    basecall_config_unavailable = 6,
    barcode_kit_unavailable = 7,
    align_index_unavailable = 8,
    bed_file_unavailable = 9,
    align_index_no_seq = 10,
    file_load_timeout = 11,
    failed = 12,
    bad_request = 13,
    bad_reply = 14,
    invalid_aligner_options = 15,
};

/// The result of PlovanClient::pass_read and pass_reads. bad_read means the
/// read lacked data the server needs; it never reached the engine.
enum class PassReadResult : int {
    success = 0,
    not_accepting_reads = 1,
    queue_full = 2,
    bad_read = 3,
};

/// The connection status of a client, in the order a connect passes through
/// them.
enum class ConnectionStatus : int {
    disconnected = 0,
    preparing_connection = 1,
    loading_config = 2,
    loading_alignment_index = 3,
    loading_bed_file = 4,
    connecting = 5,
    connected = 6,
    error = 7,
};

/// The enumerator name. Throws std::runtime_error for a value outside the
/// enumeration ("unrecognised connection status", "unrecognised
/// PassReadResult", "unrecognised Result value").
PLOVAN_API std::string to_string(ConnectionStatus status);
PLOVAN_API std::string to_string(PassReadResult result);
PLOVAN_API std::string to_string(Result result);
/// "HIGH_PRIORITY", "MEDIUM_PRIORITY" or "LOW_PRIORITY"; any other value
/// gives "invalid_priority_value". Never throws.
PLOVAN_API std::string to_string(Read::Priority priority);

/// Write exactly the text of to_string; a value outside the enumeration
/// throws before anything is written.
PLOVAN_API std::ostream& operator<<(std::ostream& os, ConnectionStatus status);
PLOVAN_API std::ostream& operator<<(std::ostream& os, PassReadResult result);
PLOVAN_API std::ostream& operator<<(std::ostream& os, Result result);

/// A version number with its printable text.
struct PLOVAN_API VersionTag {
    /// text is "major.minor.patch" in decimal ("1.-1.0" for a negative minor).
    VersionTag(int major, int minor, int patch);
    VersionTag(const VersionTag& other) = default;
    VersionTag(VersionTag&& other) noexcept = default;
    VersionTag& operator=(const VersionTag& other) = default;
    /// Assigning a tag to itself keeps its text (a string moved into itself
    /// is left empty).
    VersionTag& operator=(VersionTag&& other) noexcept {
        if (this != &other) {
            major = other.major;
            minor = other.minor;
            patch = other.patch;
            text = std::move(other.text);
        }
        return *this;
    }
    ~VersionTag() = default;

    int major;
    int minor;
    int patch;
    std::string text;
};

/// The identity of the server a client registered with.
struct ConnectedServerInfo {
    std::string client_uid;  // the connection id the server assigned
    std::string server_version;
    std::string minimap_version;
};

/// The major versions this header was written for. PlovanClient's inline
/// check_library_compatibility compares them with the library it runs with.
inline constexpr int header_api_version_major = 7;
inline constexpr int header_data_wrappers_version_major = 1;

}  // namespace plovan

#pragma once

// One-shot requests to a basecall server that need no registered client.
// Each call opens its own request channel (its own ZeroMQ context), so any
// number may run at once on any threads. Failures are exceptions: those of the
// request broker (ipc_tools::TimeoutError, BadReply, BadRequest, zmq::error_t,
// std::system_error) pass through unchanged, and a reply of the wrong kind
// throws ipc_tools::InvalidResponse.

#include <cstdint>
#include <string>
#include <vector>

namespace ipc_tools {
class Message;
}

namespace basecall_service::server_proxy {

// Tag type of the queries' trace domain.
struct Trace {};

// One barcode kit as the server describes it.
struct BarcodeKitRecord {
    std::string kit_name;
    std::int32_t first_index{0};
    std::int32_t last_index{0};
    std::int32_t first_inner_index{0};
    std::int32_t last_inner_index{0};
    bool is_dual{false};
    bool is_both_ends{false};
    bool has_variant_12a{false};
    std::string name_pattern;
};

// One LAMP kit as the server describes it.
struct LampKitRecord {
    std::string kit_name;
    std::int32_t first_index{0};
    std::int32_t last_index{0};
    std::string name_pattern;
    std::vector<std::string> targets;
};

struct ClientStatisticsRecord {
    std::uint32_t input_read_count{0};
    std::uint32_t output_read_count{0};
};

// The server's read counters, and one entry per client it knows.
struct ServerStatisticsRecord {
    std::uint64_t lifetime_reads_in{0};
    std::uint64_t lifetime_reads_out{0};
    std::uint64_t period_reads_in{0};
    std::uint64_t period_reads_out{0};
    std::vector<ClientStatisticsRecord> client_statistics;
};

// `timeout_ms` is the broker's poll time-out: an absent server is reported
// after four polls.
std::vector<BarcodeKitRecord> get_barcode_kits(std::string server_address, unsigned timeout_ms);
std::vector<LampKitRecord> get_lamp_kits(std::string server_address, unsigned timeout_ms);
// The server's internal state as JSON text.
std::string get_server_internal_state(std::string server_address, unsigned timeout_ms);
// The reply text is the help text, a line feed and the version; throws
// InvalidResponse when nothing follows the last line feed.
void get_server_minimap_help_and_version(std::string& help_text,
                                         std::string& version_text,
                                         std::string server_address,
                                         unsigned timeout_ms);
ServerStatisticsRecord get_server_statistics(std::string server_address, unsigned timeout_ms);

// The second half of each query above: its reply turned into values, with
// ipc_tools::InvalidResponse for a reply of the wrong kind, a help text
// without a version, or kit lists whose records would hold far more than
// the reply carries (server_reply::HeldBytesBudget).
std::vector<BarcodeKitRecord> read_barcode_kits(ipc_tools::Message& reply);
std::vector<LampKitRecord> read_lamp_kits(ipc_tools::Message& reply);
std::string read_server_internal_state(ipc_tools::Message& reply);
void read_minimap_help_and_version(ipc_tools::Message& reply,
                                   std::string& help_text,
                                   std::string& version_text);
ServerStatisticsRecord read_server_statistics(ipc_tools::Message& reply);

}  // namespace basecall_service::server_proxy

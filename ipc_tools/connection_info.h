#pragma once

#include "data_model/metadata.h"

#include <optional>
#include <string>

namespace ipc_tools {

// What one connect registers with. Plain copyable record.
struct ConnectionInfo {
    std::string config_name;
    std::string client_name;
    std::string barcode_kits;
    std::string align_ref;           // alignment index file, absolute
    std::string minimap_opt_string;  // aligner options
    std::string bed_file;            // absolute
    std::string align_type;
    int priority = 2;  // plovan::Read::Priority numbers
    quarn::data_wrappers::Metadata params;
    unsigned int connection_timeout = 0;  // milliseconds, sent as timeout_interval

    // Throws std::invalid_argument when a text that goes into a request would
    // add items of its own: ":>" in config_name (LOAD_CONFIG, CONNECT),
    // align_ref (LOAD_INDEX) or bed_file (LOAD_BED); ">" in client_name,
    // minimap_opt_string or a parameter value; a NUL character in any of
    // them, where the server would end the text. Passes on the exceptions of
    // serialise_parameters. The registration calls it before its first
    // request, so a refused text reaches the server in no request at all.
    void check_texts() const;

    // The CONNECT text: config_name ":" ">timeout_interval=..." ">client_name=..."
    // and the serialised parameters. Makes align_ref and bed_file absolute
    // first (hence non-const). Runs check_texts before anything is built, and
    // passes on the exceptions of make_absolute_path and serialise_parameters.
    std::string to_config_string();

    // The CONNECT value: 2 - priority for priorities up to 2 (negative ones
    // included), otherwise the priority unchanged.
    int wire_priority() const noexcept;
};

// The CONNECT value for a client priority (see ConnectionInfo::wire_priority).
int wire_priority(int priority) noexcept;

// The identity the server gives a registered client.
struct ConnectedInfo {
    std::string server_version;
    std::string minimap_version;
    std::string client_uid;  // the connection id of every later message

    // Reads a CONNECTED text (traced in the domain "ipc_tools::ConnectedInfo"); nothing when it does not parse or lacks one of
    // client_uid, server_version and minimap_version.
    static std::optional<ConnectedInfo> parse(const std::string& text);
};

}  // namespace ipc_tools

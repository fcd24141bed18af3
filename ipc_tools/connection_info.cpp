/*
 * Builds the CONNECT text and priority from a client's registration settings and parses the
 * server's CONNECTED reply into the client's identity. check_texts runs before any text is built,
 * so a refused value throws before to_config_string changes any field.
 */
#include "ipc_tools/connection_info.h"

#include "common/diagnostics/tracing/trace_domain.h"
#include "common/utils/process_utils.h"
#include "ipc_tools/parameters.h"

#include <stdexcept>

namespace ipc_tools {

int wire_priority(int priority) noexcept {
    // For example, priority 0 gives 2, 2 gives 0, and 5 passes unchanged.
    return priority <= 2 ? 2 - priority : priority;
}

int ConnectionInfo::wire_priority() const noexcept {
    return ipc_tools::wire_priority(priority);
}

void ConnectionInfo::check_texts() const {
    // Unescaped, such values could change what the server loads.
    check_leading_text("configuration name", config_name);
    check_leading_text("alignment index path", align_ref);
    check_leading_text("BED file path", bed_file);
    check_item_value("client name", client_name);
    check_item_value("aligner option text", minimap_opt_string);
    // The result is discarded: the call is made only for the exceptions bad parameters raise.
    serialise_parameters(params);
}

std::string ConnectionInfo::to_config_string() {
    // It runs first, so a refused text throws before align_ref and bed_file are rewritten.
    check_texts();
    align_ref = common::make_absolute_path(align_ref);
    bed_file = common::make_absolute_path(bed_file);
    const std::string parameters = serialise_parameters(params);
    return config_name + ":" + format_parameter(timeout_interval_key(), connection_timeout) + ">" +
            client_name_key() + "=" + client_name + parameters;
}

std::optional<ConnectedInfo> ConnectedInfo::parse(const std::string& text) {
    auto scope = common::diagnostics::tracing::TraceDomain<ConnectedInfo>::trace_scope("parse");
    scope.trace(text);
    const auto items = parse_parameter_string(text);
    if (!items) {
        return std::nullopt;
    }
    const auto uid = items->find(client_uid_key());
    const auto server = items->find(server_version_key());
    const auto minimap = items->find(minimap_version_key());
    // Any of the three keys missing gives nothing, while extra keys are ignored.
    if (uid == items->end() || server == items->end() || minimap == items->end()) {
        return std::nullopt;
    }
    ConnectedInfo info;
    info.server_version = server->second;
    info.minimap_version = minimap->second;
    info.client_uid = uid->second;
    return info;
}

}  // namespace ipc_tools

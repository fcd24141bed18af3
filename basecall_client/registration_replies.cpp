/*
 * Turns single server replies from the registration dialogue into results: load outcomes, config
 * details, an index's SAM header and the CONNECTED identity. Each public reader first checks the
 * reply type, then walks the flatbuffer payload through the server_reply helpers. On any mismatch
 * it fills the caller's ConnectionErrorInfo with a code and a text and returns a refused state or
 * nullopt, without throwing. The helpers in the anonymous namespace pick refusal codes, build
 * quoted refusal texts and copy one config record. Nothing is kept between calls.
 */
#include "basecall_client/registration_replies.h"

#include "basecall_client/server_reply_reading.h"

namespace basecall_service::registration_replies {

namespace {

using ipc_tools::MessageType;

// The code follows the request kind. The reply type matters only for LOAD_INDEX, where
// INVALID_ALIGNER_OPTIONS separates bad options from a missing index. Example: a refused LOAD_BED
// gives bed_file_unavailable whatever the refusal type.
ConnectionError load_refusal_code(MessageType request_type, MessageType reply_type) {
    switch (request_type) {
        case ipc_tools::LOAD_CONFIG: return ConnectionError::basecall_config_unavailable;
        case ipc_tools::LOAD_INDEX:
            return reply_type == ipc_tools::INVALID_ALIGNER_OPTIONS
                    ? ConnectionError::invalid_aligner_options
                    : ConnectionError::align_index_unavailable;
        case ipc_tools::LOAD_BED: return ConnectionError::bed_file_unavailable;
        // A request kind other than the three loads still gets a code, failed.
        default: return ConnectionError::failed;
    }
}

// Closes the parenthesis that each caller's text opens. Example: a text ending in "loaded " with
// value cfg gives a message ending in loaded "cfg").
std::string quoted_refusal(const std::string& text, const std::string& value) {
    return text + "\"" + value + "\").";
}

// Copies the numeric fields and converts the wire strings. beam_cut and beam_width are not read
// from the reply and keep their ConfigDetails defaults of 100 and 40.
ConfigDetails config_details(const ipc_tools::schema::ConfigDetailsData& config,
                             const std::string& config_name) {
    ConfigDetails details;
    details.qscore_offset = config.qscore_offset();
    details.qscore_scale = config.qscore_scale();
    details.temp_weight = config.temp_weight();
    details.temp_bias = config.temp_bias();
    details.model_stride = config.model_stride();
    details.label_length = config.label_length();
    // The caller's name is stored; it equals the wire name that matched.
    details.config_name = config_name;
    details.model_type = server_reply::wire_string(config.model_type());
    details.model_version_id = server_reply::wire_string(config.model_version_id());
    details.int8_mode = config.int8_mode();
    details.duplex = config.duplex();
    return details;
}

}  // namespace

LoadState read_load_reply(MessageType request_type,
                          ipc_tools::Message& reply,
                          ConnectionErrorInfo& error) {
    const MessageType reply_type = reply.get_type();
    switch (reply_type) {
        case ipc_tools::SUCCESS: return LoadState::loaded;
        // LOADING leaves error untouched, since it is not a failure; the caller is to ask again.
        case ipc_tools::LOADING: return LoadState::loading;
        // Both refusal types carry the server's own text in the error.
        case ipc_tools::REQUEST_FAILED:
        case ipc_tools::INVALID_ALIGNER_OPTIONS:
            error = {load_refusal_code(request_type, reply_type),
                     server_reply::message_text(reply)};
            return LoadState::refused;
        // Any other reply type is refused as invalid_response, and the text names both the request
        // type and the reply type.
        default:
            error = {ConnectionError::invalid_response,
                     "Error. Load request '" + ipc_tools::to_string(request_type) +
                             "' received an invalid reply type: " +
                             ipc_tools::to_string(reply_type)};
            return LoadState::refused;
    }
}

std::optional<ConfigDetails> read_config_details(ipc_tools::Message& reply,
                                                 const std::string& config_name,
                                                 ConnectionErrorInfo& error) {
    // A reply of the wrong kind is rejected before its payload is looked at.
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        error = {ConnectionError::invalid_response,
                 "Could not get details from server (invalid reply type). " +
                         ipc_tools::to_string(reply.get_type())};
        return std::nullopt;
    }
    const auto* configs = server_reply::server_configs(reply);
    // Either the configs table or its list may be absent. Both cases fall through to the
    // not-listed error instead of being dereferenced.
    if (configs != nullptr && configs->configs() != nullptr) {
        // Null entries are skipped. The first entry whose name equals config_name wins, and later
        // entries with the same name are never looked at.
        for (const auto* config : *configs->configs()) {
            if (config != nullptr &&
                server_reply::wire_string(config->config_name()) == config_name) {
                return config_details(*config, config_name);
            }
        }
    }
    // Reached when the list is absent, is empty or lacks the name, so all three cases give
    // basecall_config_unavailable.
    error = {ConnectionError::basecall_config_unavailable,
             "could not retrieve details for config from server: " + config_name};
    return std::nullopt;
}

std::optional<std::string> read_alignment_sam_header(ipc_tools::Message& reply,
                                                     const std::string& align_ref,
                                                     ConnectionErrorInfo& error) {
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        error = {ConnectionError::invalid_response,
                 "Could not get alignment indices from server (invalid reply type). " +
                         ipc_tools::to_string(reply.get_type())};
        return std::nullopt;
    }
    const auto* configs = server_reply::server_configs(reply);
    // The same scan as read_config_details, here over the indices, matching file_name against
    // align_ref.
    if (configs != nullptr && configs->indices() != nullptr) {
        for (const auto* index : *configs->indices()) {
            if (index != nullptr && server_reply::wire_string(index->file_name()) == align_ref) {
                return server_reply::wire_string(index->sam_header());
            }
        }
    }
    // As above, a missing list and a missing entry give the same align_index_unavailable error.
    error = {ConnectionError::align_index_unavailable,
             "Could not retrieve alignment file header for: " + align_ref};
    return std::nullopt;
}

std::optional<ipc_tools::ConnectedInfo> read_connect_reply(ipc_tools::Message& reply,
                                                           const ipc_tools::ConnectionInfo& info,
                                                           ConnectionErrorInfo& error) {
    switch (reply.get_type()) {
        case ipc_tools::CONNECTED: {
            // A CONNECTED reply whose text does not parse is bad_reply, not invalid_response,
            // because the type itself was right.
            auto connected = ipc_tools::ConnectedInfo::parse(server_reply::message_text(reply));
            if (!connected) {
                error = {ConnectionError::bad_reply, "Could not parse CONNECTED message data"};
                return std::nullopt;
            }
            // Every later request carries the id; without one the server could
            // never recognise this client again.
            if (connected->client_uid.empty()) {
                error = {ConnectionError::bad_reply, "CONNECTED message gave an empty client id"};
                return std::nullopt;
            }
            return connected;
        }
        // Each refusal text quotes what this client asked for, taken from info, so the message
        // shows the client's own value.
        case ipc_tools::INVALID_CONFIG:
            error = {ConnectionError::basecall_config_unavailable,
                     quoted_refusal("Could not register on server (connection refused, the "
                                    "requested basecall config is not currently loaded ",
                                    info.config_name)};
            return std::nullopt;
        case ipc_tools::INVALID_BARCODE_KIT:
            error = {ConnectionError::barcode_kit_unavailable,
                     quoted_refusal("Could not register on server (connection refused due to "
                                    "unsupported barcoding kit ",
                                    info.barcode_kits)};
            return std::nullopt;
        case ipc_tools::INVALID_INDEX:
            // The index refusal quotes the pair as align_ref|minimap_opt_string, since the
            // combination of the two was refused.
            error = {ConnectionError::align_index_unavailable,
                     quoted_refusal("Could not register on server (connection refused due to "
                                    "unsupported alignment index|options combination ",
                                    info.align_ref + "|" + info.minimap_opt_string)};
            return std::nullopt;
        case ipc_tools::INVALID_BED:
            error = {ConnectionError::bed_file_unavailable,
                     quoted_refusal("Could not register on server (connection refused, the "
                                    "requested bed file is not currently loaded ",
                                    info.bed_file)};
            return std::nullopt;
        case ipc_tools::INDEX_NO_SEQ:
            error = {ConnectionError::align_index_no_seq,
                     quoted_refusal("Could not register on server (connection refused due to "
                                    "full alignment not being supported by alignment index ",
                                    info.align_ref)};
            return std::nullopt;
        // Any other reply type, including a success type from some other request, counts as
        // invalid_response.
        default:
            error = {ConnectionError::invalid_response,
                     "Could not register on server (invalid response)."};
            return std::nullopt;
    }
}

}  // namespace basecall_service::registration_replies

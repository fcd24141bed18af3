#pragma once

// What the registration dialogue reads from the server's replies: whether a
// load went through, the details of the loaded configuration, the SAM header
// of the loaded index and the identity that CONNECT gives. Each reader looks
// at one reply alone and keeps nothing, so any bytes can be fed to it.

#include "basecall_client/client_connection_state.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/message.h"
#include "ipc_tools/message_type.h"

#include <cstdint>
#include <optional>
#include <string>

namespace basecall_service {

// The connected basecalling configuration as the server describes it.
struct ConfigDetails {
    float qscore_offset{0.0f};
    float qscore_scale{1.0f};
    float temp_weight{0.0f};
    float temp_bias{0.0f};
    std::uint64_t model_stride{1};
    std::uint64_t label_length{1};
    std::string config_name;
    std::string model_type;
    std::string model_version_id;
    float beam_cut{100.0f};
    std::uint64_t beam_width{40};
    bool int8_mode{false};
    bool duplex{false};
};

namespace registration_replies {

enum class LoadState { loaded, loading, refused };

// The reply to a LOAD_CONFIG, LOAD_INDEX or LOAD_BED request of `request_type`:
// SUCCESS is loaded, LOADING asks to be asked again, anything else is refused
// with `error` saying why.
LoadState read_load_reply(ipc_tools::MessageType request_type,
                          ipc_tools::Message& reply,
                          ConnectionErrorInfo& error);

// The details of `config_name` from the reply to GET_CONFIGS; nothing, with
// `error`, when the reply is of another kind or does not list it.
std::optional<ConfigDetails> read_config_details(ipc_tools::Message& reply,
                                                 const std::string& config_name,
                                                 ConnectionErrorInfo& error);

// The SAM header of the index `align_ref` from the reply to GET_INDICES;
// nothing, with `error`, when the reply is of another kind or does not list it.
std::optional<std::string> read_alignment_sam_header(ipc_tools::Message& reply,
                                                     const std::string& align_ref,
                                                     ConnectionErrorInfo& error);

// The identity from the reply to a CONNECT made with `info`; nothing, with
// `error`, for a refusal, a reply of another kind or a CONNECTED text that
// does not parse or gives no client id.
std::optional<ipc_tools::ConnectedInfo> read_connect_reply(ipc_tools::Message& reply,
                                                           const ipc_tools::ConnectionInfo& info,
                                                           ConnectionErrorInfo& error);

}  // namespace registration_replies
}  // namespace basecall_service

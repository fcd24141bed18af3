// Arbitrary bytes as the server's reply to each request of the registration
// dialogue: LOAD_CONFIG, LOAD_INDEX and LOAD_BED, GET_CONFIGS, GET_INDICES and
// CONNECT (whose CONNECTED text is parsed into the client's identity).
//
// Input: the reply's bytes. A reply the request broker would refuse (too
// short, another protocol, not verifiable) is skipped, as the broker never
// hands one on. Whatever the reply, no reader may crash, throw, or make the
// client keep more than the reply carried (plus the fixed text of an error).

#include "basecall_client/registration_replies.h"
#include "fuzz/received_reply.h"
#include "ipc_tools/connection_info.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using basecall_service::ConnectionErrorInfo;
using plovan_fuzz::received_reply;
namespace replies = basecall_service::registration_replies;

// The fixed part of the longest error text, with the caller's names in it.
constexpr std::size_t error_text_allowance = 1024;

void check_held(std::size_t held, std::size_t received) {
    if (held > received + error_text_allowance) {
        std::abort();  // the client would keep more than the reply carried
    }
}

ipc_tools::ConnectionInfo connection_info() {
    ipc_tools::ConnectionInfo info;
    info.config_name = "dna_fast";
    info.client_name = "fuzz";
    info.barcode_kits = "KIT-1";
    info.align_ref = "/refs/genome.mmi";
    info.minimap_opt_string = "-k 15";
    info.bed_file = "/refs/targets.bed";
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!received_reply(data, size)) {
        return 0;
    }
    const ipc_tools::ConnectionInfo info = connection_info();
    // Each reader gets a reply of its own, as each request does.
    for (const auto type : {ipc_tools::LOAD_CONFIG, ipc_tools::LOAD_INDEX, ipc_tools::LOAD_BED}) {
        auto reply = received_reply(data, size);
        ConnectionErrorInfo error;
        replies::read_load_reply(type, *reply, error);
        check_held(error.message.size(), size);
    }
    {
        auto reply = received_reply(data, size);
        ConnectionErrorInfo error;
        const auto details = replies::read_config_details(*reply, info.config_name, error);
        const std::size_t held = details ? details->config_name.size() +
                        details->model_type.size() + details->model_version_id.size()
                                         : error.message.size();
        check_held(held, size + info.config_name.size());
    }
    {
        auto reply = received_reply(data, size);
        ConnectionErrorInfo error;
        const auto header = replies::read_alignment_sam_header(*reply, info.align_ref, error);
        check_held(header ? header->size() : error.message.size(), size);
    }
    {
        auto reply = received_reply(data, size);
        ConnectionErrorInfo error;
        const auto connected = replies::read_connect_reply(*reply, info, error);
        if (connected && connected->client_uid.empty()) {
            std::abort();  // no later request could name this client
        }
        const std::size_t held = connected ? connected->client_uid.size() +
                        connected->server_version.size() + connected->minimap_version.size()
                                           : error.message.size();
        check_held(held, size);
    }
    return 0;
}

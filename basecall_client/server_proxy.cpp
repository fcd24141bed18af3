/*
 * One-shot queries to the server, made outside any registered connection. Each get_* function
 * opens its own RequestBroker, sends one request, and passes the reply to the matching read_*
 * function. That function checks the reply type and decodes the flatbuffer payload, throwing
 * ipc_tools::InvalidResponse on a wrong type or a bad payload. The kit lists are charged against a
 * HeldBytesBudget built from the reply, so that a reply whose records would hold far more than it
 * carries is rejected. Exceptions from the broker itself go to the caller unchanged.
 */
#include "basecall_client/server_proxy.h"

#include "basecall_client/request_broker_adapter.h"
#include "basecall_client/server_reply_reading.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"
#include "ipc_tools/request_broker.h"

namespace basecall_service::server_proxy {

namespace {

using Domain = common::diagnostics::tracing::TraceDomain<Trace>;
using ipc_tools::MessageType;

// One request on a channel of its own; the broker (socket and context) goes
// with the call, also when it throws.
ipc_tools::Message send_one_request(const std::string& server_address,
                                    unsigned timeout_ms,
                                    ipc_tools::Message request) {
    ipc_tools::RequestBroker broker;
    // The same clamp as the adapter uses, so a time-out of 0 does not fail every request at once.
    broker.prepare_connection(server_address,
                              static_cast<std::uint64_t>(to_broker_timeout(timeout_ms)));
    ipc_tools::Message reply;
    broker.send_request(request, reply);
    return reply;
}

// Only the type is set; the other arguments are empty or zero.
ipc_tools::Message simple_request(MessageType type) {
    return ipc_tools::Message(type, "", 0, "");
}

// traced decides only whether the text is traced first. The exception is the same either way.
[[noreturn]] void throw_invalid_response(const std::string& text, bool traced) {
    if (traced) {
        Domain::trace("invalid_response", text);
    }
    throw ipc_tools::InvalidResponse(text);
}

BarcodeKitRecord create_barcode_kit(const ipc_tools::schema::BarcodingArrangement& arrangement) {
    auto scope = Domain::trace_scope("create_barcode_kit");
    BarcodeKitRecord kit;
    kit.kit_name = server_reply::wire_string(arrangement.kit_name());
    kit.first_index = arrangement.first_index();
    kit.last_index = arrangement.last_index();
    kit.first_inner_index = arrangement.first_inner_index();
    kit.last_inner_index = arrangement.last_inner_index();
    kit.is_dual = arrangement.is_dual();
    kit.is_both_ends = arrangement.is_both_ends();
    kit.has_variant_12a = arrangement.has_variant_12a();
    kit.name_pattern = server_reply::wire_string(arrangement.name_pattern());
    return kit;
}

LampKitRecord create_lamp_kit(const ipc_tools::schema::LampArrangement& arrangement) {
    auto scope = Domain::trace_scope("create_lamp_kit");
    LampKitRecord kit;
    kit.kit_name = server_reply::wire_string(arrangement.kit_name());
    kit.first_index = arrangement.first_index();
    kit.last_index = arrangement.last_index();
    kit.name_pattern = server_reply::wire_string(arrangement.name_pattern());
    // The targets list is optional; when it is absent the kit has no targets.
    if (const auto* targets = arrangement.targets()) {
        for (const auto* target : *targets) {
            kit.targets.push_back(server_reply::wire_string(target));
        }
    }
    return kit;
}

// The bytes a kit record holds once built from `arrangement`.
template <typename Record>
std::size_t held_bytes(const flatbuffers::String* kit_name,
                       const flatbuffers::String* name_pattern) {
    // Counts the record itself plus the characters of both strings. Example: a 5-character name
    // and a 10-character pattern cost sizeof(Record) + 15.
    return sizeof(Record) + (kit_name == nullptr ? 0 : kit_name->size()) +
            (name_pattern == nullptr ? 0 : name_pattern->size());
}

[[noreturn]] void throw_over_budget(const std::string& what) {
    throw_invalid_response("Could not retrieve " + what +
                                   " from server, invalid reply: its records would hold far "
                                   "more than the reply carries",
                           true);
}

std::vector<BarcodeKitRecord> extract_barcoding_arrangements(ipc_tools::Message& reply) {
    auto scope = Domain::trace_scope("extract_barcoding_arrangements");
    std::vector<BarcodeKitRecord> kits;
    server_reply::HeldBytesBudget budget(reply);
    const auto* configs = server_reply::server_configs(reply);
    if (configs != nullptr && configs->barcoding_arrangements() != nullptr) {
        for (const auto* arrangement : *configs->barcoding_arrangements()) {
            // Each record is charged before it is built, so an oversized list throws before its
            // excess records are ever built.
            if (!budget.take(held_bytes<BarcodeKitRecord>(arrangement->kit_name(),
                                                          arrangement->name_pattern()))) {
                throw_over_budget("barcode kits");
            }
            kits.push_back(create_barcode_kit(*arrangement));
        }
    }
    return kits;
}

std::vector<LampKitRecord> extract_lamp_arrangements(ipc_tools::Message& reply) {
    auto scope = Domain::trace_scope("extract_lamp_arrangements");
    std::vector<LampKitRecord> kits;
    server_reply::HeldBytesBudget budget(reply);
    const auto* configs = server_reply::server_configs(reply);
    if (configs != nullptr && configs->lamp_arrangements() != nullptr) {
        for (const auto* arrangement : *configs->lamp_arrangements()) {
            // Besides the name and the pattern, each target costs a std::string object plus its
            // characters.
            std::size_t bytes =
                    held_bytes<LampKitRecord>(arrangement->kit_name(), arrangement->name_pattern());
            if (const auto* targets = arrangement->targets()) {
                for (const auto* target : *targets) {
                    bytes += sizeof(std::string) + target->size();
                }
            }
            // Charged once per kit, after all its targets are counted.
            if (!budget.take(bytes)) {
                throw_over_budget("lamp kits");
            }
            kits.push_back(create_lamp_kit(*arrangement));
        }
    }
    return kits;
}

ServerStatisticsRecord get_stats_from_message(ipc_tools::Message& reply) {
    auto scope = Domain::trace_scope("get_stats_from_message");
    ServerStatisticsRecord statistics;
    // A payload of another kind gives null, and the statistics then keep their defaults instead of
    // failing.
    const auto* data = reply.get_message_data()->payload_as_StatisticsData();
    if (data == nullptr) {
        return statistics;
    }
    statistics.lifetime_reads_in = data->lifetime_reads_in();
    statistics.lifetime_reads_out = data->lifetime_reads_out();
    statistics.period_reads_in = data->period_reads_in();
    statistics.period_reads_out = data->period_reads_out();
    if (const auto* clients = data->client_statistics()) {
        for (const auto* client : *clients) {
            // Only the two read counts of each client are kept.
            statistics.client_statistics.push_back(
                    {client->input_read_count(), client->output_read_count()});
        }
    }
    return statistics;
}

}  // namespace

std::vector<BarcodeKitRecord> read_barcode_kits(ipc_tools::Message& reply) {
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        // This type error is thrown without tracing, as in read_lamp_kits, unlike the state,
        // minimap and statistics readers.
        throw_invalid_response("Could not retrieve barcode kits from server, invalid reply: " +
                                       ipc_tools::to_string(reply.get_type()),
                               false);
    }
    return extract_barcoding_arrangements(reply);
}

std::vector<LampKitRecord> read_lamp_kits(ipc_tools::Message& reply) {
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        throw_invalid_response("Could not retrieve lamp kits from server, invalid reply: " +
                                       ipc_tools::to_string(reply.get_type()),
                               false);
    }
    return extract_lamp_arrangements(reply);
}

std::string read_server_internal_state(ipc_tools::Message& reply) {
    if (reply.get_type() != ipc_tools::RESPONSE) {
        throw_invalid_response("Could not retrieve state from server, invalid reply: " +
                                       ipc_tools::to_string(reply.get_type()),
                               true);
    }
    return server_reply::message_text(reply);
}

void read_minimap_help_and_version(ipc_tools::Message& reply,
                                   std::string& help_text,
                                   std::string& version_text) {
    if (reply.get_type() != ipc_tools::RESPONSE) {
        std::string text = "Could not retrieve minimap help from server, invalid reply: " +
                ipc_tools::to_string(reply.get_type());
        // A REQUEST_FAILED reply adds the server's own text to the message.
        if (reply.get_type() == ipc_tools::REQUEST_FAILED) {
            text += " " + server_reply::message_text(reply);
        }
        throw_invalid_response(text, true);
    }
    const std::string text = server_reply::message_text(reply);
    // The version is the text after the last line feed. Example: "usage\nX" gives help "usage" and
    // version "X".
    const auto last_line_feed = text.rfind('\n');
    // No line feed, or one at the very end, leaves no version text, and that is an error.
    if (last_line_feed == std::string::npos || last_line_feed + 1 == text.size()) {
        throw_invalid_response(
                "Could not retrieve minimap help from server, invalid reply, missing version "
                "information",
                true);
    }
    // The help excludes the separating line feed.
    help_text = text.substr(0, last_line_feed);
    version_text = text.substr(last_line_feed + 1);
}

ServerStatisticsRecord read_server_statistics(ipc_tools::Message& reply) {
    if (reply.get_type() != ipc_tools::RETURN_STATISTICS) {
        throw_invalid_response("Could not retrieve statistics from server, invalid reply: " +
                                       ipc_tools::to_string(reply.get_type()),
                               true);
    }
    return get_stats_from_message(reply);
}

std::vector<BarcodeKitRecord> get_barcode_kits(std::string server_address, unsigned timeout_ms) {
    auto scope = Domain::trace_scope("get_barcode_kits");
    // Broker errors, a time-out included, propagate as exceptions before any reply is read.
    ipc_tools::Message reply = send_one_request(server_address, timeout_ms,
                                                simple_request(ipc_tools::GET_BARCODE_KITS));
    return read_barcode_kits(reply);
}

std::vector<LampKitRecord> get_lamp_kits(std::string server_address, unsigned timeout_ms) {
    auto scope = Domain::trace_scope("get_lamp_kits");
    ipc_tools::Message reply =
            send_one_request(server_address, timeout_ms, simple_request(ipc_tools::GET_LAMP_KITS));
    return read_lamp_kits(reply);
}

std::string get_server_internal_state(std::string server_address, unsigned timeout_ms) {
    auto scope = Domain::trace_scope("get_server_internal_state");
    ipc_tools::Message reply =
            send_one_request(server_address, timeout_ms,
                             ipc_tools::Message(ipc_tools::QueryCode::internal_state, ""));
    return read_server_internal_state(reply);
}

void get_server_minimap_help_and_version(std::string& help_text,
                                         std::string& version_text,
                                         std::string server_address,
                                         unsigned timeout_ms) {
    auto scope = Domain::trace_scope("get_server_minimap_help_and_version");
    ipc_tools::Message reply = send_one_request(
            server_address, timeout_ms,
            ipc_tools::Message(ipc_tools::QueryCode::minimap_help_and_version, ""));
    read_minimap_help_and_version(reply, help_text, version_text);
    // Traced only after a successful decode, since a bad reply has already thrown.
    scope.trace("help: " + help_text);
    scope.trace("version: " + version_text);
}

ServerStatisticsRecord get_server_statistics(std::string server_address, unsigned timeout_ms) {
    auto scope = Domain::trace_scope("get_server_statistics");
    ipc_tools::Message reply =
            send_one_request(server_address, timeout_ms, simple_request(ipc_tools::GET_STATISTICS));
    return read_server_statistics(reply);
}

}  // namespace basecall_service::server_proxy

/*
 * Each server query opens a trace scope that records the address and timeout, then runs its work
 * through run_guarded_query. The work calls the matching proxy function and copies the reply into
 * the caller's out-parameters. The work lambda itself only ever yields Result::success, so any
 * other Result comes from run_guarded_query. Error text goes to a sink that discards it, except in
 * the minimap help query, whose sink logs it.
 */
#include "plovan/server_query.h"

#include "basecall_client/server_proxy.h"
#include "client_api/src/guarded_query.h"
#include "client_api/src/server_information.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "common/logger/logging.h"

#include <utility>

namespace plovan::server_query {

// Tag type of the queries' trace domain.
struct Trace {};

namespace {

namespace proxy = basecall_service::server_proxy;
using Domain = common::diagnostics::tracing::TraceDomain<Trace>;

void ignore_error(const std::string&) {}

// Opens the query's trace scope and runs `work` through the guarded runner.
template <typename Work>
Result run_query(const char* name,
                 const std::string& address,
                 unsigned timeout_ms,
                 Work&& work,
                 void (*error_sink)(const std::string&) = ignore_error) {
    // The scope lives until run_query returns, so it spans the whole guarded call.
    auto scope = Domain::trace_scope(name);
    scope.trace("address: " + address);
    scope.trace("timeout: " + std::to_string(timeout_ms));
    return run_guarded_query(
            [&]() {
                work();
                return Result::success;
            },
            error_sink);
}

void log_minimap_help_error(const std::string& text) {
    PLOVAN_LOG_ERROR << text;
}

}  // namespace

Result get_barcode_kits(std::vector<BarcodeKitDefinition>& kits,
                        std::string address,
                        unsigned timeout_ms) {
    return run_query("get_barcode_kits", address, timeout_ms, [&] {
        // All records are fetched before any is added, so a throwing proxy call leaves kits as it
        // was.
        auto records = proxy::get_barcode_kits(address, timeout_ms);
        for (auto& kit : records) {
            // Entries are appended after whatever kits already holds, because the vector is never
            // cleared first.
            kits.emplace_back(std::move(kit.kit_name), kit.first_index, kit.last_index,
                              kit.first_inner_index, kit.last_inner_index, kit.is_dual,
                              kit.is_both_ends, kit.has_variant_12a, std::move(kit.name_pattern));
        }
    });
}

Result get_lamp_kits(std::vector<LampKitDefinition>& kits,
                     std::string address,
                     unsigned timeout_ms) {
    return run_query("get_lamp_kits", address, timeout_ms, [&] {
        auto records = proxy::get_lamp_kits(address, timeout_ms);
        for (auto& kit : records) {
            kits.emplace_back(std::move(kit.kit_name), kit.first_index, kit.last_index,
                              std::move(kit.name_pattern), std::move(kit.targets));
        }
    });
}

Result get_server_information(std::string& information, std::string address, unsigned timeout_ms) {
    return run_query("get_server_information", address, timeout_ms, [&] {
        // The whole internal state is fetched and only its ServerInformation member is kept.
        // information is assigned only after extraction succeeds, so a reply without that member
        // throws and leaves it unchanged.
        information =
                extract_server_information(proxy::get_server_internal_state(address, timeout_ms));
    });
}

Result get_server_internal_state(std::string& state, std::string address, unsigned timeout_ms) {
    return run_query("get_server_internal_state", address, timeout_ms,
                     [&] { state = proxy::get_server_internal_state(address, timeout_ms); });
}

Result get_server_minimap_help(std::string& help_text,
                               std::string& version_text,
                               std::string address,
                               unsigned timeout_ms) {
    // This is the only query given a logging sink, so its error text reaches the log at error
    // level.
    return run_query(
            "get_server_minimap_help", address, timeout_ms,
            [&] {
                proxy::get_server_minimap_help_and_version(help_text, version_text, address,
                                                           timeout_ms);
            },
            log_minimap_help_error);
}

Result get_server_statistics(ServerStatistics& statistics,
                             std::string address,
                             unsigned timeout_ms) {
    return run_query("get_server_statistics", address, timeout_ms, [&] {
        const auto record = proxy::get_server_statistics(address, timeout_ms);
        // The four totals are overwritten, but client entries are appended below. Reusing one
        // ServerStatistics object therefore accumulates client entries from earlier calls.
        statistics.lifetime_reads_in = record.lifetime_reads_in;
        statistics.lifetime_reads_out = record.lifetime_reads_out;
        statistics.period_reads_in = record.period_reads_in;
        statistics.period_reads_out = record.period_reads_out;
        for (const auto& client : record.client_statistics) {
            statistics.client_statistics.push_back(
                    {client.input_read_count, client.output_read_count});
        }
    });
}

}  // namespace plovan::server_query

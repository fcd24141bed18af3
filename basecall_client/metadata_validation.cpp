/*
 * Checks, only while the trace domain is enabled, that each listed barcode key is present exactly
 * when barcode_arrangement is. The first key that disagrees raises a process-wide counter and
 * yields one trace line with the caller's context, the key, read id, tag and running count;
 * failed_metadata_validation_count reads the counter.
 */
#include "basecall_client/metadata_validation.h"

#include "basecall_client/metadata_keys.h"
#include "data_model/read_holder.h"

#include <atomic>
#include <vector>

namespace basecall_service {

namespace {

// Atomic, so concurrent callers each get a distinct count; it rises once per failing read, and
// only while tracing is enabled.
std::atomic<std::uint64_t> g_failed_validation_count{0};

// Checked in this order; the first mismatch is the one reported.
const std::vector<const std::string*>& barcode_keys() {
    namespace keys = metadata_keys;
    // Allocated and never freed, so the list stays usable during static destruction, as the key
    // texts it points at do. barcode_arrangement heads it and always agrees with itself.
    static const std::vector<const std::string*>& list =
            *new std::vector<const std::string*>{&keys::barcode_arrangement(),
                                                 &keys::barcode_full_arrangement(),
                                                 &keys::barcode_kit(),
                                                 &keys::barcode_variant(),
                                                 &keys::barcode_score(),
                                                 &keys::barcode_front_id(),
                                                 &keys::barcode_front_score(),
                                                 &keys::barcode_front_refseq(),
                                                 &keys::barcode_front_foundseq(),
                                                 &keys::barcode_front_begin_index(),
                                                 &keys::barcode_rear_id(),
                                                 &keys::barcode_rear_score(),
                                                 &keys::barcode_rear_refseq(),
                                                 &keys::barcode_rear_foundseq(),
                                                 &keys::barcode_rear_end_index(),
                                                 &keys::barcode_mid_front_score(),
                                                 &keys::barcode_mid_rear_score(),
                                                 &keys::lamp_barcode_id(),
                                                 &keys::lamp_barcode_score(),
                                                 &keys::lamp_target_id(),
                                                 &keys::lamp_target_score()};
    return list;
}

}  // namespace

void validate_and_trace_metadata(common::diagnostics::tracing::details::TraceContext& domain,
                                 const interfaces::ReadHolder& read,
                                 const std::function<std::string()>& context) {
    if (!domain.is_enabled()) {
        return;
    }
    const auto& metadata = read.get_metadata();
    const bool has_arrangement = metadata.has(metadata_keys::barcode_arrangement());
    for (const std::string* key : barcode_keys()) {
        // Agreement passes either way; e.g. arrangement present but barcode_kit absent reports a
        // missing key, arrangement absent but barcode_score present reports an unexpected one.
        if (metadata.has(*key) == has_arrangement) {
            continue;
        }
        // Pre-increment yields the new value, so the first failure in the process reports count 1.
        const auto count = ++g_failed_validation_count;
        const std::string* read_id = nullptr;
        const bool has_read_id =
                metadata.get(metadata_keys::read_id(), read_id) && read_id != nullptr;
        // The context callback runs only on failure, so valid reads never pay for building it.
        std::string text = context();
        text += has_arrangement ? " Missing metadata key, barcode_arrangement is present but "
                                : " Unexpected metadata key, barcode_arrangement is missing but ";
        text += *key;
        text += has_arrangement ? " is missing." : " is present.";
        text += " Read ID: " + (has_read_id ? *read_id : std::string("unknown"));
        text += ", Read tag: " + std::to_string(read.get_read_tag());
        text += ", failed validation count: " + std::to_string(count);
        domain.trace("validate_and_trace_metadata", text);
        // Only the first disagreeing key of a read is traced and counted.
        return;
    }
}

std::uint64_t failed_metadata_validation_count() {
    return g_failed_validation_count.load();
}

}  // namespace basecall_service

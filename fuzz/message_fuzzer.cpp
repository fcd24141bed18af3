// Feeds arbitrary bytes through a received Message and reads every field the
// schema offers. The only allowed outcome besides success is
// std::runtime_error; anything else (a crash, a sanitizer report, another
// exception) is a finding.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>
#include <zmq.hpp>

#include "ipc_tools/message.h"
#include "ipc_tools/message_type.h"
#include "ipc_tools/messages_generated.h"

namespace {

namespace schema = ipc_tools::schema;

// Keeps the reads from being optimised away.
volatile std::uint64_t g_sink = 0;

// Adds into the volatile sink. Unsigned addition wraps modulo 2^64, so any total is well defined,
// and every read that reaches here must really happen.
void touch(std::uint64_t value) {
    g_sink = g_sink + value;
}

// Folds scalars into the sink without arithmetic that could overflow or
// convert an out-of-range float.
template <typename T>
std::uint64_t folded(T value) {
    // Floating values turn into 1 when positive and 0 otherwise, NaN included, because converting
    // an out-of-range float such as 1e30f to an integer is undefined.
    if constexpr (std::is_floating_point_v<T>) {
        return value > 0 ? 1u : 0u;
    } else {
        // Integers, bools and enums convert modulo 2^64: -1 becomes 2^64-1 and true becomes 1, all
        // well defined.
        return static_cast<std::uint64_t>(value);
    }
}

// Sums every folded value in unsigned 64-bit arithmetic, so mixed types are fine. For example,
// touch_all(true, -1) gives 1 + (2^64-1), which wraps to 0 without undefined behaviour.
template <typename... Ts>
void touch_all(Ts... values) {
    touch((folded(values) + ...));
}

// A null string means an absent field. size() reads only the length prefix, while str() copies
// every byte, so the whole string body is read where a sanitizer can see an out-of-bounds access.
void touch(const flatbuffers::String* text) {
    if (text != nullptr) {
        touch(text->size());
        touch(text->str().size());
    }
}

// Suits vectors of integral or enum elements. Float vectors go through touch_floats to avoid
// out-of-range conversion.
template <typename T>
void touch_vector(const flatbuffers::Vector<T>* values) {
    if (values == nullptr) {
        return;
    }
    // Reads each element by index up to the stored length, so a length that reaches past the
    // buffer shows up as a bad read.
    for (flatbuffers::uoffset_t i = 0; i < values->size(); ++i) {
        touch(static_cast<std::uint64_t>(values->Get(i)));
    }
}

// Each float becomes a comparison with zero rather than a conversion, so NaN or huge values stay
// defined. NaN != 0 is true, so it counts as 1.
void touch_floats(const flatbuffers::Vector<float>* values) {
    if (values != nullptr) {
        for (const float value : *values) {
            touch(static_cast<std::uint64_t>(value != 0.0f));
        }
    }
}

// Dereferencing an element follows its offset to the string. touch(String*) then handles a null
// result.
void touch_strings(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* values) {
    if (values != nullptr) {
        for (const auto* value : *values) {
            touch(value);
        }
    }
}

// The score is reduced to a comparison rather than converted, matching how other scores are
// folded.
void touch(const schema::EndMatch* match) {
    if (match != nullptr) {
        touch(match->id());
        touch(match->refseq());
        touch(match->foundseq());
        touch(static_cast<std::uint64_t>(match->score() > 0));
        touch(static_cast<std::uint64_t>(match->index()));
    }
}

void touch(const schema::MidMatch* match) {
    if (match != nullptr) {
        touch(match->id());
        touch(static_cast<std::uint64_t>(match->score() > 0));
        touch(static_cast<std::uint64_t>(match->end_index()));
    }
}

// Visits every field of a barcode result. The nested lamp table is read only when it is present.
void touch(const schema::BarcodeResults* results) {
    if (results == nullptr) {
        return;
    }
    touch_all(results->trim_front(), results->trim_rear());
    touch(results->barcode_full_arrangement());
    touch(results->barcode_arrangement());
    touch(results->barcode_kit());
    touch(results->barcode_variant());
    touch(static_cast<std::uint64_t>(results->barcode_score() > 0));
    touch(results->barcode_front());
    touch(results->barcode_rear());
    touch(results->barcode_mid_front());
    touch(results->barcode_mid_rear());
    touch(results->barcode_front_id_inner());
    touch(static_cast<std::uint64_t>(results->barcode_front_score_inner() > 0));
    touch(results->barcode_rear_id_inner());
    touch(static_cast<std::uint64_t>(results->barcode_rear_score_inner() > 0));
    if (const auto* lamp = results->lamp()) {
        touch(lamp->barcode_id());
        touch(lamp->target_id());
        touch_all(lamp->barcode_score(), lamp->target_score());
    }
    touch(results->adapter_front());
    touch(results->adapter_rear());
    touch(results->adapter_mid());
    touch(results->primer_front());
    touch(results->primer_rear());
}

// Absent nested tables and vectors come back as null and are skipped, so an input may leave out
// any of them.
void touch(const schema::CalledData* called) {
    if (called == nullptr) {
        return;
    }
    touch_all(called->total_rows(), called->block_rows(), called->sequence_length(),
              called->state_size());
    touch_all(called->call_score(), called->mean_qscore(), called->stay_prob(), called->step_prob(),
              called->skip_prob(), called->median(), called->med_abs_dev());
    touch_all(called->label_length(), called->model_stride(), called->trimmed_samples());
    touch(called->sequence());
    touch(called->qstring());
    touch(called->basecall_type());
    if (const auto* scaling = called->scaling()) {
        touch_all(scaling->scaling_median(), scaling->scaling_med_abs_dev(), scaling->pt_median(),
                  scaling->ptsd(), scaling->adapter_max());
        touch(scaling->pt_detect_success());
        touch(scaling->scaling_version());
    }
    // The union tag is read even when no matching payload exists. This covers unknown tag values
    // too.
    touch(static_cast<std::uint64_t>(called->events_type()));
    // A generated union accessor returns non-null only when events_type matches. At most one of
    // the two event blocks therefore runs.
    if (const auto* flipflop = called->events_as_FlipflopEvents()) {
        touch_vector(flipflop->movement());
        touch_vector(flipflop->flipflop_trace());
    }
    if (const auto* rle = called->events_as_RleEvents()) {
        touch(rle->rle_count());
        touch_vector(rle->rle_base());
        touch_floats(rle->rle_scale());
        touch_floats(rle->rle_shape());
        touch_floats(rle->rle_weight());
        touch_vector(rle->rle_index());
        touch_vector(rle->rle_runlength());
    }
    if (const auto* mods = called->base_mods()) {
        touch(mods->alphabet());
        touch(mods->long_names());
        touch(mods->context());
        touch_vector(mods->probabilities());
    }
    touch_floats(called->state_data());
    touch(called->barcoding());
    // Each alignment is a table in a vector, and all its scalars are folded in one go.
    if (const auto* alignments = called->alignments()) {
        for (const auto* alignment : *alignments) {
            touch(alignment->genome());
            touch_all(alignment->genome_start(), alignment->genome_end(), alignment->strand_start(),
                      alignment->strand_end(), alignment->num_events(), alignment->num_insertions(),
                      alignment->num_deletions(), alignment->num_aligned(),
                      alignment->num_correct(), alignment->strand_score(), alignment->bed_hits(),
                      alignment->direction(), alignment->mapping_quality());
            touch_all(alignment->coverage(), alignment->identity(), alignment->accuracy());
            touch(alignment->sam_record());
            touch(alignment->bed_lines());
            touch_all(alignment->is_secondary(), alignment->is_supplementary());
        }
    }
    touch(called->model_version_id());
}

// Also reached for each read of a batch, so the same checks run on nested blocks.
void touch(const schema::ReadBlock* block) {
    if (block == nullptr) {
        return;
    }
    touch(static_cast<std::uint64_t>(block->kind()));
    touch_all(block->read_tag(), block->block_index(), block->num_blocks(), block->duration(),
              block->sub_tag());
    touch_all(block->daq_offset(), block->daq_scaling());
    touch(block->read_id());
    touch_vector(block->raw_data());
    // Reuses the called-data walk for a block's embedded results.
    touch(block->called_data());
    if (const auto* scaling = block->scaling_override()) {
        touch_all(scaling->median(), scaling->med_abs_dev());
    }
    touch(block->strand_id());
    touch_all(block->start_time(), block->num_telvo_events());
    if (const auto* context = block->context()) {
        touch(static_cast<std::uint64_t>(context->sampling_rate() > 0));
        touch_all(context->channel(), context->mux());
        touch(context->run_id());
    }
    touch(block->duplex_strand_1());
    touch(block->duplex_strand_2());
}

// Each list may be absent. Each present list is walked entry by entry, reading every string and
// scalar.
void touch(const schema::ServerConfigs* configs) {
    if (configs == nullptr) {
        return;
    }
    if (const auto* list = configs->configs()) {
        for (const auto* config : *list) {
            touch_all(config->qscore_offset(), config->qscore_scale(), config->temp_weight(),
                      config->temp_bias());
            touch_all(config->model_stride(), config->label_length(), config->reserved_8(),
                      config->reserved_9());
            touch(config->config_name());
            touch(config->model_type());
            touch(config->model_version_id());
            touch_all(config->int8_mode(), config->duplex());
        }
    }
    if (const auto* indices = configs->indices()) {
        for (const auto* index : *indices) {
            touch(index->file_name());
            touch(index->sam_header());
        }
    }
    touch_strings(configs->names());
    if (const auto* kits = configs->barcoding_arrangements()) {
        for (const auto* kit : *kits) {
            touch(kit->kit_name());
            touch_all(kit->is_dual(), kit->is_both_ends(), kit->has_variant_12a());
            touch_all(kit->first_index(), kit->last_index(), kit->first_inner_index(),
                      kit->last_inner_index());
            touch(kit->name_pattern());
        }
    }
    if (const auto* kits = configs->lamp_arrangements()) {
        for (const auto* kit : *kits) {
            touch(kit->kit_name());
            touch_all(kit->first_index(), kit->last_index());
            touch(kit->name_pattern());
            touch_strings(kit->targets());
        }
    }
}

// root is used without a null check, so callers pass it only after message.empty() has returned
// false.
void touch(const schema::MessageData* root) {
    if (const auto* version = root->version()) {
        touch_all(version->major(), version->minor(), version->patch());
    }
    touch(root->connection_id());
    // Each payload_as_ accessor checks the payload type, so at most one of these branches finds a
    // table.
    if (const auto* request = root->payload_as_Request()) {
        touch_all(request->code(), request->value());
        touch(request->text());
    }
    if (const auto* reply = root->payload_as_Reply()) {
        touch_all(reply->code(), reply->value());
        touch(reply->text());
    }
    touch(root->payload_as_ReadBlock());
    if (const auto* batch = root->payload_as_ReadBatch()) {
        touch(static_cast<std::uint64_t>(batch->kind()));
        if (const auto* reads = batch->reads()) {
            for (const auto* read : *reads) {
                touch(read);
            }
        }
    }
    touch(root->payload_as_ServerConfigs());
    if (const auto* statistics = root->payload_as_StatisticsData()) {
        touch_all(statistics->lifetime_reads_in(), statistics->lifetime_reads_out(),
                  statistics->period_reads_in(), statistics->period_reads_out());
        if (const auto* clients = statistics->client_statistics()) {
            for (const auto* client : *clients) {
                touch_all(client->input_read_count(), client->output_read_count());
            }
        }
    }
}

// Only std::runtime_error is caught. Any other exception leaves exercise and the entry point
// uncaught, which ends the run as a finding.
void exercise(zmq::message_t& received) {
    try {
        ipc_tools::Message message(received);
        // The type is read before the empty check, so even an empty message exercises get_type and
        // to_string.
        touch(static_cast<std::uint64_t>(ipc_tools::to_string(message.get_type()).size()));
        if (message.empty()) {
            return;
        }
        const auto* root = message.get_message_data();
        // Derives the type from the verified root rather than from the message header, reading the
        // payload union tag as well.
        touch(static_cast<std::uint64_t>(ipc_tools::message_type_from_data(root)));
        touch(root);
        // A second access verifies again and reuses any aligned copy.
        touch(message.get_message_data());
        // The copy is read on its own. release_to is the last call on message, after all reads of
        // its data.
        ipc_tools::Message copy = message.copy();
        touch(copy.get_message_data());
        zmq::message_t released;
        message.release_to(released);
    } catch (const std::runtime_error&) {
        // The one outcome allowed for malformed input.
    }
}

}  // namespace

// Every input goes through exercise twice, differing only in where the bytes sit in memory.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Once as the socket library would deliver it...
    zmq::message_t copied(data, size);
    // This constructor copies the bytes into a buffer the message allocates and owns.
    exercise(copied);
    // ...and once at an odd address, as TCP receives often are.
    std::vector<std::uint64_t> storage(size / 8 + 2);
    // A vector of uint64_t starts on an 8-byte boundary, so +1 gives an odd address. Its size/8+2
    // words always hold size+1 bytes: for size 15, three words give 24 bytes against the 16
    // needed.
    auto* misaligned = reinterpret_cast<std::uint8_t*>(storage.data()) + 1;
    // An empty input copies nothing and leaves a zero-length message.
    if (size > 0) {
        std::memcpy(misaligned, data, size);
    }
    // With a null free function the message only refers to the bytes and never frees them. It is
    // declared after storage, so it is destroyed first and never outlives the bytes.
    zmq::message_t referenced(misaligned, size, nullptr, nullptr);
    exercise(referenced);
    return 0;
}

/*
 * Decodes the blocks of one called read from a server reply into staged metadata keys and datasets
 * for a read. The first block goes through add_first_block, which stages identity, basecall,
 * scaling and barcoding keys, decides from what it announces which per-row buffers exist, and
 * copies its own rows. Each later block goes through add_next_block, which places its rows at
 * rows_copied. finish pads every announced buffer to the first block's totals and moves the
 * buffers into datasets; take_result then hands the DecodedRead over, and DecodedRead::apply_to
 * moves it into a ReadHolder. Bytes held are charged to a shared ReplyAllowance, and counts
 * announced by the server are checked against the read's sent samples; a failure stores m_error
 * and returns false.
 */
#include "basecall_client/called_read_decoder.h"

#include "basecall_client/align_results_table.h"
#include "basecall_client/metadata_keys.h"
#include "basecall_client/read_processing_protocol.h"
#include "basecall_client/reply_allowance.h"
#include "basecall_client/server_reply_reading.h"
#include "basecall_client/staged_metadata.h"
#include "ipc_tools/messages_generated.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace basecall_service {

namespace schema = ipc_tools::schema;
using quarn::data_wrappers::DataView;
using quarn::data_wrappers::MatrixView;
using server_reply::whole_string;

namespace {

// No called read comes near this; a larger announcement is a malformed reply
// and must not be allowed to reserve memory.
constexpr std::uint64_t max_called_buffer_bytes = std::uint64_t{1} << 30;
// Each flipflop trace row holds this many elements, so the trace buffer, its size checks and its
// matrix shape all use rows × 8: a block of 50 rows must carry at least 400 trace elements.
constexpr std::uint64_t flipflop_trace_columns = 8;

// Keys the first block stages: those of every read (identity, basecall,
// events), and those of its scaling and barcoding results when it has them.
constexpr std::size_t keys_of_every_read = 27;
// Only used to size the reservation in add_first_block; the setters actually called decide which
// keys are staged.
constexpr std::size_t scaling_keys = 7;
constexpr std::size_t barcoding_keys = 60;

// Whether wire elements of type Wire are the bytes of T as they stand: the
// same arithmetic type on a little-endian host, copied in bulk.
template <typename T, typename Wire>
constexpr bool same_layout() {
    // Get converts from the wire's little-endian order, so a big-endian host or a differing type
    // takes the element-by-element path instead.
    return std::is_same_v<T, Wire> && std::is_arithmetic_v<T> && FLATBUFFERS_LITTLEENDIAN;
}

// Appends the first count elements of a wire vector to target.
template <typename T, typename Source>
void append(std::vector<T>& target, const Source& source, std::uint64_t count) {
    using Element = std::remove_cv_t<std::remove_reference_t<decltype(*source.data())>>;
    // Matching layout: the wire bytes are inserted in one bulk copy.
    if constexpr (same_layout<T, Element>()) {
        const T* first = source.data();
        target.insert(target.end(), first, first + count);
    } else {
        // Grows to at least double the capacity, so appending block after block does not
        // reallocate on every block: size 10, capacity 10 and count 5 reserve max(15, 20) = 20.
        if (target.capacity() - target.size() < count) {
            target.reserve(std::max<std::uint64_t>(target.size() + count, 2 * target.capacity()));
        }
        // Callers have checked that source holds at least count elements, so every index passed to
        // Get is in range.
        for (std::uint64_t index = 0; index < count; ++index) {
            target.push_back(
                    static_cast<T>(source.Get(static_cast<flatbuffers::uoffset_t>(index))));
        }
    }
}

// Appends the text unless the target would grow past max_size.
bool append_text(std::string& target, const flatbuffers::String* text, std::uint64_t max_size) {
    // An absent string adds nothing and is not an error.
    if (text == nullptr) {
        return true;
    }
    // The first test keeps the subtraction from wrapping: with max_size 1000, a target of 900 and
    // a text of 150, 900 > 850 rejects it and nothing is appended.
    if (text->size() > max_size || target.size() > max_size - text->size()) {
        return false;
    }
    target.append(text->data(), text->size());
    return true;
}

// a * b, or false when it overflows or exceeds the buffer limit in bytes.
bool checked_size(std::uint64_t a,
                  std::uint64_t b,
                  std::uint64_t element_bytes,
                  std::uint64_t& result) {
    // Checks by division that a * b fits in 64 bits before multiplying.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return false;
    }
    result = a * b;
    // Compares against the limit divided by element_bytes so the byte count is never multiplied
    // out: with 4-byte elements at most 268435456 elements pass.
    return result <= max_called_buffer_bytes / element_bytes;
}

// The strings of a reply, each counted against the reply's allowance before
// it is copied: one wire string may be referred to from many fields.
class WireText {
public:
    // Holds the allowance by reference; it must outlive every WireText made from it.
    explicit WireText(ReplyAllowance& allowance) : m_allowance(allowance) {}
    // Empty when absent, or once the allowance is exceeded (which fails the
    // read).
    std::string operator()(const flatbuffers::String* text) const {
        if (text == nullptr || !m_allowance.charge(text->size())) {
            return {};
        }
        return whole_string(text);
    }

private:
    ReplyAllowance& m_allowance;
};

// The setters of one end match's keys ("barcode_front", "adapter_rear", ...).
struct EndMatchKeys {
    // Function pointers to metadata_keys setters, so one write_end_match serves every barcode,
    // adapter and primer end match.
    void (*id)(StagedMetadata&, std::string&&);
    void (*refseq)(StagedMetadata&, std::string&&);
    void (*foundseq)(StagedMetadata&, std::string&&);
    void (*foundseq_length)(StagedMetadata&, const std::int32_t&);
    void (*score)(StagedMetadata&, const float&);
    // "_begin_index" at the front, "_end_index" at the rear.
    void (*index)(StagedMetadata&, const std::int32_t&);
};

// The setters of one middle match, which carries only an id, a score and an end index.
struct MidMatchKeys {
    void (*id)(StagedMetadata&, std::string&&);
    void (*score)(StagedMetadata&, const float&);
    void (*end_index)(StagedMetadata&, const std::int32_t&);
};

// Writes every key of the group even when the match is absent, with empty strings and zeros, so a
// read has the same key set whatever the server sent.
void write_end_match(StagedMetadata& metadata,
                     const WireText& text,
                     const EndMatchKeys& keys,
                     const schema::EndMatch* match) {
    // The found sequence is copied first so its length can be taken before the string is moved
    // into its key.
    std::string foundseq = match == nullptr ? std::string() : text(match->foundseq());
    // The length is that of the copied string, so a foundseq dropped by the allowance is staged
    // with length 0.
    const auto foundseq_length = static_cast<std::int32_t>(foundseq.size());
    keys.id(metadata, match == nullptr ? std::string() : text(match->id()));
    keys.refseq(metadata, match == nullptr ? std::string() : text(match->refseq()));
    keys.foundseq(metadata, std::move(foundseq));
    keys.foundseq_length(metadata, foundseq_length);
    keys.score(metadata, match == nullptr ? 0.0F : match->score());
    keys.index(metadata, match == nullptr ? std::int32_t{0} : match->index());
}

// Like write_end_match: an absent match still stages its three keys, as an empty id and zeros.
void write_mid_match(StagedMetadata& metadata,
                     const WireText& text,
                     const MidMatchKeys& keys,
                     const schema::MidMatch* match) {
    keys.id(metadata, match == nullptr ? std::string() : text(match->id()));
    keys.score(metadata, match == nullptr ? 0.0F : match->score());
    keys.end_index(metadata, match == nullptr ? std::int32_t{0} : match->end_index());
}

// Stages the scaling keys; scaling_version is the one key staged only when the server sent it.
void write_scaling(StagedMetadata& metadata,
                   const WireText& text,
                   const schema::ScalingData& scaling) {
    metadata_keys::set_scaling_median(metadata, scaling.scaling_median());
    metadata_keys::set_scaling_med_abs_dev(metadata, scaling.scaling_med_abs_dev());
    metadata_keys::set_pt_median(metadata, scaling.pt_median());
    metadata_keys::set_ptsd(metadata, scaling.ptsd());
    metadata_keys::set_adapter_max(metadata, scaling.adapter_max());
    metadata_keys::set_pt_detect_success(metadata, scaling.pt_detect_success());
    if (scaling.scaling_version() != nullptr) {
        metadata_keys::set_scaling_version(metadata, text(scaling.scaling_version()));
    }
}

// Stages the read's barcoding results: the top-level values first, then each match group through
// its table of setters.
void write_barcoding(StagedMetadata& metadata,
                     const WireText& text,
                     const schema::BarcodeResults& barcoding) {
    metadata_keys::set_trim_front(metadata, barcoding.trim_front());
    metadata_keys::set_trim_rear(metadata, barcoding.trim_rear());
    metadata_keys::set_barcode_full_arrangement(metadata,
                                                text(barcoding.barcode_full_arrangement()));
    metadata_keys::set_barcode_arrangement(metadata, text(barcoding.barcode_arrangement()));
    metadata_keys::set_barcode_kit(metadata, text(barcoding.barcode_kit()));
    metadata_keys::set_barcode_variant(metadata, text(barcoding.barcode_variant()));
    metadata_keys::set_barcode_score(metadata, barcoding.barcode_score());
    metadata_keys::set_barcode_front_id_inner(metadata, text(barcoding.barcode_front_id_inner()));
    metadata_keys::set_barcode_front_score_inner(metadata, barcoding.barcode_front_score_inner());
    metadata_keys::set_barcode_rear_id_inner(metadata, text(barcoding.barcode_rear_id_inner()));
    metadata_keys::set_barcode_rear_score_inner(metadata, barcoding.barcode_rear_score_inner());
    using namespace metadata_keys;
    // Built once; the front groups store the match index under "_begin_index", the rear groups
    // under "_end_index".
    static constexpr EndMatchKeys barcode_front{
            set_barcode_front_id,       set_barcode_front_refseq,
            set_barcode_front_foundseq, set_barcode_front_foundseq_length,
            set_barcode_front_score,    set_barcode_front_begin_index};
    static constexpr EndMatchKeys barcode_rear{
            set_barcode_rear_id,       set_barcode_rear_refseq,
            set_barcode_rear_foundseq, set_barcode_rear_foundseq_length,
            set_barcode_rear_score,    set_barcode_rear_end_index};
    static constexpr MidMatchKeys barcode_mid_front{
            set_barcode_mid_front_id, set_barcode_mid_front_score, set_barcode_mid_front_end_index};
    static constexpr MidMatchKeys barcode_mid_rear{
            set_barcode_mid_rear_id, set_barcode_mid_rear_score, set_barcode_mid_rear_end_index};
    static constexpr EndMatchKeys adapter_front{
            set_adapter_front_id,       set_adapter_front_refseq,
            set_adapter_front_foundseq, set_adapter_front_foundseq_length,
            set_adapter_front_score,    set_adapter_front_begin_index};
    static constexpr EndMatchKeys adapter_rear{
            set_adapter_rear_id,       set_adapter_rear_refseq,
            set_adapter_rear_foundseq, set_adapter_rear_foundseq_length,
            set_adapter_rear_score,    set_adapter_rear_end_index};
    static constexpr MidMatchKeys adapter_mid{set_adapter_mid_id, set_adapter_mid_score,
                                              set_adapter_mid_end_index};
    static constexpr EndMatchKeys primer_front{
            set_primer_front_id,       set_primer_front_refseq,
            set_primer_front_foundseq, set_primer_front_foundseq_length,
            set_primer_front_score,    set_primer_front_begin_index};
    static constexpr EndMatchKeys primer_rear{
            set_primer_rear_id,       set_primer_rear_refseq,
            set_primer_rear_foundseq, set_primer_rear_foundseq_length,
            set_primer_rear_score,    set_primer_rear_end_index};
    write_end_match(metadata, text, barcode_front, barcoding.barcode_front());
    write_end_match(metadata, text, barcode_rear, barcoding.barcode_rear());
    write_mid_match(metadata, text, barcode_mid_front, barcoding.barcode_mid_front());
    write_mid_match(metadata, text, barcode_mid_rear, barcoding.barcode_mid_rear());
    write_end_match(metadata, text, adapter_front, barcoding.adapter_front());
    write_end_match(metadata, text, adapter_rear, barcoding.adapter_rear());
    write_mid_match(metadata, text, adapter_mid, barcoding.adapter_mid());
    write_end_match(metadata, text, primer_front, barcoding.primer_front());
    write_end_match(metadata, text, primer_rear, barcoding.primer_rear());
    // An absent lamp match stages empty ids and zero scores, as the other groups do.
    const schema::LampMatch* lamp = barcoding.lamp();
    metadata_keys::set_lamp_barcode_id(metadata,
                                       lamp == nullptr ? std::string() : text(lamp->barcode_id()));
    metadata_keys::set_lamp_barcode_score(metadata, lamp == nullptr ? 0.0F : lamp->barcode_score());
    metadata_keys::set_lamp_target_id(metadata,
                                      lamp == nullptr ? std::string() : text(lamp->target_id()));
    metadata_keys::set_lamp_target_score(metadata, lamp == nullptr ? 0.0F : lamp->target_score());
}

}  // namespace

// Buffers filled block by block as the data arrives, each at the row the
// block starts at, and brought to the first block's totals at the end (what
// the server did not send reads as 0). They grow only by what the reply
// carries, and the padding at the end counts against the reply's allowance:
// a total announced up front reserves nothing.
struct CalledReadDecoder::Buffers {
    // Appended block by block; each string is bounded by the read's sent samples in
    // copy_block_data.
    std::string sequence;
    std::string qstring;
    // Stays 1 until the first block sets it; a block count of 0 is also read as 1.
    std::uint32_t num_blocks = 1;
    std::string strand_id;
    schema::EventData events_type = schema::EventData_NONE;
    // Rows the first block announced; rows_copied is the row the next block's rows start at and
    // never exceeds it.
    std::uint64_t total_rows = 0;
    std::uint64_t rows_copied = 0;
    // Columns per row of state_data.
    std::uint64_t state_size = 0;
    // Rows of the base modification matrix, whose columns are base_mod_columns.
    std::uint64_t sequence_length = 0;
    // What the first block announced.
    bool has_movement = false;
    bool has_flipflop_trace = false;
    bool has_state_data = false;
    bool has_rle = false;
    std::vector<std::uint8_t> movement;
    std::vector<std::uint8_t> flipflop_trace;
    std::vector<float> state_data;
    // Run-length events the first block announced; rle_copied is where the next block's events
    // start and never exceeds it.
    std::uint64_t rle_count = 0;
    std::uint64_t rle_copied = 0;
    std::vector<char> rle_base;
    std::vector<float> rle_scale;
    std::vector<float> rle_shape;
    std::vector<float> rle_weight;
    std::vector<std::uint32_t> rle_index;
    std::vector<std::uint32_t> rle_runlength;
    bool has_base_mods = false;
    // The alphabet's length; base_mod_capacity is sequence_length × base_mod_columns, the most
    // probabilities a read may hold.
    std::uint64_t base_mod_columns = 0;
    std::uint64_t base_mod_capacity = 0;
    std::vector<std::uint8_t> base_mod_probs;
};

// Stages the decoded keys into the read's metadata and moves the decoded datasets into its dataset
// map.
void DecodedRead::apply_to(interfaces::ReadHolder& read) {
    m_keys.apply_to(read.get_metadata());
    // The nodes change maps as they are; those of datasets the read already
    // has stay behind and go with the staging.
    read.get_datasets().merge(m_datasets);
    // Drops the datasets left behind by merge, so a dataset the read already had wins over the
    // decoded one.
    m_datasets.clear();
}

// sent_samples bounds every count the server announces; the allowance is shared by reference and
// charged by every step that holds reply data.
CalledReadDecoder::CalledReadDecoder(const CalledReadOptions& options,
                                     std::uint64_t sent_samples,
                                     ReplyAllowance& allowance)
        : m_options(options),
          m_sent_samples(sent_samples),
          m_allowance(allowance),
          m_result(std::make_unique<DecodedRead>()),
          m_buffers(std::make_unique<Buffers>()) {}

CalledReadDecoder::~CalledReadDecoder() = default;

// 1 until the first block has set it.
std::uint32_t CalledReadDecoder::num_blocks() const {
    return m_buffers->num_blocks;
}
std::uint64_t CalledReadDecoder::read_tag() const {
    return m_result->m_read_tag;
}
std::uint64_t CalledReadDecoder::sub_tag() const {
    return m_result->m_sub_tag;
}
const std::string& CalledReadDecoder::strand_id() const {
    return m_buffers->strand_id;
}

// Stores the error and returns false, so each check can end with a single return.
bool CalledReadDecoder::fail(ConnectionError code, std::string message) {
    m_error = ConnectionErrorInfo(code, std::move(message));
    return false;
}

// As fail, and also traces the stored error under "process_read_message".
bool CalledReadDecoder::fail_traced(ConnectionError code, std::string message) {
    fail(code, std::move(message));
    ReadProcessingProtocol::trace("process_read_message", to_string(m_error));
    return false;
}

// Every check on the reply's shape ends here with invalid_response, naming the read's tag.
bool CalledReadDecoder::malformed(const std::string& what) {
    return fail_traced(ConnectionError::invalid_response,
                       "Malformed called read from server (" + what +
                               ") for read: " + std::to_string(read_tag()));
}

// Reports the allowance limit itself, the same message whichever buffer crossed it.
bool CalledReadDecoder::over_allowance() {
    return malformed("it would hold more than " + std::to_string(m_allowance.limit()) +
                     " bytes, the most its reply and the reads it names allow");
}

// Must be the first call for a read: it sets the totals and flags that add_next_block and finish
// rely on.
bool CalledReadDecoder::add_first_block(const schema::ReadBlock& block) {
    // Each decoded read costs a fixed amount up front, so a reply naming many tiny reads still
    // runs out of allowance.
    if (!m_allowance.charge(ReplyAllowance::bytes_per_decoded_read)) {
        return over_allowance();
    }
    const schema::CalledData* called = block.called_data();
    if (called != nullptr) {
        m_result->m_keys.reserve(keys_of_every_read +
                                 (called->scaling() != nullptr ? scaling_keys : 0) +
                                 (called->barcoding() != nullptr ? barcoding_keys : 0));
    }
    // Identity comes before the stride check so that its error message can name the read's tag.
    if (!add_identity(block)) {
        return false;
    }
    // Every count derived from the samples divides by the stride; a block
    // without called data has none either.
    if (called == nullptr || called->model_stride() == 0) {
        return fail_traced(
                ConnectionError::invalid_response,
                "Model stride of 0 returned by server for read: " + std::to_string(read_tag()));
    }
    StagedMetadata& metadata = m_result->m_keys;
    const WireText text(m_allowance);
    // Sets total_rows, state_size and sequence_length, which the buffer checks below compare
    // against the samples; the stride is known to be nonzero here.
    add_basecall_values(*called, block.duration());
    if (called->scaling() != nullptr) {
        write_scaling(metadata, text, *called->scaling());
    }
    if (called->barcoding() != nullptr) {
        write_barcoding(metadata, text, *called->barcoding());
    }
    // The buffers must be prepared first, since copy_block_data fails data that the has_ flags say
    // was not announced.
    if (!(prepare_event_buffers(*called) && prepare_state_buffer(*called) &&
          copy_block_data(block, true) && add_alignments(*called))) {
        return false;
    }
    // WireText drops a string silently when the allowance runs out; this catches that case and
    // fails the read.
    return !m_allowance.exceeded() || over_allowance();
}

bool CalledReadDecoder::add_identity(const schema::ReadBlock& block) {
    Buffers& buffers = *m_buffers;
    StagedMetadata& metadata = m_result->m_keys;
    const WireText text(m_allowance);
    m_result->m_read_tag = block.read_tag();
    m_result->m_sub_tag = block.sub_tag();
    buffers.strand_id = text(block.strand_id());
    // A block count of 0 is read as 1.
    buffers.num_blocks = std::max<std::uint32_t>(block.num_blocks(), 1);
    // Every block carries rows of the read, so a read has no more blocks than
    // samples; more would let the server keep the client fetching for ever.
    if (buffers.num_blocks > std::max<std::uint64_t>(m_sent_samples, 1)) {
        return malformed("num_blocks " + std::to_string(buffers.num_blocks) +
                         " exceeds the read's " + std::to_string(m_sent_samples) + " samples");
    }

    metadata_keys::set_strand_id(metadata, buffers.strand_id);
    if (block.duplex_strand_1() != nullptr) {
        metadata_keys::set_duplex_strand_1(metadata, text(block.duplex_strand_1()));
    }
    if (block.duplex_strand_2() != nullptr) {
        metadata_keys::set_duplex_strand_2(metadata, text(block.duplex_strand_2()));
    }
    const std::uint64_t duration = block.duration();
    // A duration of 0 fails the read with failed rather than invalid_response, and would also
    // leave nothing to derive events from.
    if (duration == 0) {
        return fail_traced(
                ConnectionError::failed,
                "Duration metadata missing for submitted read: " + std::to_string(read_tag()));
    }
    metadata_keys::set_duration(metadata, duration);
    metadata_keys::set_start_time(metadata, block.start_time());
    metadata_keys::set_num_telvo_events(metadata, block.num_telvo_events());
    return true;
}

// Stages the basecall values. With duration 4000, trimmed_samples 1000 and stride 5:
// trimmed_duration 3000, num_events 800, trimmed_events 600.
void CalledReadDecoder::add_basecall_values(const schema::CalledData& called,
                                            std::uint64_t duration) {
    Buffers& buffers = *m_buffers;
    StagedMetadata& metadata = m_result->m_keys;
    const WireText text(m_allowance);
    buffers.total_rows = called.total_rows();
    buffers.state_size = called.state_size();
    buffers.sequence_length = called.sequence_length();
    const std::uint64_t model_stride = called.model_stride();
    const std::uint64_t trimmed_samples = called.trimmed_samples();

    metadata_keys::set_sequence_length(metadata, buffers.sequence_length);
    metadata_keys::set_state_size(metadata, buffers.state_size);
    metadata_keys::set_call_score(metadata, called.call_score());
    metadata_keys::set_mean_qscore(metadata, called.mean_qscore());
    metadata_keys::set_stay_prob(metadata, called.stay_prob());
    metadata_keys::set_step_prob(metadata, called.step_prob());
    metadata_keys::set_skip_prob(metadata, called.skip_prob());
    metadata_keys::set_median(metadata, called.median());
    metadata_keys::set_med_abs_dev(metadata, called.med_abs_dev());
    metadata_keys::set_label_length(metadata, std::uint64_t{called.label_length()});
    metadata_keys::set_model_stride(metadata, model_stride);
    metadata_keys::set_trimmed_samples(metadata, trimmed_samples);
    metadata_keys::set_basecall_type(metadata, text(called.basecall_type()));
    metadata_keys::set_model_version_id(metadata, text(called.model_version_id()));

    // More trimmed samples than samples trims everything; it must not wrap.
    const std::uint64_t trimmed_duration =
            duration > trimmed_samples ? duration - trimmed_samples : 0;
    metadata_keys::set_trimmed_duration(metadata, trimmed_duration);
    metadata_keys::set_num_events(metadata, duration / model_stride);
    metadata_keys::set_trimmed_events(metadata, trimmed_duration / model_stride);
}

// With events disabled, events_type is NONE and rle_count is staged as 0, so copy_events copies
// nothing.
bool CalledReadDecoder::prepare_event_buffers(const schema::CalledData& called) {
    Buffers& buffers = *m_buffers;
    StagedMetadata& metadata = m_result->m_keys;
    const bool events = !m_options.disable_events;
    buffers.events_type = events ? called.events_type() : schema::EventData_NONE;
    const schema::RleEvents* rle = events ? called.events_as_RleEvents() : nullptr;
    buffers.rle_count = rle == nullptr ? 0 : rle->rle_count();
    metadata_keys::set_rle_count(metadata, buffers.rle_count);

    // Per-row data can never have more rows than the read has samples.
    if (buffers.total_rows > m_sent_samples) {
        return malformed("total_rows " + std::to_string(buffers.total_rows) +
                         " exceeds the read's " + std::to_string(m_sent_samples) + " samples");
    }
    if (!events) {
        return true;
    }
    // Only flipflop events set these flags; run-length events set has_rle below.
    if (const schema::FlipflopEvents* flipflop = called.events_as_FlipflopEvents()) {
        buffers.has_movement = flipflop->movement() != nullptr;
        buffers.has_flipflop_trace = flipflop->flipflop_trace() != nullptr;
    }
    // A run-length count of 0 announces no buffers, so finish pads none.
    if (rle != nullptr && buffers.rle_count > 0) {
        if (buffers.rle_count > m_sent_samples) {
            return malformed("rle_count exceeds the read's samples");
        }
        buffers.has_rle = true;
    }
    const schema::BaseModData* base_mods = called.base_mods();
    // Without base modifications the alphabet and long names are staged empty; no context key is
    // staged.
    if (base_mods == nullptr) {
        metadata_keys::set_base_mod_alphabet(metadata, std::string());
        metadata_keys::set_base_mod_long_names(metadata, std::string());
        return true;
    }
    const WireText text(m_allowance);
    buffers.has_base_mods = true;
    std::string alphabet = text(base_mods->alphabet());
    // Each base has one probability per alphabet letter.
    buffers.base_mod_columns = alphabet.size();
    // A read cannot have more bases than samples; the probabilities are
    // appended as they arrive, so only received data is held.
    if (buffers.sequence_length > m_sent_samples ||
        !checked_size(buffers.sequence_length, buffers.base_mod_columns, 1,
                      buffers.base_mod_capacity)) {
        return malformed("base modification probabilities too large");
    }
    metadata_keys::set_base_mod_alphabet(metadata, std::move(alphabet));
    metadata_keys::set_base_mod_long_names(metadata, text(base_mods->long_names()));
    metadata_keys::set_base_mod_context(metadata, text(base_mods->context()));
    return true;
}

// Only checks that state_size × total_rows floats stay under the buffer limit; the data is placed
// as blocks arrive.
bool CalledReadDecoder::prepare_state_buffer(const schema::CalledData& called) {
    Buffers& buffers = *m_buffers;
    if (!m_options.pull_state_data || called.state_data() == nullptr) {
        return true;
    }
    std::uint64_t elements = 0;
    // state_size 40 and 1000 rows give 40000 floats, which passes; the product is not kept.
    if (!checked_size(buffers.state_size, buffers.total_rows, sizeof(float), elements)) {
        return malformed("state data too large");
    }
    buffers.has_state_data = true;
    return true;
}

// Every alignment is checked and the total charged once before any is stored, so a failing
// alignment leaves no rows behind.
bool CalledReadDecoder::add_alignments(const schema::CalledData& called) {
    if (called.alignments() == nullptr || called.alignments()->size() == 0) {
        return true;
    }
    std::vector<const schema::AlignmentData*> alignments;
    // The table's rows and the joined SAM and BED texts, each text with its
    // newline.
    std::uint64_t held = 0;
    for (const schema::AlignmentData* alignment : *called.alignments()) {
        const std::string genome = whole_string(alignment->genome());
        // The name must be shorter than the table's genome field width.
        if (genome.size() >= align_genome_field_width) {
            // Fails with bad_reply, and unlike the other checks it is not traced.
            return fail(ConnectionError::bad_reply,
                        "Alignment genome name " + genome + " exceeds maximum allowed size of " +
                                std::to_string(align_genome_field_width));
        }
        const auto text_size = [](const flatbuffers::String* text) -> std::uint64_t {
            return text == nullptr ? 0 : text->size() + 1;
        };
        // A 99-character SAM record counts 100 bytes with its newline, on top of the table row.
        held += align_results_row_bytes + text_size(alignment->sam_record()) +
                text_size(alignment->bed_lines());
        alignments.push_back(alignment);
    }
    if (!m_allowance.charge(held)) {
        return over_allowance();
    }
    store_align_results(alignments, m_result->m_datasets, m_result->m_keys);
    return true;
}

// Later blocks copy only per-row and per-event data; identity and keys come from the first block
// alone.
bool CalledReadDecoder::add_next_block(const schema::ReadBlock& block) {
    return copy_block_data(block, false);
}

// A block without called data copies nothing and leaves rows_copied where it was.
bool CalledReadDecoder::copy_block_data(const schema::ReadBlock& block, bool first) {
    Buffers& buffers = *m_buffers;
    const schema::CalledData* called = block.called_data();
    if (called == nullptr) {
        return true;
    }
    const auto text_size = [](const flatbuffers::String* text) -> std::uint64_t {
        return text == nullptr ? 0 : text->size();
    };
    // The text is charged before the length checks, so it counts even when one of them fails.
    if (!m_allowance.charge(text_size(called->sequence()) + text_size(called->qstring()))) {
        return over_allowance();
    }
    // A read has no more bases than samples: text past that would only grow
    // with every block a server chooses to send.
    if (!append_text(buffers.sequence, called->sequence(), m_sent_samples)) {
        return malformed("sequence longer than the read's samples");
    }
    if (!append_text(buffers.qstring, called->qstring(), m_sent_samples)) {
        return malformed("qstring longer than the read's samples");
    }
    const std::uint64_t rows = called->block_rows();
    const std::uint64_t at = buffers.rows_copied;
    // rows_copied never exceeds total_rows, so the subtraction does not wrap: total 1000, 900
    // copied and a block of 150 rows fails.
    if (rows > buffers.total_rows - at) {
        return malformed("block_rows " + std::to_string(rows) + " past total_rows " +
                         std::to_string(buffers.total_rows));
    }
    // copy_events also copies base modification probabilities, so disabling events skips them too.
    if (!m_options.disable_events && !copy_events(*called, rows, first)) {
        return false;
    }
    if (m_options.pull_state_data && called->state_data() != nullptr) {
        const auto* state = called->state_data();
        // A block of 10 rows with state_size 40 must carry at least 400 values; only those are
        // placed.
        const std::uint64_t values = rows * buffers.state_size;
        if (!buffers.has_state_data && values > 0) {
            return malformed("state data not announced by the first block");
        }
        if (state->size() < values) {
            return malformed("state data shorter than block_rows x state_size");
        }
        // Placed at the block's own starting row, so the values line up with the other per-row
        // buffers.
        if (!place(buffers.state_data, at * buffers.state_size, *state, values)) {
            return over_allowance();
        }
    }
    // Moved on last, since copy_events and the state placement both start at the old value.
    buffers.rows_copied += rows;
    return true;
}

// Writes count elements at index at, growing target as needed and charging only the bytes added;
// writing inside the current size charges nothing.
template <typename T, typename Source>
bool CalledReadDecoder::place(std::vector<T>& target,
                              std::uint64_t at,
                              const Source& source,
                              std::uint64_t count) {
    const std::uint64_t end = at + count;
    if (end > target.size()) {
        if (!m_allowance.charge((end - target.size()) * sizeof(T))) {
            return false;
        }
        // Rows are normally appended: the vector then grows by the copy
        // itself, without zero-filling what is written next.
        if (at == target.size()) {
            append(target, source, count);
            return true;
        }
        // A start past the end leaves a zero-filled gap before the placed elements.
        target.resize(end);
    }
    using Element = std::remove_cv_t<std::remove_reference_t<decltype(*source.data())>>;
    if constexpr (same_layout<T, Element>()) {
        if (count > 0) {
            std::memcpy(target.data() + at, source.data(), count * sizeof(T));
        }
    } else {
        for (std::uint64_t index = 0; index < count; ++index) {
            target[at + index] =
                    static_cast<T>(source.Get(static_cast<flatbuffers::uoffset_t>(index)));
        }
    }
    return true;
}

// Grows target to size with zero values, charging only the added bytes; it never shrinks.
template <typename T>
bool CalledReadDecoder::pad(std::vector<T>& target, std::uint64_t size) {
    if (size > target.size()) {
        if (!m_allowance.charge((size - target.size()) * sizeof(T))) {
            return false;
        }
        target.resize(size);
    }
    return true;
}

// Copies one block's events of the type the first block chose; a block carrying a different type
// copies none.
bool CalledReadDecoder::copy_events(const schema::CalledData& called,
                                    std::uint64_t rows,
                                    bool first) {
    Buffers& buffers = *m_buffers;
    const std::uint64_t at = buffers.rows_copied;
    if (buffers.events_type == schema::EventData_FlipflopEvents) {
        if (const schema::FlipflopEvents* flipflop = called.events_as_FlipflopEvents()) {
            if (const auto* movement = flipflop->movement()) {
                // A vector the first block did not announce fails unless the block has no rows.
                if (!buffers.has_movement && rows > 0) {
                    return malformed("movement not announced by the first block");
                }
                // Longer vectors are accepted; only the block's own rows are copied.
                if (movement->size() < rows) {
                    return malformed("movement shorter than block_rows");
                }
                if (!place(buffers.movement, at, *movement, rows)) {
                    return over_allowance();
                }
            }
            if (const auto* trace = flipflop->flipflop_trace()) {
                if (!buffers.has_flipflop_trace && rows > 0) {
                    return malformed("flipflop trace not announced by the first block");
                }
                if (trace->size() < rows * flipflop_trace_columns) {
                    return malformed("flipflop trace shorter than block_rows");
                }
                if (!place(buffers.flipflop_trace, at * flipflop_trace_columns, *trace,
                           rows * flipflop_trace_columns)) {
                    return over_allowance();
                }
            }
        }
    } else if (buffers.events_type == schema::EventData_RleEvents) {
        if (const schema::RleEvents* rle = called.events_as_RleEvents()) {
            // rle_base gives the block's event count; the other five vectors must hold at least as
            // many.
            const std::uint64_t count = rle->rle_base() == nullptr ? 0 : rle->rle_base()->size();
            // rle_copied never exceeds rle_count, so the subtraction does not wrap.
            if (count > buffers.rle_count - buffers.rle_copied) {
                return malformed("run-length events past rle_count");
            }
            const auto holds = [count](const auto* vector) {
                return vector != nullptr && vector->size() >= count;
            };
            if (count > 0 &&
                !(holds(rle->rle_scale()) && holds(rle->rle_shape()) && holds(rle->rle_weight()) &&
                  holds(rle->rle_index()) && holds(rle->rle_runlength()))) {
                return malformed("run-length vectors shorter than rle_base");
            }
            if (count > 0) {
                const std::uint64_t start = buffers.rle_copied;
                // All six are placed at the same start so that each event's values share one
                // index.
                if (!(place(buffers.rle_base, start, *rle->rle_base(), count) &&
                      place(buffers.rle_scale, start, *rle->rle_scale(), count) &&
                      place(buffers.rle_shape, start, *rle->rle_shape(), count) &&
                      place(buffers.rle_weight, start, *rle->rle_weight(), count) &&
                      place(buffers.rle_index, start, *rle->rle_index(), count) &&
                      place(buffers.rle_runlength, start, *rle->rle_runlength(), count))) {
                    return over_allowance();
                }
                buffers.rle_copied += count;
            }
        }
    }
    const schema::BaseModData* base_mods = called.base_mods();
    if (base_mods != nullptr && base_mods->probabilities() != nullptr) {
        const auto* probabilities = base_mods->probabilities();
        // Probabilities are appended at their current end, not at the block's row, so they follow
        // the order the blocks arrive in.
        if (!first && !buffers.has_base_mods && probabilities->size() > 0) {
            return malformed("base modifications not announced by the first block");
        }
        // Without an announced alphabet the capacity is 0, so any probability fails here.
        if (probabilities->size() > buffers.base_mod_capacity - buffers.base_mod_probs.size()) {
            return malformed(
                    "more base modification probabilities than sequence_length x alphabet");
        }
        if (!place(buffers.base_mod_probs, buffers.base_mod_probs.size(), *probabilities,
                   probabilities->size())) {
            return over_allowance();
        }
    }
    return true;
}

// Padding stops at the first buffer that crosses the allowance, and the read then fails.
bool CalledReadDecoder::finish() {
    Buffers& buffers = *m_buffers;
    // Rows, elements and probabilities the server announced but did not send.
    const bool padded = (!buffers.has_movement || pad(buffers.movement, buffers.total_rows)) &&
            (!buffers.has_flipflop_trace ||
             pad(buffers.flipflop_trace, buffers.total_rows * flipflop_trace_columns)) &&
            (!buffers.has_state_data ||
             pad(buffers.state_data, buffers.total_rows * buffers.state_size)) &&
            (!buffers.has_rle || pad_rle()) &&
            (buffers.base_mod_probs.empty() ||
             pad(buffers.base_mod_probs, buffers.base_mod_capacity));
    if (!padded) {
        return over_allowance();
    }
    DatasetMap& datasets = m_result->m_datasets;
    // Sequence and qstring are always stored, even when empty.
    datasets.emplace(dataset::sequence, DataView(std::move(buffers.sequence), true));
    datasets.emplace(dataset::qstring, DataView(std::move(buffers.qstring), true));
    // Other datasets are stored only when they hold data.
    if (!buffers.movement.empty()) {
        datasets.emplace(dataset::movement, DataView(std::move(buffers.movement), true));
    }
    if (!buffers.flipflop_trace.empty()) {
        // The shape is total_rows × 8, which the padding above makes the buffer's size.
        const MatrixView shape(buffers.flipflop_trace.data(), buffers.total_rows,
                               flipflop_trace_columns);
        datasets.emplace(dataset::flipflop_trace,
                         DataView(shape, std::move(buffers.flipflop_trace)));
    }
    if (!buffers.state_data.empty()) {
        const MatrixView shape(buffers.state_data.data(), buffers.total_rows, buffers.state_size);
        datasets.emplace(dataset::state_data, DataView(shape, std::move(buffers.state_data)));
    }
    // All six run-length datasets are stored together; pad_rle has made them the same length.
    if (!buffers.rle_base.empty()) {
        datasets.emplace(dataset::rle_base, DataView(std::move(buffers.rle_base), true));
        datasets.emplace(dataset::rle_shape, DataView(std::move(buffers.rle_shape), true));
        datasets.emplace(dataset::rle_scale, DataView(std::move(buffers.rle_scale), true));
        datasets.emplace(dataset::rle_weight, DataView(std::move(buffers.rle_weight), true));
        datasets.emplace(dataset::rle_index, DataView(std::move(buffers.rle_index), true));
        datasets.emplace(dataset::rle_runlength, DataView(std::move(buffers.rle_runlength), true));
    }
    if (!buffers.base_mod_probs.empty()) {
        // The shape is sequence_length × alphabet length, matching the capacity the probabilities
        // were padded to.
        const MatrixView shape(buffers.base_mod_probs.data(), buffers.sequence_length,
                               buffers.base_mod_columns);
        datasets.emplace(dataset::base_mod_probs,
                         DataView(shape, std::move(buffers.base_mod_probs)));
    }
    return true;
}

// Pads the six run-length vectors to rle_count so their indices stay aligned; stops at the first
// that crosses the allowance.
bool CalledReadDecoder::pad_rle() {
    Buffers& buffers = *m_buffers;
    const std::uint64_t count = buffers.rle_count;
    return pad(buffers.rle_base, count) && pad(buffers.rle_scale, count) &&
            pad(buffers.rle_shape, count) && pad(buffers.rle_weight, count) &&
            pad(buffers.rle_index, count) && pad(buffers.rle_runlength, count);
}

// Leaves m_result empty, so read_tag and sub_tag, which read it, must not be called afterwards.
std::unique_ptr<DecodedRead> CalledReadDecoder::take_result() {
    return std::move(m_result);
}

}  // namespace basecall_service

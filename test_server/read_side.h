#pragma once

#include "test_server/wire.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_server {

struct ServerOptions;

// One request of the read dialogue, as the server hands it over.
struct ReadRequest {
    RequestKind kind;                    // PASS_FIRST_RAW_BLOCK, PASS_NEXT_RAW_BLOCK,
                                         // PASS_READ_BATCH, GET_FIRST_CALLED_BLOCK or
                                         // GET_NEXT_CALLED_BLOCK
    const std::string& connection_id;    // always a registered connection
    const schema::MessageData& message;  // verified; valid only during the call
};

// ---- Called reads as the server writes them ---------------------------------

struct AlignmentFields {
    std::string genome = "chr1";
    char direction = '+';
    std::int32_t genome_start = 100;
    std::int32_t genome_end = 200;
    std::int32_t strand_start = 0;
    std::int32_t strand_end = 100;
    std::int32_t num_events = 0;
    std::int32_t num_insertions = 1;
    std::int32_t num_deletions = 2;
    std::int32_t num_aligned = 97;
    std::int32_t num_correct = 95;
    float coverage = 0.9F;
    float identity = 0.95F;
    float accuracy = 0.93F;
    std::int32_t strand_score = 180;
    std::int32_t bed_hits = 0;
    std::int32_t mapping_quality = 60;
    bool is_secondary = false;
    bool is_supplementary = false;
    std::string sam_record;
    std::string bed_lines;
};

struct RleFields {
    std::uint32_t rle_count = 0;  // the whole read's count, first block only
    std::vector<std::uint8_t> base;
    std::vector<float> scale;
    std::vector<float> shape;
    std::vector<float> weight;
    std::vector<std::uint32_t> index;
    std::vector<std::uint32_t> runlength;
};

struct BaseModFields {
    std::string alphabet;
    std::string long_names;
    std::string context;
    std::vector<std::uint8_t> probabilities;
};

struct ScalingFields {
    float scaling_median = 0.0F;
    float scaling_med_abs_dev = 0.0F;
    float pt_median = 0.0F;
    float ptsd = 0.0F;
    float adapter_max = 0.0F;
    bool pt_detect_success = false;
    std::optional<std::string> scaling_version;
};

struct BarcodingFields {
    std::int32_t trim_front = 0;
    std::int32_t trim_rear = 0;
    std::string barcode_arrangement;
    std::string barcode_kit;
    float barcode_score = 0.0F;
    std::string front_id;
    std::string front_foundseq;
    std::int32_t front_index = 0;
    std::string rear_id;
    std::int32_t rear_index = 0;
    std::string adapter_mid_id;
    std::int32_t adapter_mid_end_index = 0;
    std::string lamp_barcode_id;
    float lamp_target_score = 0.0F;
};

// One called block as the server sends it (kind 2 for the first block of a
// read, 3 for later ones).
struct CalledBlockFields {
    std::int32_t kind = 2;
    std::uint32_t read_tag = 0;
    std::uint32_t sub_tag = 0;
    std::uint32_t block_index = 0;
    std::uint32_t num_blocks = 1;
    std::uint32_t duration = 0;
    std::string strand_id;
    std::optional<std::string> duplex_strand_1;
    std::optional<std::string> duplex_strand_2;
    std::uint64_t start_time = 0;
    std::uint64_t num_telvo_events = 0;
    bool has_called_data = true;
    std::uint32_t total_rows = 0;
    std::uint32_t block_rows = 0;
    std::uint32_t sequence_length = 0;
    std::uint32_t state_size = 0;
    float call_score = 0.0F;
    float mean_qscore = 0.0F;
    std::uint32_t label_length = 0;
    std::uint32_t model_stride = 5;
    std::uint32_t trimmed_samples = 0;
    std::string sequence;
    std::string qstring;
    std::string basecall_type;
    std::string model_version_id;
    std::optional<ScalingFields> scaling;
    std::optional<std::vector<std::uint8_t>> movement;
    std::optional<std::vector<std::uint8_t>> flipflop_trace;
    std::optional<RleFields> rle;
    std::optional<BaseModFields> base_mods;
    std::optional<std::vector<float>> state_data;
    std::optional<BarcodingFields> barcoding;
    std::vector<AlignmentFields> alignments;
};

// Wire bytes of a RETURN_FIRST_CALLED_BLOCK / RETURN_NEXT_CALLED_BLOCK reply.
Bytes called_block_bytes(const CalledBlockFields& block);
// Wire bytes of a RETURN_COMPLETED_BATCH reply (batch kind given, normally 1).
Bytes completed_batch_bytes(const std::vector<CalledBlockFields>& blocks,
                            std::int32_t batch_kind = 1);
// A plausible single-block called read for a read of `duration` samples:
// sequence, qualities and flip-flop moves.
CalledBlockFields toy_called_block(std::uint32_t read_tag,
                                   std::uint32_t duration,
                                   std::uint32_t model_stride = 5);

// The three alignments the server reports for a read named `name` with this
// sequence and quality string: primary on a genome of genome_name_length 'g's
// (two BED lines), secondary on the reverse strand of test_contig (none) and
// supplementary on test_contig (one). Positions start at 100, 200 and 300.
std::vector<AlignmentFields> toy_alignments(const std::string& name,
                                            const std::string& sequence,
                                            const std::string& qstring,
                                            std::size_t genome_name_length);

// ---- The read side of the server ---------------------------------------------

// How the server calls reads. Every call is a deterministic function of the
// read's samples: one row per model stride, a move where the sample at the
// row is odd (and at row 0), one base per move chosen by that sample.
struct CallOptions {
    // Rows per returned block; 0 sends each read in one block.
    std::uint32_t rows_per_block = 0;
    // Sub reads made from each read, returned before their parent.
    std::uint32_t sub_reads = 0;
    // Three alignments: primary (genome 'g' repeated, BedHits 2), secondary
    // (test_contig, reverse strand, BedHits 0) and supplementary (test_contig,
    // BedHits 1), each with a complete SAM record of the read and its BED
    // lines.
    bool alignments = false;
    // Length of the first alignment's genome name.
    std::size_t genome_name_length = 4;
    // Base-modification probabilities, one per base and alphabet letter.
    bool base_mods = false;
    std::string base_mod_alphabet = "ACGTm";
    std::string base_mod_long_names = "5mC";
    std::string base_mod_context = "CG";
    // Duplex reads: duplex_strand_1 is the strand id, duplex_strand_2 the
    // strand id with "_complement" appended.
    bool duplex = false;
    // Samples trimmed from the start of every read.
    std::uint32_t trimmed_samples = 0;
    // Barcoding and scaling tables.
    bool barcoding = false;
    // Run-length events instead of flip-flop moves and trace.
    bool rle_events = false;
    // Values per row of state data, sent when the client asks for it.
    std::uint32_t state_size = 4;
};

// Ways the read side misbehaves, for tests of the client's resilience. Plain
// wrong replies, NOT_READY and silence are scripted on the server itself.
enum class ReadDeviation {
    none,
    // The next GET_FIRST_CALLED_BLOCK with reads in flight is answered
    // NONE_PENDING 1, and the server forgets those reads.
    lose_reads_in_flight,
    // Sub reads are returned after their parent (single reads) or listed after
    // it (batches).
    sub_reads_after_parent,
    // The next called read announces more rows than it has samples.
    oversized_total_rows,
    // The next called read carries more rows in a block than announced.
    block_rows_past_total,
};

// Counters for tests, per server.
struct ReadSideCounts {
    std::size_t reads_received = 0;  // complete reads taken in
    std::size_t reads_returned = 0;  // reads (sub reads not counted) sent back called
    std::size_t sub_reads_returned = 0;
    std::size_t sample_errors = 0;  // blocks out of order or sample counts that disagree
    std::size_t none_pending = 0;   // GET_FIRST_CALLED_BLOCK answered NONE_PENDING 0
};

// The read side of the test server: reassembles raw blocks and batches by
// tag and block index (checking the samples against the announced
// duration), calls each complete read, and answers GET_FIRST_CALLED_BLOCK
// with the oldest called read of the connection (NONE_PENDING 0 when none is
// ready) and GET_NEXT_CALLED_BLOCK with the read's next block. Reads that came
// in one batch go back in one completed batch.
//
// The server calls handle() on its own thread, only for the kinds listed in
// ReadRequest and only after it has checked the connection id (unknown ids
// are answered CLIENT_NOT_RECOGNISED without coming here) and applied the
// tests' scripting (a scripted reply, delay or silence for these kinds never
// reaches this class). Configuration calls from test threads lock m_mutex.
class ReadSide {
public:
    explicit ReadSide(const ServerOptions& options);

    // The reply bytes, or nothing to leave the request unanswered.
    std::optional<Bytes> handle(const ReadRequest& request);

    // Forgets what is held for one connection (DISCONNECT) or for all of them
    // (soft and hard restart). Called on the server thread.
    void forget_connection(const std::string& connection_id);
    void forget_all();

    void set_call_options(const CallOptions& options);
    CallOptions call_options() const;
    // Applies `deviation` to the next `times` occasions it fits.
    void set_deviation(ReadDeviation deviation, std::size_t times = 1);
    // While held, called reads are kept back (GET_FIRST_CALLED_BLOCK answers
    // NONE_PENDING 0), so that reads stay in flight.
    void hold_called_reads(bool hold);
    ReadSideCounts counts() const;

private:
    struct PartialRead {
        std::uint32_t num_blocks = 0;
        std::uint32_t next_block = 0;
        std::uint32_t duration = 0;
        std::string strand_id;
        std::vector<std::int16_t> samples;
    };
    struct Complete {
        std::uint32_t read_tag = 0;
        std::string strand_id;
        std::vector<std::int16_t> samples;
    };
    // What one GET_FIRST_CALLED_BLOCK returns: one read (its later blocks
    // served by GET_NEXT_CALLED_BLOCK) or every read of one batch. Reads are
    // called when they are returned, with that request's flags.
    struct ReadyItem {
        bool batch = false;
        std::vector<Complete> reads;
    };
    struct ConnectionReads {
        std::map<std::uint32_t, PartialRead> partial;
        std::deque<ReadyItem> ready;
        // Called reads (and sub reads) going back one per request.
        std::deque<std::vector<CalledBlockFields>> called;
        std::map<std::uint32_t, std::deque<CalledBlockFields>> next_blocks;
    };

    std::optional<Bytes> take_raw_block(ConnectionReads& reads,
                                        const schema::ReadBlock& block,
                                        bool first);
    std::optional<Bytes> take_batch(ConnectionReads& reads, const schema::ReadBatch& batch);
    std::optional<Bytes> return_called(ConnectionReads& reads, int flags);
    std::optional<Bytes> return_one_called(ConnectionReads& reads);
    std::optional<Bytes> return_next_block(ConnectionReads& reads, std::uint32_t read_tag);
    // The blocks of one called read (sub_tag 0) or sub read.
    std::vector<CalledBlockFields> call_read(const Complete& read,
                                             std::uint32_t sub_tag,
                                             int flags,
                                             bool split) const;
    // The read's sub reads and the read itself, in the order they go back.
    std::vector<std::vector<CalledBlockFields>> call_with_sub_reads(const Complete& read,
                                                                    int flags,
                                                                    bool split);
    bool deviate(ReadDeviation deviation);

    const ServerOptions& m_options;
    // Guards everything below: handle() runs on the server thread, the
    // setters on test threads.
    mutable std::mutex m_mutex;
    std::map<std::string, ConnectionReads> m_connections;
    CallOptions m_call_options;
    ReadDeviation m_deviation = ReadDeviation::none;
    std::size_t m_deviation_times = 0;
    bool m_hold = false;
    ReadSideCounts m_counts;
};

}  // namespace test_server

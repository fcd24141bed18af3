/*
 * Simulates the read side of a basecall server for tests: it collects raw sample blocks or batches
 * per connection, makes a deterministic toy basecall from the samples, and serializes the called
 * blocks into flatbuffer replies. ReadSide::handle dispatches each request under one mutex. Raw
 * blocks build up in a per-tag partial read until the read is complete, then move to the
 * connection's ready queue. GET_FIRST_CALLED_BLOCK takes the next ready item, calls it together
 * with its sub reads and queues the results, and GET_NEXT_CALLED_BLOCK hands out a split read's
 * later blocks. Configured deviations change chosen replies a set number of times, and counters
 * record errors and returned reads.
 */
#include "test_server/read_side.h"

#include "test_server/test_server.h"

#include <algorithm>
#include <cstdlib>

namespace test_server {

namespace {

// Returns a null offset when the optional is empty, so the table field is left unset; an engaged
// but empty vector still produces an empty vector.
template <typename T>
flatbuffers::Offset<flatbuffers::Vector<T>> optional_vector(
        flatbuffers::FlatBufferBuilder& builder, const std::optional<std::vector<T>>& values) {
    return values ? builder.CreateVector(*values) : 0;
}

// Yields a null offset when id, found sequence and index are all empty or zero, so the match is
// left out of the barcode results; otherwise the reference sequence and the 0.75 score are fixed.
flatbuffers::Offset<schema::EndMatch> end_match(flatbuffers::FlatBufferBuilder& builder,
                                                const std::string& id,
                                                const std::string& foundseq,
                                                std::int32_t index) {
    if (id.empty() && foundseq.empty() && index == 0) {
        return 0;
    }
    // The strings are created before CreateEndMatch starts its table, because a FlatBufferBuilder
    // cannot build a string while a table is under construction.
    const auto id_offset = builder.CreateString(id);
    const auto refseq_offset = builder.CreateString("ACGT");
    const auto found_offset = builder.CreateString(foundseq);
    return schema::CreateEndMatch(builder, id_offset, refseq_offset, found_offset, 0.75F, index);
}

// Every nested string, vector and table is built before the table that refers to it, as the
// FlatBufferBuilder requires. When has_called_data is false no CalledData is built and the block
// carries only the strand fields.
flatbuffers::Offset<schema::ReadBlock> write_called_block(flatbuffers::FlatBufferBuilder& builder,
                                                          const CalledBlockFields& fields) {
    flatbuffers::Offset<schema::CalledData> called;
    if (fields.has_called_data) {
        const auto sequence = builder.CreateString(fields.sequence);
        const auto qstring = builder.CreateString(fields.qstring);
        // Empty basecall type or model version become null offsets and so are absent, while
        // sequence and qstring are always written, even when empty.
        const auto basecall_type =
                fields.basecall_type.empty() ? 0 : builder.CreateString(fields.basecall_type);
        const auto model_version_id =
                fields.model_version_id.empty() ? 0 : builder.CreateString(fields.model_version_id);
        flatbuffers::Offset<schema::ScalingData> scaling;
        if (fields.scaling) {
            const auto version = fields.scaling->scaling_version
                    ? builder.CreateString(*fields.scaling->scaling_version)
                    : flatbuffers::Offset<flatbuffers::String>();
            scaling = schema::CreateScalingData(
                    builder, fields.scaling->scaling_median, fields.scaling->scaling_med_abs_dev,
                    fields.scaling->pt_median, fields.scaling->ptsd, fields.scaling->adapter_max,
                    fields.scaling->pt_detect_success, version);
        }
        // Flipflop events win over RLE events when both are set; with neither, the union stays
        // NONE with a null offset.
        schema::EventData events_type = schema::EventData_NONE;
        flatbuffers::Offset<void> events;
        // Either movement or trace alone is enough; the missing one becomes a null vector inside
        // FlipflopEvents.
        if (fields.movement || fields.flipflop_trace) {
            events_type = schema::EventData_FlipflopEvents;
            const auto movement = optional_vector(builder, fields.movement);
            const auto trace = optional_vector(builder, fields.flipflop_trace);
            events = schema::CreateFlipflopEvents(builder, movement, trace).Union();
        } else if (fields.rle) {
            events_type = schema::EventData_RleEvents;
            const auto& rle = *fields.rle;
            // The six RLE vectors are built as call arguments, so they are all finished before
            // CreateRleEvents begins its table.
            events = schema::CreateRleEvents(
                             builder, rle.rle_count, builder.CreateVector(rle.base),
                             builder.CreateVector(rle.scale), builder.CreateVector(rle.shape),
                             builder.CreateVector(rle.weight), builder.CreateVector(rle.index),
                             builder.CreateVector(rle.runlength))
                             .Union();
        }
        flatbuffers::Offset<schema::BaseModData> base_mods;
        if (fields.base_mods) {
            base_mods = schema::CreateBaseModData(
                    builder, builder.CreateString(fields.base_mods->alphabet),
                    builder.CreateString(fields.base_mods->long_names),
                    builder.CreateString(fields.base_mods->context),
                    builder.CreateVector(fields.base_mods->probabilities));
        }
        const auto state_data = optional_vector(builder, fields.state_data);
        flatbuffers::Offset<schema::BarcodeResults> barcoding;
        if (fields.barcoding) {
            const auto& barcode = *fields.barcoding;
            const auto front = end_match(builder, barcode.front_id, barcode.front_foundseq,
                                         barcode.front_index);
            // The rear match gets no found sequence, so it is left out only when rear_id is empty
            // and rear_index is zero.
            const auto rear =
                    end_match(builder, barcode.rear_id, std::string(), barcode.rear_index);
            // The adapter and LAMP matches are always written once barcoding is present, even with
            // empty ids.
            const auto adapter_mid =
                    schema::CreateMidMatch(builder, builder.CreateString(barcode.adapter_mid_id),
                                           0.5F, barcode.adapter_mid_end_index);
            const auto lamp = schema::CreateLampMatch(
                    builder, builder.CreateString(barcode.lamp_barcode_id), 0.25F,
                    builder.CreateString("target"), barcode.lamp_target_score);
            const auto arrangement = builder.CreateString(barcode.barcode_arrangement);
            const auto kit = builder.CreateString(barcode.barcode_kit);
            // The table builder is used only after every child offset exists; nothing else may be
            // created between its construction and Finish.
            schema::BarcodeResultsBuilder results(builder);
            results.add_trim_front(barcode.trim_front);
            results.add_trim_rear(barcode.trim_rear);
            results.add_barcode_arrangement(arrangement);
            results.add_barcode_kit(kit);
            results.add_barcode_score(barcode.barcode_score);
            results.add_barcode_front(front);
            results.add_barcode_rear(rear);
            results.add_adapter_mid(adapter_mid);
            results.add_lamp(lamp);
            barcoding = results.Finish();
        }
        // An empty alignment list leaves the field absent rather than writing an empty vector.
        flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<schema::AlignmentData>>>
                alignments;
        if (!fields.alignments.empty()) {
            std::vector<flatbuffers::Offset<schema::AlignmentData>> rows;
            for (const auto& alignment : fields.alignments) {
                rows.push_back(schema::CreateAlignmentData(
                        builder, builder.CreateString(alignment.genome), alignment.genome_start,
                        alignment.genome_end, alignment.strand_start, alignment.strand_end,
                        alignment.num_events, alignment.num_insertions, alignment.num_deletions,
                        alignment.num_aligned, alignment.num_correct, alignment.coverage,
                        alignment.identity, alignment.accuracy, alignment.strand_score,
                        builder.CreateString(alignment.sam_record), alignment.bed_hits,
                        builder.CreateString(alignment.bed_lines),
                        static_cast<std::int8_t>(alignment.direction), alignment.mapping_quality,
                        alignment.is_secondary, alignment.is_supplementary));
            }
            alignments = builder.CreateVector(rows);
        }
        called = schema::CreateCalledData(
                builder, fields.total_rows, fields.block_rows, fields.sequence_length,
                fields.state_size, fields.call_score, fields.mean_qscore, 0.1F, 0.8F, 0.1F, 80.0F,
                10.0F, fields.label_length, fields.model_stride, fields.trimmed_samples, sequence,
                qstring, basecall_type, scaling, events_type, events, base_mods, state_data,
                barcoding, alignments, model_version_id);
    }
    // The strand id is always written, as an empty string when unset; the duplex strand ids appear
    // only when present.
    const auto strand_id = builder.CreateString(fields.strand_id);
    const auto duplex_1 = fields.duplex_strand_1 ? builder.CreateString(*fields.duplex_strand_1)
                                                 : flatbuffers::Offset<flatbuffers::String>();
    const auto duplex_2 = fields.duplex_strand_2 ? builder.CreateString(*fields.duplex_strand_2)
                                                 : flatbuffers::Offset<flatbuffers::String>();
    // The raw-data slot and other unused fields are passed as zero, so a called block never echoes
    // samples back.
    return schema::CreateReadBlock(builder, fields.kind, fields.read_tag, fields.block_index,
                                   fields.num_blocks, fields.duration, 0.0F, 0.0F, 0, 0, called, 0,
                                   fields.sub_tag, strand_id, fields.start_time,
                                   fields.num_telvo_events, 0, duplex_1, duplex_2);
}

// A complete SAM record of the read for one alignment: the secondary one
// without sequence and qualities, a reverse-strand one with both reversed and
// complemented, as aligners write them.
std::string toy_sam_record(const std::string& name,
                           const AlignmentFields& alignment,
                           const std::string& sequence,
                           const std::string& qstring) {
    // The flag sums the SAM bits for reverse strand (16), secondary (256) and supplementary
    // (2048); for example a reverse secondary record gets 272.
    const bool reverse = alignment.direction == '-';
    const int flag = (reverse ? 16 : 0) + (alignment.is_secondary ? 256 : 0) +
            (alignment.is_supplementary ? 2048 : 0);
    std::string stored_sequence = sequence;
    std::string stored_qstring = qstring;
    if (reverse) {
        std::reverse(stored_sequence.begin(), stored_sequence.end());
        std::reverse(stored_qstring.begin(), stored_qstring.end());
        for (char& base : stored_sequence) {
            // Complements the reversed sequence; any character other than A, C or G, including T,
            // maps to A.
            base = base == 'A' ? 'T' : base == 'C' ? 'G' : base == 'G' ? 'C' : 'A';
        }
    }
    // A secondary record, or a read with no sequence, stores "*" for both sequence and qualities.
    if (alignment.is_secondary || sequence.empty()) {
        stored_sequence = "*";
        stored_qstring = "*";
    }
    // The CIGAR is one all-match operation over the read, for example "25M" for 25 bases, or "*"
    // when there are no bases.
    const std::string cigar = sequence.empty() ? "*" : std::to_string(sequence.size()) + "M";
    // POS is one-based, hence genome_start + 1; mate fields are "*", 0 and 0, and the strand score
    // goes into the AS tag.
    return name + "\t" + std::to_string(flag) + "\t" + alignment.genome + "\t" +
            std::to_string(alignment.genome_start + 1) + "\t" +
            std::to_string(alignment.mapping_quality) + "\t" + cigar + "\t*\t0\t0\t" +
            stored_sequence + "\t" + stored_qstring +
            "\tAS:i:" + std::to_string(alignment.strand_score);
}

}  // namespace

// Always gives three records: row 0 is a primary forward hit at 100 on a contig named by
// genome_name_length 'g' characters, row 1 a secondary reverse hit at 200 and row 2 a
// supplementary forward hit at 300, both on test_contig.
std::vector<AlignmentFields> toy_alignments(const std::string& name,
                                            const std::string& sequence,
                                            const std::string& qstring,
                                            std::size_t genome_name_length) {
    std::vector<AlignmentFields> alignments;
    for (int row = 0; row < 3; ++row) {
        AlignmentFields alignment;
        alignment.genome = row == 0 ? std::string(genome_name_length, 'g') : "test_contig";
        alignment.direction = row == 1 ? '-' : '+';
        alignment.genome_start = 100 * (row + 1);
        // The end is the start plus the sequence length, for example 100 + 25 = 125.
        alignment.genome_end = alignment.genome_start + static_cast<std::int32_t>(sequence.size());
        alignment.is_secondary = row == 1;
        alignment.is_supplementary = row == 2;
        alignment.bed_hits = row == 0 ? 2 : row == 1 ? 0 : 1;
        // The SAM record is built only after direction, flags, genome and start are set, because
        // toy_sam_record reads them.
        alignment.sam_record = toy_sam_record(name, alignment, sequence, qstring);
        // Each BED hit covers 10 positions, stepping by 10 per hit and joined with newlines and no
        // trailing one; row 0 gives start 100 to 110 named bed0_0, then 110 to 120 named bed0_1,
        // and row 1 has no lines at all.
        for (std::int32_t hit = 0; hit < alignment.bed_hits; ++hit) {
            const std::int32_t start = alignment.genome_start + 10 * hit;
            alignment.bed_lines += (hit == 0 ? "" : "\n") + alignment.genome + "\t" +
                    std::to_string(start) + "\t" + std::to_string(start + 10) + "\tbed" +
                    std::to_string(row) + "_" + std::to_string(hit);
        }
        alignments.push_back(std::move(alignment));
    }
    return alignments;
}

// The 1024-byte starting size only sets the builder's first allocation; it grows as needed before
// finish_reply wraps the block as a ReadBlock payload.
Bytes called_block_bytes(const CalledBlockFields& block) {
    flatbuffers::FlatBufferBuilder builder(1024);
    const auto offset = write_called_block(builder, block);
    return finish_reply(builder, schema::Payload_ReadBlock, offset.Union());
}

// All blocks share one builder: each is written in turn, then their offsets form the vector inside
// a single ReadBatch.
Bytes completed_batch_bytes(const std::vector<CalledBlockFields>& blocks, std::int32_t batch_kind) {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<schema::ReadBlock>> offsets;
    for (const auto& block : blocks) {
        offsets.push_back(write_called_block(builder, block));
    }
    const auto batch = schema::CreateReadBatch(builder, batch_kind, builder.CreateVector(offsets));
    return finish_reply(builder, schema::Payload_ReadBatch, batch.Union());
}

// Gives one row per model_stride samples and a base on every second row. For example, duration 10
// and stride 2 give 5 rows, and bases at rows 0, 2 and 4; with read_tag 1 that is "CGT" with
// qualities "!\"#".
CalledBlockFields toy_called_block(std::uint32_t read_tag,
                                   std::uint32_t duration,
                                   std::uint32_t model_stride) {
    CalledBlockFields block;
    block.read_tag = read_tag;
    block.duration = duration;
    block.model_stride = model_stride;
    block.strand_id = "read_" + std::to_string(read_tag);
    block.total_rows = duration / model_stride;
    block.block_rows = block.total_rows;
    static const char bases[] = "ACGT";
    for (std::uint32_t row = 0; row < block.total_rows; row += 2) {
        block.sequence += bases[(row / 2 + read_tag) % 4];
        // Quality characters cycle through 40 values starting at '!'.
        block.qstring += static_cast<char>('!' + (row / 2) % 40);
    }
    block.sequence_length = static_cast<std::uint32_t>(block.sequence.size());
    // Moves are set on exactly the rows that received a base, so the number of ones equals
    // sequence_length.
    std::vector<std::uint8_t> moves(block.total_rows, 0);
    for (std::uint32_t row = 0; row < block.total_rows; row += 2) {
        moves[row] = 1;
    }
    block.movement = std::move(moves);
    block.mean_qscore = 12.5F;
    return block;
}

ReadSide::ReadSide(const ServerOptions& options) : m_options(options) {}

// The options are read by call_read at call time under the same mutex, so they apply to every read
// called after this returns.
void ReadSide::set_call_options(const CallOptions& options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_call_options = options;
}

// Arms one deviation for the given number of uses, replacing any earlier one; zero uses means it
// never fires.
void ReadSide::set_deviation(ReadDeviation deviation, std::size_t times) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviation = deviation;
    m_deviation_times = times;
}

// While holding, return_called reports nothing pending even when called results are queued; ready
// and queued reads are kept for later.
void ReadSide::hold_called_reads(bool hold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = hold;
}

CallOptions ReadSide::call_options() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_call_options;
}

ReadSideCounts ReadSide::counts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

// Drops the partial, ready, called and next-block state of that connection; a later request on the
// same id starts over with empty state.
void ReadSide::forget_connection(const std::string& connection_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.erase(connection_id);
}

void ReadSide::forget_all() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.clear();
}

// Expects m_mutex to be held by the caller, as it is on every path from handle. A match consumes
// one use, and the last use resets the deviation to none; with two uses, the first two calls
// return true and the third false.
bool ReadSide::deviate(ReadDeviation deviation) {
    if (m_deviation != deviation || m_deviation_times == 0) {
        return false;
    }
    if (--m_deviation_times == 0) {
        m_deviation = ReadDeviation::none;
    }
    return true;
}

// The lock is held for the whole request so connection state and counters change together;
// operator[] creates empty state for a new connection id, even when the request is then rejected.
std::optional<Bytes> ReadSide::handle(const ReadRequest& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ConnectionReads& reads = m_connections[request.connection_id];
    switch (request.kind) {
        case RequestKind::PASS_FIRST_RAW_BLOCK:
        case RequestKind::PASS_NEXT_RAW_BLOCK: {
            const auto* block = request.message.payload_as_ReadBlock();
            if (block == nullptr) {
                return build_reply(ReplyCode::BAD_REQUEST, 0, "Read block without payload");
            }
            return take_raw_block(reads, *block, request.kind == RequestKind::PASS_FIRST_RAW_BLOCK);
        }
        case RequestKind::PASS_READ_BATCH: {
            const auto* batch = request.message.payload_as_ReadBatch();
            if (batch == nullptr) {
                return build_reply(ReplyCode::BAD_REQUEST, 0, "Read batch without payload");
            }
            return take_batch(reads, *batch);
        }
        case RequestKind::GET_FIRST_CALLED_BLOCK:
            // The request value is taken as call flags for the first called block and as the read
            // tag for the next one.
            return return_called(reads, request_value(request.message));
        case RequestKind::GET_NEXT_CALLED_BLOCK:
            return return_next_block(reads,
                                     static_cast<std::uint32_t>(request_value(request.message)));
        default:
            return build_reply(ReplyCode::BAD_REQUEST, 0,
                               "Not a read request: " + to_string(request.kind));
    }
}

// Checks order and sample counts: errors that reject the block raise sample_errors and reply
// BAD_REQUEST, while size mismatches raise the counter but the block is still accepted.
std::optional<Bytes> ReadSide::take_raw_block(ConnectionReads& reads,
                                              const schema::ReadBlock& block,
                                              bool first) {
    const std::uint32_t tag = block.read_tag();
    const auto* raw = block.raw_data();
    const std::size_t count = raw == nullptr ? 0 : raw->size();
    if (first) {
        // A first block must be block 0 of a read declaring at least one block.
        if (block.block_index() != 0 || block.num_blocks() == 0) {
            ++m_counts.sample_errors;
            return build_reply(
                    ReplyCode::BAD_REQUEST, 0,
                    "First block of read " + std::to_string(tag) + " is not block 0 of at least 1");
        }
        // A first block starts the read afresh (a resend after NOT_READY or
        // a reconnection).
        PartialRead partial;
        partial.num_blocks = block.num_blocks();
        partial.duration = block.duration();
        partial.strand_id = block.strand_id() == nullptr ? std::string() : block.strand_id()->str();
        reads.partial[tag] = std::move(partial);
    }
    const auto found = reads.partial.find(tag);
    // A later block for an unknown tag (no first block, or the read was already completed) or with
    // the wrong index is rejected, but the partial read stays so the right block can still follow.
    if (found == reads.partial.end() || block.block_index() != found->second.next_block) {
        ++m_counts.sample_errors;
        return build_reply(ReplyCode::BAD_REQUEST, 0,
                           "Block " + std::to_string(block.block_index()) + " of read " +
                                   std::to_string(tag) + " out of order");
    }
    PartialRead& partial = found->second;
    // A block without raw data still advances next_block.
    if (raw != nullptr) {
        partial.samples.insert(partial.samples.end(), raw->begin(), raw->end());
    }
    ++partial.next_block;
    // An intermediate block counts an error when the samples so far already exceed the declared
    // duration or the block is empty, yet it is still accepted.
    if (partial.next_block < partial.num_blocks) {
        if (partial.samples.size() > partial.duration || count == 0) {
            ++m_counts.sample_errors;
        }
        return build_reply(ReplyCode::RAW_BLOCK_ACCEPTED);
    }
    // The finished read must hold exactly the declared duration; for example, blocks of 400, 400
    // and 150 against a duration of 1000 count an error, but the read is still queued.
    if (partial.samples.size() != partial.duration) {
        ++m_counts.sample_errors;
    }
    // A completed single read becomes its own non-batch ready item holding one read.
    ReadyItem item;
    item.reads.push_back(Complete{tag, partial.strand_id, std::move(partial.samples)});
    reads.partial.erase(found);
    reads.ready.push_back(std::move(item));
    ++m_counts.reads_received;
    return build_reply(ReplyCode::RAW_BLOCK_ACCEPTED);
}

// The whole batch becomes one ready item, so it is later called and returned as one batch reply; a
// batch without reads is still accepted as an empty item.
std::optional<Bytes> ReadSide::take_batch(ConnectionReads& reads, const schema::ReadBatch& batch) {
    ReadyItem item;
    item.batch = true;
    if (batch.reads() != nullptr) {
        for (const schema::ReadBlock* block : *batch.reads()) {
            const auto* raw = block->raw_data();
            const std::size_t count = raw == nullptr ? 0 : raw->size();
            // Every member must be a complete single-block read whose sample count equals its
            // duration; violations are counted, but the member is still taken.
            if (block->num_blocks() != 1 || block->block_index() != 0 ||
                count != block->duration()) {
                ++m_counts.sample_errors;
            }
            Complete read;
            read.read_tag = block->read_tag();
            read.strand_id =
                    block->strand_id() == nullptr ? std::string() : block->strand_id()->str();
            if (raw != nullptr) {
                read.samples.assign(raw->begin(), raw->end());
            }
            item.reads.push_back(std::move(read));
        }
    }
    m_counts.reads_received += item.reads.size();
    reads.ready.push_back(std::move(item));
    return build_reply(ReplyCode::BATCH_ACCEPTED);
}

// The result is determined by the samples and call options alone. Flag bit 0 suppresses events and
// bit 1 adds state data. Rows are samples divided by the stride, so trailing samples short of a
// full stride are dropped; 10 samples at stride 3 give 3 rows read from samples 0, 3 and 6.
std::vector<CalledBlockFields> ReadSide::call_read(const Complete& read,
                                                   std::uint32_t sub_tag,
                                                   int flags,
                                                   bool split) const {
    const CallOptions& options = m_call_options;
    const bool events = (flags & 1) == 0;
    const bool state = (flags & 2) != 0;
    const std::uint32_t stride = std::max<std::uint32_t>(m_options.model_stride, 1);
    const auto& samples = read.samples;
    const std::uint32_t rows = static_cast<std::uint32_t>(samples.size() / stride);
    // A row's value is the absolute value of its first sample.
    const auto sample_at = [&samples, stride](std::uint32_t row) {
        return static_cast<std::uint32_t>(std::abs(static_cast<int>(samples[row * stride])));
    };

    // The whole read's call, row by row.
    std::vector<std::uint8_t> moves(rows, 0);
    std::vector<std::uint32_t> base_rows;
    for (std::uint32_t row = 0; row < rows; ++row) {
        // Row 0 always moves, and any other row moves when its value is odd; base_rows keeps the
        // moving rows in ascending order.
        if (row == 0 || (sample_at(row) & 1U) != 0) {
            moves[row] = 1;
            base_rows.push_back(row);
        }
    }
    static const char bases[] = "ACGT";
    const std::string& alphabet = options.base_mod_alphabet;
    // Moves fall on odd samples of a ramp: a multiplicative hash of the sample
    // gives every base and every pair of neighbours (CpG sites included).
    const auto base_of = [](std::uint32_t value) {
        // The top two bits of the 32-bit product pick one of the four bases.
        return bases[static_cast<std::uint32_t>(value * 2654435761U) >> 30];
    };
    const auto quality_of = [](std::uint32_t value) { return static_cast<char>('!' + value % 40); };
    // The mean of the bases' qualities, so that the call does not depend on
    // the read's tag (a replayed call stays valid for any tag).
    std::uint64_t quality_sum = 0;
    // The mean uses value % 40, the same offset used for the quality characters; values 3 and 42
    // give offsets 3 and 2, a mean of 2.5, and a read without bases gives 0.
    for (const std::uint32_t row : base_rows) {
        quality_sum += sample_at(row) % 40;
    }
    const float mean_qscore = base_rows.empty()
            ? 0.0F
            : static_cast<float>(quality_sum) / static_cast<float>(base_rows.size());
    // This name is used only in the SAM records; a duplex call joins the strand id and its
    // complement with ';'.
    const std::string name =
            options.duplex ? read.strand_id + ";" + read.strand_id + "_complement" : read.strand_id;

    // Splitting happens only when asked and rows_per_block is positive; otherwise one block takes
    // all rows, kept at least 1 so the division below is defined. For example, 10 rows at 4 per
    // block give 3 blocks covering rows 0 to 4, 4 to 8 and 8 to 10.
    const std::uint32_t per_block =
            split && options.rows_per_block > 0 ? options.rows_per_block : std::max(rows, 1U);
    const std::uint32_t num_blocks = std::max<std::uint32_t>(1, (rows + per_block - 1) / per_block);
    std::vector<CalledBlockFields> blocks;
    std::size_t next_base = 0;
    for (std::uint32_t index = 0; index < num_blocks; ++index) {
        const std::uint32_t first_row = index * per_block;
        const std::uint32_t last_row = std::min(rows, first_row + per_block);
        CalledBlockFields block;
        block.kind = index == 0 ? 2 : 3;
        block.read_tag = read.read_tag;
        block.sub_tag = sub_tag;
        block.block_index = index;
        block.num_blocks = num_blocks;
        // Duration, total rows, sequence length and mean quality describe the whole read in every
        // block; only block_rows and the per-row data are this block's share.
        block.duration = static_cast<std::uint32_t>(samples.size());
        block.strand_id = read.strand_id;
        block.total_rows = rows;
        block.block_rows = last_row - first_row;
        block.sequence_length = static_cast<std::uint32_t>(base_rows.size());
        block.state_size = options.state_size;
        block.model_stride = stride;
        block.mean_qscore = mean_qscore;
        block.label_length = 1;
        block.basecall_type = "toy";
        block.trimmed_samples = options.trimmed_samples;
        if (options.duplex) {
            block.duplex_strand_1 = read.strand_id;
            block.duplex_strand_2 = read.strand_id + "_complement";
        }
        block.model_version_id = m_options.model_version_id;
        // One modification probability per alphabet letter per base, (value + 37 × letter) mod
        // 256.
        std::vector<std::uint8_t> probabilities;
        RleFields rle;
        // next_base carries over between blocks, so each base lands in the block holding its row,
        // in order.
        while (next_base < base_rows.size() && base_rows[next_base] < last_row) {
            const std::uint32_t value = sample_at(base_rows[next_base]);
            const char base = base_of(value);
            block.sequence += base;
            block.qstring += quality_of(value);
            for (std::size_t letter = 0; letter < alphabet.size(); ++letter) {
                probabilities.push_back(static_cast<std::uint8_t>((value + letter * 37) % 256));
            }
            rle.base.push_back(static_cast<std::uint8_t>(base));
            rle.scale.push_back(1.0F);
            rle.shape.push_back(0.5F);
            rle.weight.push_back(static_cast<float>(value % 7));
            rle.index.push_back(base_rows[next_base]);
            rle.runlength.push_back(1);
            ++next_base;
        }
        // RLE events replace the move table when rle_events is set, with the total base count on
        // the first block only and zero on later ones; otherwise each block gets its slice of
        // moves and 8 trace values per row.
        if (events) {
            if (options.rle_events) {
                rle.rle_count = index == 0 ? static_cast<std::uint32_t>(base_rows.size()) : 0;
                block.rle = std::move(rle);
            } else {
                block.movement = std::vector<std::uint8_t>(moves.begin() + first_row,
                                                           moves.begin() + last_row);
                std::vector<std::uint8_t> trace;
                for (std::uint32_t row = first_row; row < last_row; ++row) {
                    for (std::uint32_t column = 0; column < 8; ++column) {
                        trace.push_back(static_cast<std::uint8_t>((sample_at(row) + column) % 256));
                    }
                }
                block.flipflop_trace = std::move(trace);
            }
            // Base modifications go out only with events; later blocks leave alphabet, long names
            // and context empty and carry only their probabilities.
            if (options.base_mods) {
                BaseModFields base_mods;
                if (index == 0) {
                    base_mods.alphabet = alphabet;
                    base_mods.long_names = options.base_mod_long_names;
                    base_mods.context = options.base_mod_context;
                }
                base_mods.probabilities = std::move(probabilities);
                block.base_mods = std::move(base_mods);
            }
        }
        // State data gives state_size values per row: the row value divided by 1000 plus the
        // column number.
        if (state) {
            std::vector<float> values;
            for (std::uint32_t row = first_row; row < last_row; ++row) {
                for (std::uint32_t column = 0; column < options.state_size; ++column) {
                    values.push_back(static_cast<float>(sample_at(row)) / 1000.0F +
                                     static_cast<float>(column));
                }
            }
            block.state_data = std::move(values);
        }
        // Scaling and barcode results go only on the first block; the rear index is the read's
        // sample count.
        if (index == 0 && options.barcoding) {
            ScalingFields scaling;
            scaling.scaling_median = 80.0F;
            scaling.scaling_med_abs_dev = 9.5F;
            scaling.scaling_version = "toy_scaling";
            block.scaling = scaling;
            BarcodingFields barcoding;
            barcoding.barcode_arrangement = "barcode07";
            barcoding.barcode_kit = "TOY-KIT";
            barcoding.barcode_score = 91.0F;
            barcoding.front_id = "BC07";
            barcoding.front_foundseq = "ACGTACGT";
            barcoding.front_index = 12;
            barcoding.rear_id = "BC07";
            barcoding.rear_index = static_cast<std::int32_t>(samples.size());
            barcoding.adapter_mid_id = "MID";
            barcoding.lamp_barcode_id = "FIP01";
            block.barcoding = barcoding;
        }
        // The alignments are built on the first block from all base rows, so the SAM records cover
        // the whole read even when the call is split.
        if (index == 0 && options.alignments) {
            std::string sequence;
            std::string qstring;
            for (const std::uint32_t row : base_rows) {
                sequence += base_of(sample_at(row));
                qstring += quality_of(sample_at(row));
            }
            block.alignments = toy_alignments(name, sequence, qstring, options.genome_name_length);
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// Returns one block list per call: sub reads with tags 1 to n first, then the parent with tag 0.
// Each share takes samples / (sub_reads + 1) samples from consecutive slices at the start, so 100
// samples and 3 sub reads give slices 0 to 25, 25 to 50 and 50 to 75. Sub reads are never split.
std::vector<std::vector<CalledBlockFields>> ReadSide::call_with_sub_reads(const Complete& read,
                                                                          int flags,
                                                                          bool split) {
    std::vector<std::vector<CalledBlockFields>> called;
    const std::uint32_t sub_reads = m_call_options.sub_reads;
    for (std::uint32_t sub_tag = 1; sub_tag <= sub_reads; ++sub_tag) {
        // Each sub read is a share of the parent's samples.
        Complete share{read.read_tag, read.strand_id, {}};
        const std::size_t part = read.samples.size() / (sub_reads + 1);
        share.samples.assign(
                read.samples.begin() + static_cast<std::ptrdiff_t>(part * (sub_tag - 1)),
                read.samples.begin() + static_cast<std::ptrdiff_t>(part * sub_tag));
        called.push_back(call_read(share, sub_tag, flags, false));
    }
    auto parent = call_read(read, 0, flags, split);
    // Only one of these two deviations applies per call, and only to the parent's first block; a
    // duration of 1000 yields total_rows 2001.
    if (deviate(ReadDeviation::oversized_total_rows)) {
        parent.front().total_rows = parent.front().duration * 2 + 1;
    } else if (deviate(ReadDeviation::block_rows_past_total)) {
        parent.front().block_rows = parent.front().total_rows + 5;
    }
    // The reorder deviation is consumed only when there are sub reads to reorder, and checking
    // m_deviation first keeps deviate from being called for it otherwise.
    if (sub_reads > 0 && m_deviation == ReadDeviation::sub_reads_after_parent &&
        deviate(m_deviation)) {
        called.insert(called.begin(), std::move(parent));
    } else {
        called.push_back(std::move(parent));
    }
    return called;
}

// Checks run in a fixed order: the lost-reads deviation, then results already queued, then hold or
// an empty ready queue, and finally calling the next ready item.
std::optional<Bytes> ReadSide::return_called(ConnectionReads& reads, int flags) {
    const bool in_flight = !reads.ready.empty() || !reads.partial.empty() || !reads.called.empty();
    // Losing reads drops all of the connection's state and replies NONE_PENDING with value 1
    // instead of 0, without counting a none-pending reply.
    if (in_flight && deviate(ReadDeviation::lose_reads_in_flight)) {
        reads.ready.clear();
        reads.partial.clear();
        reads.called.clear();
        reads.next_blocks.clear();
        return build_reply(ReplyCode::NONE_PENDING, 1);
    }
    // Results queued by an earlier call, such as pending sub reads, go out before the next ready
    // item is called.
    if (!m_hold && !reads.called.empty()) {
        return return_one_called(reads);
    }
    if (m_hold || reads.ready.empty()) {
        ++m_counts.none_pending;
        return build_reply(ReplyCode::NONE_PENDING, 0);
    }
    ReadyItem item = std::move(reads.ready.front());
    reads.ready.pop_front();
    // Each batch member is called unsplit and only the first block of each call is kept, so every
    // sub read and the parent each add one member, and nothing is left queued.
    if (item.batch) {
        std::vector<CalledBlockFields> members;
        for (const auto& read : item.reads) {
            for (auto& called : call_with_sub_reads(read, flags, false)) {
                members.push_back(std::move(called.front()));
            }
            ++m_counts.reads_returned;
            m_counts.sub_reads_returned += m_call_options.sub_reads;
        }
        return completed_batch_bytes(members);
    }
    // A single read: its sub reads go back one per request, before (or, when
    // deviating, after) it; the read's later blocks follow GET_NEXT requests.
    for (auto& called : call_with_sub_reads(item.reads.front(), flags, true)) {
        reads.called.push_back(std::move(called));
    }
    ++m_counts.reads_returned;
    m_counts.sub_reads_returned += m_call_options.sub_reads;
    return return_one_called(reads);
}

// Needs a non-empty called queue, which callers check; any blocks after the first are stored under
// the read tag, replacing earlier unfinished blocks for that tag.
std::optional<Bytes> ReadSide::return_one_called(ConnectionReads& reads) {
    std::vector<CalledBlockFields> blocks = std::move(reads.called.front());
    reads.called.pop_front();
    if (blocks.size() > 1) {
        reads.next_blocks[blocks.front().read_tag] =
                std::deque<CalledBlockFields>(blocks.begin() + 1, blocks.end());
    }
    return called_block_bytes(blocks.front());
}

// An unknown or used-up tag is a BAD_REQUEST; the entry is erased with its last block, so a
// further request for that tag also fails.
std::optional<Bytes> ReadSide::return_next_block(ConnectionReads& reads, std::uint32_t read_tag) {
    const auto found = reads.next_blocks.find(read_tag);
    if (found == reads.next_blocks.end() || found->second.empty()) {
        return build_reply(ReplyCode::BAD_REQUEST, 0,
                           "No further block for read " + std::to_string(read_tag));
    }
    CalledBlockFields block = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty()) {
        reads.next_blocks.erase(found);
    }
    return called_block_bytes(block);
}

}  // namespace test_server

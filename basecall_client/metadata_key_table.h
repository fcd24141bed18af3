#pragma once
// The one table of read metadata keys and their value types. Every key has
// exactly one type: readers look values up by exact type, so a key written
// with any other type reads as missing far downstream. Setters, key-name
// getters and the decoder are all generated from or checked against this
// table; never write a read key with a literal type elsewhere.
//
// PLOVAN_READ_SCALAR_KEY(name, type)   scalar, setter takes const type&
// PLOVAN_READ_STRING_KEY(name)         string, setter moves the value in
// PLOVAN_READ_COPIED_STRING_KEY(name)  string, setter copies a const string
// PLOVAN_READ_BOTH_STRING_KEY(name)    string, moving and copying setters

#define PLOVAN_READ_METADATA_KEYS(SCALAR, STRING, COPIED_STRING, BOTH_STRING) \
    /* supplied by the caller */                                              \
    STRING(read_id)                                                           \
    SCALAR(daq_offset, float)                                                 \
    SCALAR(daq_scaling, float)                                                \
    SCALAR(channel, std::int32_t)                                             \
    SCALAR(mux, std::uint32_t)                                                \
    STRING(run_id)                                                            \
    SCALAR(sampling_rate, float)                                              \
    SCALAR(scaling_override, bool)                                            \
    SCALAR(scaling_override_median, float)                                    \
    SCALAR(scaling_override_med_abs_dev, float)                               \
    SCALAR(read_number, std::uint32_t)                                        \
    STRING(time_stamp)                                                        \
    STRING(filename)                                                          \
    /* identity and duplex */                                                 \
    COPIED_STRING(strand_id)                                                  \
    STRING(duplex_strand_1)                                                   \
    STRING(duplex_strand_2)                                                   \
    SCALAR(duration, std::uint64_t)                                           \
    SCALAR(start_time, std::uint64_t)                                         \
    SCALAR(num_telvo_events, std::uint64_t)                                   \
    SCALAR(model_stride, std::uint64_t)                                       \
    /* basecall */                                                            \
    STRING(basecall_type)                                                     \
    STRING(model_version_id)                                                  \
    SCALAR(mean_qscore, float)                                                \
    SCALAR(call_score, float)                                                 \
    SCALAR(stay_prob, float)                                                  \
    SCALAR(step_prob, float)                                                  \
    SCALAR(skip_prob, float)                                                  \
    SCALAR(sequence_length, std::uint64_t)                                    \
    SCALAR(label_length, std::uint64_t)                                       \
    SCALAR(state_size, std::uint64_t)                                         \
    SCALAR(num_events, std::uint64_t)                                         \
    SCALAR(rle_count, std::uint64_t)                                          \
    /* scaling */                                                             \
    SCALAR(scaling_median, float)                                             \
    SCALAR(scaling_med_abs_dev, float)                                        \
    STRING(scaling_version)                                                   \
    SCALAR(median, float)                                                     \
    SCALAR(med_abs_dev, float)                                                \
    SCALAR(pt_median, float)                                                  \
    SCALAR(ptsd, float)                                                       \
    SCALAR(pt_detect_success, bool)                                           \
    SCALAR(adapter_max, float)                                                \
    /* trimming */                                                            \
    SCALAR(trim_front, std::int32_t)                                          \
    SCALAR(trim_rear, std::int32_t)                                           \
    SCALAR(trimmed_samples, std::uint64_t)                                    \
    SCALAR(trimmed_duration, std::uint64_t)                                   \
    SCALAR(trimmed_events, std::uint64_t)                                     \
    /* barcoding summary */                                                   \
    STRING(barcode_arrangement)                                               \
    STRING(barcode_full_arrangement)                                          \
    STRING(barcode_kit)                                                       \
    STRING(barcode_variant)                                                   \
    SCALAR(barcode_score, float)                                              \
    /* barcoding, front */                                                    \
    STRING(barcode_front_id)                                                  \
    STRING(barcode_front_id_inner)                                            \
    STRING(barcode_front_refseq)                                              \
    STRING(barcode_front_foundseq)                                            \
    SCALAR(barcode_front_foundseq_length, std::int32_t)                       \
    SCALAR(barcode_front_begin_index, std::int32_t)                           \
    SCALAR(barcode_front_score, float)                                        \
    SCALAR(barcode_front_score_inner, float)                                  \
    /* barcoding, rear */                                                     \
    STRING(barcode_rear_id)                                                   \
    STRING(barcode_rear_id_inner)                                             \
    STRING(barcode_rear_refseq)                                               \
    STRING(barcode_rear_foundseq)                                             \
    SCALAR(barcode_rear_foundseq_length, std::int32_t)                        \
    SCALAR(barcode_rear_end_index, std::int32_t)                              \
    SCALAR(barcode_rear_score, float)                                         \
    SCALAR(barcode_rear_score_inner, float)                                   \
    /* barcoding, mid */                                                      \
    STRING(barcode_mid_front_id)                                              \
    SCALAR(barcode_mid_front_end_index, std::int32_t)                         \
    SCALAR(barcode_mid_front_score, float)                                    \
    STRING(barcode_mid_rear_id)                                               \
    SCALAR(barcode_mid_rear_end_index, std::int32_t)                          \
    SCALAR(barcode_mid_rear_score, float)                                     \
    /* adapter */                                                             \
    STRING(adapter_front_id)                                                  \
    STRING(adapter_front_refseq)                                              \
    STRING(adapter_front_foundseq)                                            \
    SCALAR(adapter_front_foundseq_length, std::int32_t)                       \
    SCALAR(adapter_front_begin_index, std::int32_t)                           \
    SCALAR(adapter_front_score, float)                                        \
    STRING(adapter_rear_id)                                                   \
    STRING(adapter_rear_refseq)                                               \
    STRING(adapter_rear_foundseq)                                             \
    SCALAR(adapter_rear_foundseq_length, std::int32_t)                        \
    SCALAR(adapter_rear_end_index, std::int32_t)                              \
    SCALAR(adapter_rear_score, float)                                         \
    STRING(adapter_mid_id)                                                    \
    SCALAR(adapter_mid_end_index, std::int32_t)                               \
    SCALAR(adapter_mid_score, float)                                          \
    /* primer */                                                              \
    STRING(primer_front_id)                                                   \
    STRING(primer_front_refseq)                                               \
    STRING(primer_front_foundseq)                                             \
    SCALAR(primer_front_foundseq_length, std::int32_t)                        \
    SCALAR(primer_front_begin_index, std::int32_t)                            \
    SCALAR(primer_front_score, float)                                         \
    STRING(primer_rear_id)                                                    \
    STRING(primer_rear_refseq)                                                \
    STRING(primer_rear_foundseq)                                              \
    SCALAR(primer_rear_foundseq_length, std::int32_t)                         \
    SCALAR(primer_rear_end_index, std::int32_t)                               \
    SCALAR(primer_rear_score, float)                                          \
    /* LAMP */                                                                \
    STRING(lamp_barcode_id)                                                   \
    SCALAR(lamp_barcode_score, float)                                         \
    STRING(lamp_target_id)                                                    \
    SCALAR(lamp_target_score, float)                                          \
    /* base modification */                                                   \
    BOTH_STRING(base_mod_alphabet)                                            \
    BOTH_STRING(base_mod_long_names)                                          \
    COPIED_STRING(base_mod_context)                                           \
    /* alignment texts */                                                     \
    BOTH_STRING(alignment_sam_record)                                         \
    BOTH_STRING(alignment_bed_lines)                                          \
    /* alignment, row 0 of the results table */                               \
    STRING(alignment_genome)                                                  \
    STRING(alignment_direction)                                               \
    SCALAR(alignment_genome_start, std::int32_t)                              \
    SCALAR(alignment_genome_end, std::int32_t)                                \
    SCALAR(alignment_strand_start, std::int32_t)                              \
    SCALAR(alignment_strand_end, std::int32_t)                                \
    SCALAR(alignment_num_events, std::int32_t)                                \
    SCALAR(alignment_num_insertions, std::int32_t)                            \
    SCALAR(alignment_num_deletions, std::int32_t)                             \
    SCALAR(alignment_num_aligned, std::int32_t)                               \
    SCALAR(alignment_num_correct, std::int32_t)                               \
    SCALAR(alignment_coverage, float)                                         \
    SCALAR(alignment_identity, float)                                         \
    SCALAR(alignment_accuracy, float)                                         \
    SCALAR(alignment_score, std::int32_t)                                     \
    SCALAR(alignment_mapping_quality, std::int32_t)                           \
    SCALAR(alignment_bed_hits, std::int32_t)                                  \
    /* alignment counts */                                                    \
    SCALAR(alignment_num_alignments, std::int32_t)                            \
    SCALAR(alignment_num_secondary_alignments, std::int32_t)                  \
    SCALAR(alignment_num_supplementary_alignments, std::int32_t)              \
    /* client parameter written through this namespace */                     \
    SCALAR(detect_barcodes, bool)

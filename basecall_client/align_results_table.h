#pragma once
// The alignment results of a called read: one fixed 320-byte row per
// alignment (primary, secondary, supplementary) in the order the server sent
// them, stored in the read as dataset align_results. The row layout is an
// external contract (the Python module exposes it as a structured array), so
// field order, types and widths here must never change.

#include "data_model/data_table.h"
#include "data_model/read_holder.h"

#include <cstddef>
#include <vector>

namespace ipc_tools::schema {
struct AlignmentData;
}

namespace basecall_service {

class StagedMetadata;

// Width of the Genome text field, without its terminating zero byte: a genome
// name of up to align_genome_field_width - 1 characters fits with its
// terminator.
constexpr std::size_t align_genome_field_width = 253;
// Bytes of one row of an allocated table.
constexpr std::size_t align_results_row_bytes = 320;

// An allocated, zeroed table of the alignment schema with the given rows.
quarn::data_wrappers::DataTable make_align_results_table(std::size_t rows);

// A stand-alone copy of the read's alignment table. Throws std::runtime_error
// "Could not find align results in read holder" when the read has none.
quarn::data_wrappers::DataTable copy_align_results_table(const interfaces::ReadHolder& read);

// Writes the row-0 alignment keys and the three alignment counts into the
// read's metadata. The read's table must have at least one row.
void set_alignment_metadata(interfaces::ReadHolder& read);

// Stages the server's alignment records of a called read (at least one, in
// the server's order): the table, one row a record, as dataset align_results
// in `datasets` (one already there keeps its view), and in `keys` its row-0
// keys and counts, and the records' SAM texts joined by newlines under
// "alignment_sam_record" and their BED lines under "alignment_bed_lines"
// (each key only when its text is not empty; a record's BED lines start a
// new line unless it is the first or has no BED hits). Genome names are
// expected to fit the Genome field; a longer one is cut to fit.
void store_align_results(const std::vector<const ipc_tools::schema::AlignmentData*>& alignments,
                         DatasetMap& datasets,
                         StagedMetadata& keys);

}  // namespace basecall_service

/*
 * Builds, fills and reads the fixed-layout alignment table that a called read carries as its
 * align_results dataset. store_align_results builds a zeroed table with one row per server record
 * and fills each row through write_align_row, which also gathers the SAM and BED texts. It then
 * stages the row-0 keys and counts with write_alignment_keys and hands the table to the dataset
 * map. set_alignment_metadata later takes a copy of a read's stored table and writes the same keys
 * into the read's metadata.
 */
#include "basecall_client/align_results_table.h"

#include "basecall_client/metadata_keys.h"
#include "basecall_client/server_reply_reading.h"
#include "basecall_client/staged_metadata.h"
#include "data_model/read_holder.h"
#include "ipc_tools/messages_generated.h"

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace basecall_service {

using quarn::data_wrappers::DataTable;
using server_reply::whole_string;

// The fields are added in schema order, because each field's offset follows from those added
// before it.
DataTable make_align_results_table(std::size_t rows) {
    using namespace quarn::data_wrappers;
    DataTable table;
    table.add_field("Genome", dt_fixed_string, align_genome_field_width);
    table.add_field("Direction", dt_int8);
    table.add_field("GenomeStart", dt_int32);
    table.add_field("GenomeEnd", dt_int32);
    table.add_field("StrandStart", dt_int32);
    table.add_field("StrandEnd", dt_int32);
    table.add_field("NumEvents", dt_int32);
    table.add_field("NumInsertions", dt_int32);
    table.add_field("NumDeletions", dt_int32);
    table.add_field("NumAligned", dt_int32);
    table.add_field("NumCorrect", dt_int32);
    table.add_field("Coverage", dt_float);
    table.add_field("Identity", dt_float);
    table.add_field("Accuracy", dt_float);
    table.add_field("StrandScore", dt_int32);
    table.add_field("BedHits", dt_int32);
    table.add_field("MappingQuality", dt_int32);
    table.add_field("IsSecondary", dt_uint8);
    table.add_field("IsSupplementary", dt_uint8);
    // The row count has to be set before allocate so that the buffer is sized for every row.
    table.set_rows(rows);
    table.allocate();
    return table;
}

// Rebuilds the schema from the stored view's own field list rather than from
// make_align_results_table, so the copy keeps whatever layout the stored table has.
DataTable copy_align_results_table(const interfaces::ReadHolder& read) {
    const auto& datasets = read.get_datasets();
    const auto found = datasets.find(dataset::align_results);
    if (found == datasets.end()) {
        throw std::runtime_error("Could not find align results in read holder");
    }
    const auto& view = found->second;
    DataTable table;
    for (const auto& field : view.fields()) {
        table.add_field(field.m_name, field.m_type, field.m_size);
    }
    table.set_rows(view.count());
    table.allocate();
    // The byte count uses the copy's row size, which matches the view's rows because the fields
    // were copied one for one; a view with no rows or no data copies nothing and leaves the table
    // as allocated.
    const std::size_t bytes = view.count() * table.row_size();
    if (bytes > 0 && view.data() != nullptr) {
        std::memcpy(table.data(), view.data(), bytes);
    }
    return table;
}

namespace {

// Float columns share the 4-byte view with int32 ones; the bits are the float.
float float_at(const quarn::data_wrappers::VecView<const std::int32_t>& column, std::size_t row) {
    float value = 0.0F;
    // Copying the bytes reinterprets the four bytes as a float without reading them through a
    // pointer of the wrong type.
    std::memcpy(&value, &column[row], sizeof(value));
    return value;
}

// Row `row` of the table from one record; the SAM and BED texts are appended.
void write_align_row(DataTable& table,
                     std::size_t row,
                     const ipc_tools::schema::AlignmentData& alignment,
                     std::string& sam_text,
                     std::string& bed_text) {
    // Each lambda call looks its column up by name; float_column stores a float's bits through the
    // 4-byte int32 view, and float_at reads them back the same way.
    const auto column = [&table](const char* name) { return table.field_view<std::int32_t>(name); };
    const auto float_column = [&table](const char* name, std::size_t at, float value) {
        auto view = table.field_view<std::int32_t>(name);
        std::memcpy(&view[at], &value, sizeof(value));
    };
    const std::string genome = whole_string(alignment.genome());
    // One byte of the field is kept for the terminator; for example, a 300-character name keeps
    // 252 bytes, and the zero goes at index 252, inside the 253-byte field.
    const std::size_t genome_bytes = std::min(genome.size(), align_genome_field_width - 1);
    // The field's byte address is worked out as its offset plus row times stride, because the text
    // field has no typed view.
    char* genome_field = reinterpret_cast<char*>(table.data()) + table.field_offset("Genome") +
            row * table.field_stride("Genome");
    std::memcpy(genome_field, genome.data(), genome_bytes);
    genome_field[genome_bytes] = '\0';
    table.field_view<std::uint8_t>("Direction")[row] =
            static_cast<std::uint8_t>(alignment.direction());
    column("GenomeStart")[row] = alignment.genome_start();
    column("GenomeEnd")[row] = alignment.genome_end();
    column("StrandStart")[row] = alignment.strand_start();
    column("StrandEnd")[row] = alignment.strand_end();
    column("NumEvents")[row] = alignment.num_events();
    column("NumInsertions")[row] = alignment.num_insertions();
    column("NumDeletions")[row] = alignment.num_deletions();
    column("NumAligned")[row] = alignment.num_aligned();
    column("NumCorrect")[row] = alignment.num_correct();
    float_column("Coverage", row, alignment.coverage());
    float_column("Identity", row, alignment.identity());
    float_column("Accuracy", row, alignment.accuracy());
    column("StrandScore")[row] = alignment.strand_score();
    column("BedHits")[row] = alignment.bed_hits();
    column("MappingQuality")[row] = alignment.mapping_quality();
    table.field_view<std::uint8_t>("IsSecondary")[row] = alignment.is_secondary() ? 1 : 0;
    table.field_view<std::uint8_t>("IsSupplementary")[row] = alignment.is_supplementary() ? 1 : 0;

    // The SAM records are joined by newlines with no trailing newline; for example, three records
    // give "a\nb\nc".
    if (row > 0) {
        sam_text += '\n';
    }
    sam_text += whole_string(alignment.sam_record());
    // A record with no BED hits is appended with no newline before it, so its BED lines run on
    // from the previous record's.
    if (row > 0 && alignment.bed_hits() != 0) {
        bed_text += '\n';
    }
    bed_text += whole_string(alignment.bed_lines());
}

// The row-0 keys and the counts of a table of at least one row, into a
// read's metadata or the staging of a read being decoded.
template <typename Keys>
void write_alignment_keys(const DataTable& table, Keys& metadata) {
    // Only row 0 supplies the per-alignment keys; the loop at the end reads every row.
    const auto int_column = [&table](const char* name) {
        return table.field_view<std::int32_t>(name);
    };

    const auto direction = table.field_view<std::uint8_t>("Direction");
    // The direction byte becomes a one-character string holding that byte's value.
    metadata_keys::set_alignment_direction(metadata,
                                           std::string(1, static_cast<char>(direction[0])));

    // The Genome field always holds a terminator within its width, but a copy
    // of a table built elsewhere is read bounded all the same.
    const char* genome = reinterpret_cast<const char*>(table.data() + table.field_offset("Genome"));
    metadata_keys::set_alignment_genome(
            metadata, std::string(genome, strnlen(genome, align_genome_field_width)));

    metadata_keys::set_alignment_genome_start(metadata, int_column("GenomeStart")[0]);
    metadata_keys::set_alignment_genome_end(metadata, int_column("GenomeEnd")[0]);
    metadata_keys::set_alignment_strand_start(metadata, int_column("StrandStart")[0]);
    metadata_keys::set_alignment_strand_end(metadata, int_column("StrandEnd")[0]);
    metadata_keys::set_alignment_num_events(metadata, int_column("NumEvents")[0]);
    metadata_keys::set_alignment_num_insertions(metadata, int_column("NumInsertions")[0]);
    metadata_keys::set_alignment_num_deletions(metadata, int_column("NumDeletions")[0]);
    metadata_keys::set_alignment_num_aligned(metadata, int_column("NumAligned")[0]);
    metadata_keys::set_alignment_num_correct(metadata, int_column("NumCorrect")[0]);
    // The three float columns are read through the same int32 view they were written with.
    metadata_keys::set_alignment_coverage(metadata, float_at(int_column("Coverage"), 0));
    metadata_keys::set_alignment_identity(metadata, float_at(int_column("Identity"), 0));
    metadata_keys::set_alignment_accuracy(metadata, float_at(int_column("Accuracy"), 0));
    metadata_keys::set_alignment_score(metadata, int_column("StrandScore")[0]);
    metadata_keys::set_alignment_mapping_quality(metadata, int_column("MappingQuality")[0]);
    metadata_keys::set_alignment_bed_hits(metadata, int_column("BedHits")[0]);

    const auto genome_start = int_column("GenomeStart");
    const auto is_secondary = table.field_view<std::uint8_t>("IsSecondary");
    const auto is_supplementary = table.field_view<std::uint8_t>("IsSupplementary");
    std::int32_t alignments = 0;
    std::int32_t secondary = 0;
    std::int32_t supplementary = 0;
    // A row counts as an alignment only when its GenomeStart is nonzero; a row counts as secondary
    // or supplementary when its flag byte is nonzero.
    for (std::size_t row = 0; row < table.rows(); ++row) {
        alignments += genome_start[row] != 0 ? 1 : 0;
        secondary += is_secondary[row] != 0 ? 1 : 0;
        supplementary += is_supplementary[row] != 0 ? 1 : 0;
    }
    metadata_keys::set_alignment_num_alignments(metadata, alignments);
    metadata_keys::set_alignment_num_secondary_alignments(metadata, secondary);
    metadata_keys::set_alignment_num_supplementary_alignments(metadata, supplementary);
}

}  // namespace

void set_alignment_metadata(interfaces::ReadHolder& read) {
    // Throws when the read has no align_results dataset; an empty table writes no keys.
    const DataTable table = copy_align_results_table(read);
    if (table.rows() == 0) {
        return;
    }
    write_alignment_keys(table, read.get_metadata());
}

void store_align_results(const std::vector<const ipc_tools::schema::AlignmentData*>& alignments,
                         DatasetMap& datasets,
                         StagedMetadata& keys) {
    // The table is sized to the number of records; with no records it has no rows and
    // write_alignment_keys is skipped.
    DataTable table = make_align_results_table(alignments.size());
    std::string sam_text;
    std::string bed_text;
    for (std::size_t row = 0; row < alignments.size(); ++row) {
        write_align_row(table, row, *alignments[row], sam_text, bed_text);
    }
    // An empty text leaves its key unstaged rather than staging an empty value.
    if (!sam_text.empty()) {
        metadata_keys::set_alignment_sam_record(keys, std::move(sam_text));
    }
    if (!bed_text.empty()) {
        metadata_keys::set_alignment_bed_lines(keys, std::move(bed_text));
    }
    // The keys come from the table as built, which is what the dataset
    // holds once it has taken the table over.
    if (table.rows() > 0) {
        write_alignment_keys(table, keys);
    }
    // emplace keeps a dataset that is already under align_results, and the new table is then
    // dropped.
    datasets.emplace(dataset::align_results,
                     quarn::data_wrappers::DataView(std::move(table), true));
}

}  // namespace basecall_service

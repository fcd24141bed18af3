/*
 * Tests the align-results table: its fixed byte layout, how set_alignment_metadata turns the
 * stored rows into read metadata, how copy_align_results_table copies them, and the error when no
 * table is stored. The fixture puts a table into a ReadHolder's datasets under
 * dataset::align_results. The metadata and copy calls read it from there, so each test stores its
 * table before calling them.
 */
#include "basecall_client/align_results_table.h"

#include "data_model/read_holder.h"
#include "support/read_builders.h"

#include <gtest/gtest.h>

#include <cstring>

using basecall_service::copy_align_results_table;
using basecall_service::make_align_results_table;
using basecall_service::set_alignment_metadata;
using plovan_test::value_of;
using quarn::data_wrappers::DataTable;
using quarn::data_wrappers::DataView;

namespace {

// Writes the float's bit pattern through an int32 view of the column; memcpy moves the four bytes
// without converting the value to an integer.
void set_float(DataTable& table, const char* name, std::size_t row, float value) {
    auto column = table.field_view<std::int32_t>(name);
    std::memcpy(&column[row], &value, sizeof(value));
}

TEST(AlignResultsTable, LayoutIsTheExternalRecord) {
    DataTable table = make_align_results_table(3);
    // Three rows of 320 bytes give the 960-byte buffer; 320 is two bytes more than the 318 the
    // same fields take before allocation, as rebuilt below.
    EXPECT_EQ(table.row_size(), 320U);
    EXPECT_EQ(table.buffer_size(), 960U);
    EXPECT_EQ(table.fields().size(), 19U);
    // Genome owns bytes 0 to 253, so a 252-character name plus its terminator fits before
    // Direction at 254.
    const std::vector<std::pair<const char*, std::size_t>> offsets = {
            {"Genome", 0},        {"Direction", 254},      {"GenomeStart", 256},
            {"NumCorrect", 288},  {"Coverage", 292},       {"Accuracy", 300},
            {"StrandScore", 304}, {"BedHits", 308},        {"MappingQuality", 312},
            {"IsSecondary", 316}, {"IsSupplementary", 317}};
    for (const auto& [name, offset] : offsets) {
        EXPECT_EQ(table.field_offset(name), offset) << name;
    }
    // Before allocation the schema ends at byte 318.
    DataTable unallocated;
    for (const auto& field : table.fields()) {
        unallocated.add_field(field.m_name, field.m_type, field.m_size);
    }
    EXPECT_EQ(unallocated.row_size(), 318U);
}

class AlignmentMetadata : public ::testing::Test {
protected:
    void store(DataTable table) {
        read.get_datasets().emplace(dataset::align_results, DataView(std::move(table), true));
    }
    interfaces::ReadHolder read;
};

TEST_F(AlignmentMetadata, RowZeroAndCountsGoToMetadata) {
    DataTable table = make_align_results_table(3);
    const std::string genome(252, 'g');
    // Copies 253 bytes, the terminator included, into row 0 at offset 0, where Genome lies.
    std::memcpy(table.data(), genome.c_str(), genome.size() + 1);
    table.field_view<std::uint8_t>("Direction")[0] = '-';
    auto start = table.field_view<std::int32_t>("GenomeStart");
    start[0] = 1000;
    start[1] = 0;  // kept in the table but not counted as an alignment
    start[2] = 77;
    table.field_view<std::int32_t>("MappingQuality")[0] = 60;
    table.field_view<std::int32_t>("StrandScore")[0] = -12;
    set_float(table, "Identity", 0, 0.875F);
    table.field_view<std::uint8_t>("IsSecondary")[1] = 1;
    table.field_view<std::uint8_t>("IsSupplementary")[2] = 1;
    store(std::move(table));

    // Genome, direction, start, quality, score and identity come from row 0 only. Alignments count
    // rows with a non-zero GenomeStart: rows 0 and 2, so 2. Flag counts include row 1 whatever its
    // start.
    set_alignment_metadata(read);

    EXPECT_EQ(value_of<std::string>(read, "alignment_genome"), genome);
    EXPECT_EQ(value_of<std::string>(read, "alignment_direction"), "-");
    EXPECT_EQ(value_of<std::int32_t>(read, "alignment_genome_start"), 1000);
    EXPECT_EQ(value_of<std::int32_t>(read, "alignment_mapping_quality"), 60);
    EXPECT_EQ(value_of<std::int32_t>(read, "alignment_score"), -12);
    EXPECT_FLOAT_EQ(value_of<float>(read, "alignment_identity"), 0.875F);
    EXPECT_EQ(value_of<std::int32_t>(read, "alignment_num_alignments"), 2);
    EXPECT_EQ(value_of<std::int32_t>(read, "alignment_num_secondary_alignments"), 1);
    EXPECT_EQ(value_of<std::int32_t>(read, "alignment_num_supplementary_alignments"), 1);
}

TEST_F(AlignmentMetadata, DirectionIsOneCharacterEvenWhenZero) {
    store(make_align_results_table(1));
    set_alignment_metadata(read);
    // A fresh table is all zero bytes, so the direction is a one-character string holding NUL
    // rather than an empty string.
    EXPECT_EQ(value_of<std::string>(read, "alignment_direction"), std::string(1, '\0'));
}

TEST_F(AlignmentMetadata, CopyHasTheSameBytesAndIsIndependent) {
    DataTable table = make_align_results_table(2);
    table.field_view<std::int32_t>("BedHits")[1] = 9;
    store(std::move(table));
    DataTable copy = copy_align_results_table(read);
    const auto& view = read.get_datasets().at(dataset::align_results);
    // The copy spans every row of the stored view: count times element size.
    ASSERT_EQ(copy.buffer_size(), view.count() * view.element_size());
    EXPECT_EQ(std::memcmp(copy.data(), view.data(), copy.buffer_size()), 0);
    copy.field_view<std::int32_t>("BedHits")[1] = 1;
    // A fresh copy still shows 9, so writing to the earlier copy left the stored table unchanged.
    EXPECT_EQ(copy_align_results_table(read).field_view<std::int32_t>("BedHits")[1], 9);
}

TEST_F(AlignmentMetadata, MissingTableIsReported) {
    try {
        copy_align_results_table(read);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not find align results in read holder");
    }
}

}  // namespace

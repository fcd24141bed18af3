/*
 * These tests describe DataTable, a row-major table whose fields are added in order and placed at
 * offsets aligned to their type. set_rows and allocate create a zeroed buffer whose row size is
 * rounded up. field_view gives a strided column over that buffer and checks that the buffer covers
 * the rows. The tests also cover error texts, duplicate names, copying and swapping, and the
 * VecView and MatrixView stride and null checks.
 */
#include "data_model/data_table.h"
#include "data_model/array_views.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace quarn::data_wrappers;

// Runs call and checks that it throws Error with exactly text.
template <typename Error>
void expect_error(const std::function<void()>& call, const std::string& text) {
    // ADD_FAILURE is reached only when nothing was thrown. An exception of another type escapes
    // and fails the test through gtest.
    try {
        call();
        ADD_FAILURE() << "expected: " << text;
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), text);
    }
}

// A size of 0 means the type's own size; a fixed string needs its width here. expected_offset is
// the byte offset the layout must produce.
struct SchemaField {
    const char* name;
    DataType type;
    std::size_t size;
    std::size_t expected_offset;
};

// The alignment results record that the Python module maps byte for byte;
// later code depends on exactly these offsets.
const std::vector<SchemaField> k_alignment_schema = {
        {"Genome", dt_fixed_string, 253, 0},   {"Direction", dt_int8, 0, 254},
        {"GenomeStart", dt_int32, 0, 256},     {"GenomeEnd", dt_int32, 0, 260},
        {"StrandStart", dt_int32, 0, 264},     {"StrandEnd", dt_int32, 0, 268},
        {"NumEvents", dt_int32, 0, 272},       {"NumInsertions", dt_int32, 0, 276},
        {"NumDeletions", dt_int32, 0, 280},    {"NumAligned", dt_int32, 0, 284},
        {"NumCorrect", dt_int32, 0, 288},      {"Coverage", dt_float, 0, 292},
        {"Identity", dt_float, 0, 296},        {"Accuracy", dt_float, 0, 300},
        {"StrandScore", dt_int32, 0, 304},     {"BedHits", dt_int32, 0, 308},
        {"MappingQuality", dt_int32, 0, 312},  {"IsSecondary", dt_uint8, 0, 316},
        {"IsSupplementary", dt_uint8, 0, 317},
};

// Fields are added in schema order, because the order of the add_field calls fixes the offsets.
DataTable alignment_schema_table() {
    DataTable table;
    for (const auto& field : k_alignment_schema) {
        table.add_field(field.name, field.type, field.size);
    }
    return table;
}

TEST(DataType, ElementSizes) {
    const std::vector<std::pair<DataType, std::size_t>> sizes = {
            {dt_int8, 1},         {dt_int16, 2},  {dt_int32, 4},      {dt_int64, 8}, {dt_uint8, 1},
            {dt_uint16, 2},       {dt_uint32, 4}, {dt_uint64, 8},     {dt_float, 4}, {dt_double, 8},
            {dt_fixed_string, 0}, {dt_string, 0}, {dt_data_table, 0}, {dt_none, 0},
    };
    for (const auto& [type, size] : sizes) {
        EXPECT_EQ(data_type_size(type), size) << type;
    }
    // The numbering of the enumerators is fixed, and dt_none is 13.
    EXPECT_EQ(static_cast<int>(dt_none), 13);
}

TEST(DataTable, AlignmentSchemaLayout) {
    DataTable table = alignment_schema_table();
    ASSERT_EQ(table.fields().size(), 19u);
    for (const auto& field : k_alignment_schema) {
        EXPECT_EQ(table.field_offset(field.name), field.expected_offset) << field.name;
    }
    // m_size keeps the given width of 253, not the 254 bytes the field takes up.
    EXPECT_EQ(table.fields()[0].m_size, 253u);
    EXPECT_EQ(table.row_size(), 318u);

    table.set_rows(3);
    table.allocate();
    // Allocation rounds the row up from 318 to 320 bytes, so 3 rows take 960. Strides count
    // elements of the field's type: 320 / 4 = 80 for an int32, and 320 for the one-byte fields.
    EXPECT_EQ(table.row_size(), 320u);
    EXPECT_EQ(table.buffer_size(), 960u);
    EXPECT_EQ(table.field_stride("Genome"), 320u);
    EXPECT_EQ(table.field_stride("GenomeStart"), 80u);
    EXPECT_EQ(table.field_stride("IsSecondary"), 320u);
    // The allocated buffer must start all zero.
    for (std::size_t i = 0; i < table.buffer_size(); ++i) {
        ASSERT_EQ(table.data()[i], 0) << i;
    }
}

TEST(DataTable, ColumnViewsWalkRows) {
    DataTable table = alignment_schema_table();
    table.set_rows(3);
    table.allocate();

    auto starts = table.field_view<std::int32_t>("GenomeStart");
    auto coverage = table.field_view<float>("Coverage");
    auto secondary = table.field_view<std::uint8_t>("IsSecondary");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts.stride(), 80u);
    for (std::size_t row = 0; row < 3; ++row) {
        starts[row] = static_cast<std::int32_t>(100 + row);
        coverage[row] = 0.5f;
        secondary[row] = 1;
    }
    const char genome[] = "chr2";
    // Genome is at offset 0, so row 2's copy starts at byte 640.
    std::memcpy(table.data() + 2 * table.field_stride("Genome") + table.field_offset("Genome"),
                genome, sizeof(genome));

    // Each value lands at its row's offset, and nothing spills over into
    // the rounding bytes of the row.
    const std::uint8_t* row2 = table.data() + 2 * 320;
    std::int32_t start = 0;
    std::memcpy(&start, row2 + 256, sizeof(start));
    EXPECT_EQ(start, 102);
    EXPECT_EQ(row2[316], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(row2), "chr2");
    // Bytes 318 and 319 are the rounding bytes, which the writes must leave at zero.
    EXPECT_EQ(row2[318], 0);
    EXPECT_EQ(row2[319], 0);

    const DataTable& read_only = table;
    EXPECT_EQ(read_only.field_view<std::int32_t>("GenomeStart")[1], 101);
}

TEST(DataTable, AlignmentFollowsFieldKinds) {
    DataTable table;
    table.add_field("text", dt_fixed_string, 5);
    // Traced offsets: byte goes at 6, making the row 7; word is aligned to 8, making it 12; wide
    // is aligned to 16, making it 24; text2 takes 2 bytes, giving 26. Allocation then rounds the
    // row to 32.
    EXPECT_EQ(table.row_size(), 6u);  // width plus terminator
    table.add_field("byte", dt_uint8);
    table.add_field("word", dt_int32);
    table.add_field("wide", dt_double);
    table.add_field("text2", dt_fixed_string, 1);
    EXPECT_EQ(table.field_offset("byte"), 6u);
    EXPECT_EQ(table.field_offset("word"), 8u);
    EXPECT_EQ(table.field_offset("wide"), 16u);
    EXPECT_EQ(table.field_offset("text2"), 24u);
    EXPECT_EQ(table.row_size(), 26u);
    table.set_rows(1);
    table.allocate();
    EXPECT_EQ(table.row_size(), 32u);
}

TEST(DataTable, AddFieldRejectsBadTypesAndSizes) {
    DataTable table;
    // A valid int16 field makes the row 2 bytes, which the failed calls below must not change.
    table.add_field("first", dt_int16);
    for (DataType type : {dt_string, dt_data_table, dt_none}) {
        expect_error<std::runtime_error>([&] { table.add_field("x", type); },
                                         "Invalid data type for data table field.");
    }
    expect_error<std::runtime_error>([&] { table.add_field("x", dt_fixed_string); },
                                     "Must specify a size for string fields.");
    expect_error<std::runtime_error>([&] { table.add_field("x", dt_int32, 8); },
                                     "Specified type size does not match actual type size.");
    // Failures leave the table as it was.
    EXPECT_EQ(table.fields().size(), 1u);
    EXPECT_EQ(table.row_size(), 2u);

    table.add_field("explicit", dt_int32, 4);
    // Giving an explicit size that equals the type's size is allowed, and the int32 is aligned
    // from offset 2 up to 4.
    EXPECT_EQ(table.field_offset("explicit"), 4u);
}

TEST(DataTable, RepeatedNameReachesNewerField) {
    DataTable table;
    // Both fields are kept, and the name finds the later one: the int32 at offset 4, after the
    // uint8 at 0 and its padding.
    table.add_field("value", dt_uint8);
    table.add_field("value", dt_int32);
    EXPECT_EQ(table.fields().size(), 2u);
    EXPECT_EQ(table.field_offset("value"), 4u);
    table.set_rows(2);
    table.allocate();
    auto column = table.field_view<std::int32_t>("value");
    column[0] = 7;
    EXPECT_EQ(table.data()[4], 7);
    EXPECT_EQ(table.data()[0], 0);
    expect_error<std::runtime_error>([&] { table.field_view<std::uint8_t>("value"); },
                                     "VecView type not compatible with field type.");
}

TEST(DataTable, LookupErrorsUseSystemTexts) {
    DataTable table = alignment_schema_table();
    table.set_rows(1);
    table.allocate();
    // Missing names throw std::out_of_range with the text "invalid map<K, T> key", while a type
    // mismatch throws runtime_error.
    expect_error<std::out_of_range>([&] { table.field_view<std::int32_t>("Missing"); },
                                    "invalid map<K, T> key");
    expect_error<std::out_of_range>([&] { table.field_offset("Missing"); },
                                    "invalid map<K, T> key");
    expect_error<std::out_of_range>([&] { table.field_stride("Missing"); },
                                    "invalid map<K, T> key");
    expect_error<std::runtime_error>([&] { table.field_view<std::uint8_t>("Coverage"); },
                                     "VecView type not compatible with field type.");
}

TEST(DataTable, ColumnViewNeedsBufferCoveringRows) {
    DataTable table;
    table.add_field("first", dt_int32);
    table.add_field("second", dt_int32);

    // Unallocated: no rows gives an empty view, rows give the null-data error
    // for every field, not only the one at offset 0.
    EXPECT_TRUE(table.field_view<std::int32_t>("first").empty());
    table.set_rows(4);
    expect_error<std::runtime_error>([&] { table.field_view<std::int32_t>("first"); },
                                     "Cannot view nullptr with size > 0");
    expect_error<std::runtime_error>([&] { table.field_view<std::int32_t>("second"); },
                                     "Cannot view nullptr with size > 0");

    table.allocate();
    EXPECT_EQ(table.field_view<std::int32_t>("second").size(), 4u);

    // Rows raised after allocation would read past the buffer.
    table.set_rows(5);
    // With 8-byte rows, 5 rows need 40 bytes, which is more than the 32 allocated for 4 rows.
    EXPECT_THROW(table.field_view<std::int32_t>("second"), std::runtime_error);
    table.set_rows(2);
    EXPECT_EQ(table.field_view<std::int32_t>("second").size(), 2u);

    // So would a field added after allocation (the row grows).
    table.set_rows(4);
    // The row grows to 12 bytes, so 4 rows need 48 bytes of the 32-byte buffer, and both the old
    // and the new field are refused.
    table.add_field("late", dt_int32);
    EXPECT_THROW(table.field_view<std::int32_t>("first"), std::runtime_error);
    EXPECT_THROW(std::as_const(table).field_view<std::int32_t>("late"), std::runtime_error);
}

TEST(DataTable, CopyIsDeepAndSwapExchanges) {
    DataTable table = alignment_schema_table();
    table.set_rows(2);
    table.allocate();
    table.field_view<std::int32_t>("NumEvents")[1] = 9;

    // The copy gets its own buffer and keeps the allocated row size of 320. Swapping hands over
    // the buffer pointer and leaves the source with no fields and a row size of 0.
    DataTable copy(table);
    copy.field_view<std::int32_t>("NumEvents")[1] = 10;
    EXPECT_EQ(table.field_view<std::int32_t>("NumEvents")[1], 9);
    EXPECT_NE(copy.data(), table.data());
    EXPECT_EQ(copy.row_size(), 320u);

    DataTable empty;
    const std::uint8_t* buffer = table.data();
    empty.swap(table);
    EXPECT_EQ(empty.data(), buffer);
    EXPECT_EQ(empty.rows(), 2u);
    EXPECT_TRUE(table.fields().empty());
    EXPECT_EQ(table.row_size(), 0u);
}

TEST(ArrayViews, StrideAndNullChecks) {
    std::int32_t values[6] = {0, 1, 2, 3, 4, 5};
    // With a stride of 2 the view reads values[0], values[2] and values[4], so index 2 gives 4.
    VecView<std::int32_t> every_other(values, 3, 2);
    EXPECT_EQ(every_other[2], 4);
    expect_error<std::runtime_error>([&] { VecView<std::int32_t>(values, 3, 0); },
                                     "Stride cannot be zero.");
    expect_error<std::runtime_error>([&] { VecView<std::int32_t>(nullptr, 1, 1); },
                                     "Cannot view nullptr with size > 0");
    EXPECT_TRUE(VecView<std::int32_t>(nullptr, 0, 1).empty());

    // Without explicit strides, the row stride is the column count and the column stride is 1. The
    // five-argument form takes the strides last, and a zero stride is rejected.
    const MatrixView single_column(values, 6, 1);
    EXPECT_EQ(single_column.row_stride(), 1u);
    const MatrixView wide(values, 2, 3);
    EXPECT_EQ(wide.row_stride(), 3u);
    EXPECT_EQ(wide.column_stride(), 1u);
    expect_error<std::runtime_error>([&] { MatrixView(values, 2, 3, 0, 1); },
                                     "Strides (0,1) cannot be zero.");
}

}  // namespace

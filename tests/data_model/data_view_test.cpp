/*
 * Unit tests for DataView, which presents a vector, a matrix, a string or a DataTable as typed
 * data and either owns that storage or only points at it. The helpers compare the five shape
 * values and the full empty state, so each test can state its expectations as one braced list. The
 * tests cover construction in both owning modes, the check that a matrix shape matches its vector,
 * and the typed accessors get_string and get_array. They also cover copy and move rules: copies of
 * owning views are deep, copies of non-owning views share storage, and moved-from views end up
 * empty.
 */
#include "data_model/data_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace quarn::data_wrappers;

// Holds the five values expect_shape compares, in the same order as the braced lists the tests
// write.
struct ViewShape {
    DataType type;
    std::size_t element_size;
    std::size_t count;
    std::size_t rows;
    std::size_t columns;
};

// Tags every mismatch with the label, so a helper called for many cases reports which case failed.
void expect_shape(const DataView& view, const ViewShape& shape, const std::string& label) {
    EXPECT_EQ(view.type(), shape.type) << label;
    EXPECT_EQ(view.element_size(), shape.element_size) << label;
    EXPECT_EQ(view.count(), shape.count) << label;
    EXPECT_EQ(view.rows(), shape.rows) << label;
    EXPECT_EQ(view.columns(), shape.columns) << label;
}

// Gives the single state that default, moved-from and reset views must all reach: dt_none, zero
// sizes, null data and string pointers, no ownership, no table fields and no attributes.
void expect_empty(const DataView& view, const std::string& label) {
    expect_shape(view, {dt_none, 0, 0, 0, 0}, label);
    EXPECT_EQ(view.data(), nullptr) << label;
    EXPECT_EQ(view.string_object(), nullptr) << label;
    EXPECT_FALSE(view.owns_data()) << label;
    EXPECT_TRUE(view.fields().empty()) << label;
    EXPECT_TRUE(view.attributes().keys_and_types().empty()) << label;
}

// The TableViews test expects a row size of 16 with Value at offset 8, so the int32 field is
// placed after padding that follows the 7-byte name.
DataTable small_table(std::size_t rows) {
    DataTable table;
    table.add_field("Name", dt_fixed_string, 7);
    table.add_field("Value", dt_int32);
    table.set_rows(rows);
    table.allocate();
    return table;
}

// Builds an owning view of a vector and checks its shape and that it kept the
// vector's own buffer while leaving the caller's vector empty.
template <typename T>
void expect_owning_vector_view(std::size_t size, const ViewShape& shape, const std::string& label) {
    std::vector<T> values(size, T(1));
    const T* buffer = values.data();
    // Owning construction takes the vector's allocation, so the view's data pointer equals the
    // buffer address captured before the move.
    const DataView view(std::move(values), true);
    expect_shape(view, shape, label);
    EXPECT_EQ(view.data(), buffer) << label;
    EXPECT_TRUE(view.owns_data()) << label;
    EXPECT_TRUE(values.empty()) << label;  // NOLINT(bugprone-use-after-move)
}

TEST(DataView, DefaultIsEmpty) {
    const DataView view;
    expect_empty(view, "default");
}

TEST(DataView, OwningVectorConstructors) {
    // A char vector maps to dt_int8. Plain vectors always report zero rows and columns; only
    // matrix views set them.
    expect_owning_vector_view<char>(5, {dt_int8, 1, 5, 0, 0}, "char");
    expect_owning_vector_view<std::uint8_t>(3, {dt_uint8, 1, 3, 0, 0}, "uint8");
    expect_owning_vector_view<std::uint32_t>(4, {dt_uint32, 4, 4, 0, 0}, "uint32");
    expect_owning_vector_view<float>(2, {dt_float, 4, 2, 0, 0}, "float");
    expect_owning_vector_view<std::int16_t>(1000, {dt_int16, 2, 1000, 0, 0}, "int16");
    // A zero-length vector still keeps its element type and size, with a count of 0.
    expect_owning_vector_view<float>(0, {dt_float, 4, 0, 0, 0}, "empty float");
}

TEST(DataView, NonOwningVectorLeavesCallerVectorIntact) {
    std::vector<std::uint8_t> values = {1, 2, 3};
    // With false the view only points at the caller's vector, so that vector must outlive the
    // view.
    const DataView view(std::move(values), false);
    EXPECT_EQ(values.size(),
              3u);  // NOLINT(bugprone-use-after-move): not moved from when not owning
    EXPECT_EQ(view.data(), values.data());
    EXPECT_FALSE(view.owns_data());
    expect_shape(view, {dt_uint8, 1, 3, 0, 0}, "non-owning");
}

TEST(DataView, MatrixConstructors) {
    std::vector<float> states(12, 0.5f);
    const MatrixView float_shape(states.data(), 3, 4);
    const float* float_buffer = states.data();
    // The count comes from rows times columns: 3 × 4 = 12 floats, with rows 3 and columns 4 kept
    // as given.
    const DataView float_view(float_shape, std::move(states));
    expect_shape(float_view, {dt_float, 4, 12, 3, 4}, "float matrix");
    EXPECT_EQ(float_view.data(), float_buffer);
    EXPECT_TRUE(float_view.owns_data());

    // 40 bytes shaped as 5 rows of 8, so count 40 and element size 1.
    std::vector<std::uint8_t> trace(8 * 5, 7);
    const MatrixView trace_shape(trace.data(), 5, 8);
    const DataView trace_view(trace_shape, std::move(trace));
    expect_shape(trace_view, {dt_uint8, 1, 40, 5, 8}, "uint8 matrix");

    std::vector<std::uint8_t> none;
    // Zero rows give count 0 while the column count of 4 is still reported.
    const DataView empty_matrix(MatrixView(none.data(), 0, 4), std::move(none));
    expect_shape(empty_matrix, {dt_uint8, 1, 0, 0, 4}, "zero rows");
}

TEST(DataView, MatrixShapeMustMatchVectorSize) {
    // A short vector would let copies of the view read past its buffer.
    std::vector<float> short_states(11);
    const MatrixView shape(short_states.data(), 3, 4);
    // 11 floats against a 3 × 4 shape that needs 12 is rejected with runtime_error.
    EXPECT_THROW(DataView(shape, std::move(short_states)), std::runtime_error);

    std::vector<std::uint8_t> long_trace(41);
    const MatrixView trace_shape(long_trace.data(), 5, 8);
    // A vector that is too long is also rejected: 41 bytes against 5 × 8 = 40, so the size must
    // match exactly.
    EXPECT_THROW(DataView(trace_shape, std::move(long_trace)), std::runtime_error);
}

TEST(DataView, StringViews) {
    // A short string keeps its characters inside the string object: the view
    // must point into the owned string, not the moved-from one.
    std::string short_text = "ACGT";
    const DataView owning(std::move(short_text), true);
    // For a string the element size counts the terminator: "ACGT" gives 4 + 1 = 5, with a count of
    // 1.
    expect_shape(owning, {dt_string, 5, 1, 0, 0}, "owning string");
    ASSERT_NE(owning.string_object(), nullptr);
    EXPECT_EQ(owning.data(), owning.string_object()->c_str());
    EXPECT_EQ(owning.get_string(), "ACGT");
    EXPECT_STREQ(static_cast<const char*>(owning.data()), "ACGT");

    const DataView empty_text(std::string(), true);
    // An empty string still has element size 1, because the data is just the terminating null.
    expect_shape(empty_text, {dt_string, 1, 1, 0, 0}, "empty string");
    EXPECT_EQ(static_cast<const char*>(empty_text.data())[0], '\0');

    std::string kept = "kept";
    const DataView non_owning(std::move(kept), false);
    // A non-owning string view keeps a pointer to the caller's own string object.
    EXPECT_EQ(non_owning.string_object(), &kept);
    EXPECT_EQ(non_owning.data(), kept.c_str());
    EXPECT_FALSE(non_owning.owns_data());
}

TEST(DataView, TableViews) {
    DataTable table = small_table(3);
    const void* buffer = table.data();
    const DataView owning(std::move(table), true);
    // A table view reports the row size (16) as its element size and the row count (3) as its
    // count.
    expect_shape(owning, {dt_data_table, 16, 3, 0, 0}, "owning table");
    EXPECT_EQ(owning.data(), buffer);
    ASSERT_EQ(owning.fields().size(), 2u);
    EXPECT_EQ(owning.fields()[1].m_name, "Value");
    EXPECT_EQ(owning.fields()[1].m_offset, 8u);
    EXPECT_TRUE(table.fields()
                        .empty());  // NOLINT(bugprone-use-after-move): caller keeps an empty table
    // Owning construction leaves the caller with a table that has no fields and no rows.
    EXPECT_EQ(table.rows(), 0u);

    DataTable kept = small_table(2);
    const DataView non_owning(std::move(kept), false);
    // Non-owning construction leaves the caller's table whole and aliases its buffer.
    EXPECT_EQ(non_owning.data(), kept.data());
    EXPECT_EQ(kept.rows(), 2u);
}

TEST(DataView, GetStringOnlyForStrings) {
    const DataView bytes(std::vector<std::uint8_t>{1}, true);
    try {
        bytes.get_string();
        FAIL() << "a uint8 view gave a string";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Data does not view string data.");
    }
    // A default view is not a string either, so it throws the same runtime_error.
    EXPECT_THROW(DataView().get_string(), std::runtime_error);
}

TEST(DataView, TypedArrayChecksTypeThenData) {
    const DataView signal(std::vector<std::int16_t>{3, -4, 5}, true);
    // The returned array aliases the view's buffer rather than copying it, as the data pointer
    // check shows.
    const auto samples = signal.get_array<std::int16_t>();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[1], -4);
    EXPECT_EQ(samples.data(), signal.data());

    const DataView bases(std::vector<char>{'A', 'C'}, true);
    EXPECT_EQ(bases.get_array<char>()[1], 'C');
    // A char view can also be read as int8_t, since both map to dt_int8.
    EXPECT_EQ(bases.get_array<std::int8_t>().size(), 2u);

    const DataView text(std::string("ACGT"), true);
    // An int16 view and a string view both reject a uint8 request with the same message.
    for (const DataView* view : {&signal, &text}) {
        try {
            view->get_array<std::uint8_t>();
            FAIL() << "wrong element type accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid array type requested.");
        }
    }
    // An empty vector of the right type yields an empty array instead of throwing.
    EXPECT_TRUE(DataView(std::vector<std::uint8_t>{}, true).get_array<std::uint8_t>().empty());
}

TEST(DataView, MoveLeavesSourceEmpty) {
    DataView source(std::string("ACGTACGTACGTACGTACGTACGT"), true);
    source.attributes().set("note", std::string("kept with the view"));
    const void* data = source.data();

    std::map<int, DataView> views;
    // Emplacing into the map move-constructs the stored view from source.
    views.emplace(1, std::move(source));
    expect_empty(source, "moved-from");  // NOLINT(bugprone-use-after-move)
    const DataView& moved = views.at(1);
    EXPECT_EQ(moved.data(), data);
    EXPECT_EQ(moved.get_string(), "ACGTACGTACGTACGTACGTACGT");
    // Attributes travel with the moved view.
    EXPECT_EQ(moved.attributes().to_string("note"), "kept with the view");

    DataView target(std::vector<float>{1.0f}, true);
    // Move assignment over a view that owns a float vector takes the string's data pointer and
    // leaves the map entry empty.
    target = std::move(views.at(1));
    EXPECT_EQ(target.data(), data);
    expect_empty(views.at(1), "move-assigned from");
}

// Copies source into a view that already owned something else, checks the
// copy's shape and bytes, and returns it.
DataView copy_over_existing(const DataView& source) {
    // The target already owns 50 int16 values, so the assignment must replace existing contents.
    // The memcmp then compares count × element_size bytes.
    DataView target(std::vector<std::int16_t>(50, 9), true);
    target = source;
    expect_shape(
            target,
            {source.type(), source.element_size(), source.count(), source.rows(), source.columns()},
            "copy");
    EXPECT_EQ(target.owns_data(), source.owns_data());
    EXPECT_EQ(std::memcmp(target.data(), source.data(), source.count() * source.element_size()), 0);
    return target;
}

TEST(DataView, CopyOfOwningViewIsDeep) {
    std::vector<float> values = {1, 2, 3, 4};
    const MatrixView shape(values.data(), 2, 2);
    const DataView owning(shape, std::move(values));
    const DataView copy = copy_over_existing(owning);
    // The copy of an owning matrix gets its own buffer but keeps rows and columns.
    EXPECT_NE(copy.data(), owning.data());
    EXPECT_EQ(copy.rows(), 2u);

    const DataView text(std::string("GT"), true);
    const DataView text_copy = copy_over_existing(text);
    EXPECT_NE(text_copy.string_object(), text.string_object());
    // The copied string view gets its own string object, and its data points into that copy, not
    // into the source's string.
    EXPECT_EQ(text_copy.data(), text_copy.string_object()->c_str());
    EXPECT_EQ(text_copy.get_string(), "GT");

    DataTable table = small_table(2);
    // Writes row 1 of the Value field before copying, so the memcmp in the helper checks real
    // table bytes.
    table.field_view<std::int32_t>("Value")[1] = 42;
    const DataView table_view(std::move(table), true);
    const DataView table_copy = copy_over_existing(table_view);
    EXPECT_NE(table_copy.data(), table_view.data());
    EXPECT_EQ(table_copy.fields().size(), 2u);
}

TEST(DataView, CopyOfNonOwningViewSharesStorage) {
    std::vector<float> values = {1.5f, 2.5f};
    const DataView view(std::move(values), false);
    DataView copy(std::vector<std::uint8_t>{1, 2}, true);
    // Assigning a non-owning view replaces the owned uint8 buffer with a pointer to the caller's
    // vector, and ownership becomes false.
    copy = view;
    EXPECT_EQ(copy.data(), values.data());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(copy.owns_data());

    std::string text = "external";
    const DataView text_view(std::move(text), false);
    // The copy constructor shares storage in the same way: the copy points at the caller's string
    // object.
    const DataView text_copy(text_view);
    EXPECT_EQ(text_copy.string_object(), &text);
}

TEST(DataView, SelfCopyAssignmentKeepsStorage) {
    DataView view(std::string("a string long enough to live on the heap"), true);
    view.attributes().set("a", true);
    DataView& same = view;
    // Assigning a view to itself must leave the string, the data pointer into it and the
    // attributes as they were.
    view = same;
    EXPECT_EQ(view.get_string(), "a string long enough to live on the heap");
    EXPECT_EQ(view.data(), view.string_object()->c_str());
    EXPECT_TRUE(view.attributes().has("a"));

    // Self-move assignment must also keep the string.
    view = std::move(same);
    EXPECT_EQ(view.get_string(), "a string long enough to live on the heap");
}

TEST(DataView, ResetFreesAndEmpties) {
    // Copies the temporary table into another temporary and moves that into an owning view; reset
    // must then drop both the table and the attribute.
    DataView view(DataTable(small_table(4)), true);
    view.attributes().set("a", 1.0);
    view.reset();
    expect_empty(view, "reset");
}

}  // namespace

// The conversions of pybasecall on views and metadata that no server sends,
// run in an embedded interpreter that holds the module's definitions.

#include "python_module/interpreter_check.h"
#include "python_module/module_definition.h"
#include "python_module/read_conversions.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

// Registered during static initialisation, the module can only be imported once an interpreter
// exists, which the environment's SetUp provides.
PYBIND11_EMBEDDED_MODULE(pybasecall_embedded, module) {
    pybasecall::define_module(module);
}

namespace {

namespace py = pybind11;
using quarn::data_wrappers::DataTable;
using quarn::data_wrappers::DataView;
using quarn::data_wrappers::MatrixView;
using quarn::data_wrappers::Metadata;

// Owns the single interpreter for the whole test binary. gtest runs SetUp before the first test
// and TearDown after the last, so each test's py objects are gone before the interpreter is
// finalised.
class InterpreterEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_interpreter = std::make_unique<py::scoped_interpreter>();
        // Importing once here runs define_module before any test calls the converters, which rely
        // on its definitions.
        py::module_::import("pybasecall_embedded");
    }
    void TearDown() override { m_interpreter.reset(); }

private:
    std::unique_ptr<py::scoped_interpreter> m_interpreter;
};

// The pointer is kept only so that registration happens during static initialisation; gtest owns
// the environment.
[[maybe_unused]] const auto* const interpreter_environment =
        ::testing::AddGlobalTestEnvironment(new InterpreterEnvironment);

// The alignment-results layout the engine fills, with the first field's
// name given, and optionally one more column that makes the rows longer.
DataTable alignment_table(const std::string& first_field, std::size_t rows, bool extra_column) {
    using namespace quarn::data_wrappers;
    DataTable table;
    table.add_field(first_field, dt_fixed_string, 253);
    table.add_field("Direction", dt_int8);
    for (const char* name : {"GenomeStart", "GenomeEnd", "StrandStart", "StrandEnd", "NumEvents",
                             "NumInsertions", "NumDeletions", "NumAligned", "NumCorrect"}) {
        table.add_field(name, dt_int32);
    }
    for (const char* name : {"Coverage", "Identity", "Accuracy"}) {
        table.add_field(name, dt_float);
    }
    for (const char* name : {"StrandScore", "BedHits", "MappingQuality"}) {
        table.add_field(name, dt_int32);
    }
    table.add_field("IsSecondary", dt_uint8);
    table.add_field("IsSupplementary", dt_uint8);
    // The extra int32 column makes rows longer than the 320 bytes the converter expects, which the
    // refusal test relies on.
    if (extra_column) {
        table.add_field("Extra", dt_int32);
    }
    table.set_rows(rows);
    table.allocate();
    return table;
}

// The running string is checked against the compiled "3.11": a patch level or suffix is accepted,
// while a different minor, a minor that merely starts with "11" ("3.110"), a shorter string and
// the empty string are refused.
TEST(InterpreterCheckTest, AcceptsOnlyTheCompiledMinorVersion) {
    struct Case {
        const char* running;
        bool accepted;
    };
    for (const Case& c :
         {Case{"3.11.4 (main, Jun  7 2023)", true}, Case{"3.11a", true}, Case{"3.11", true},
          Case{"3.10.12", false}, Case{"3.110.0", false}, Case{"3.1", false}, Case{"", false}}) {
        EXPECT_EQ(pybasecall::interpreter_version_accepted("3.11", c.running), c.accepted)
                << c.running;
    }
}

TEST(DataViewToArrayTest, AlignmentTableBecomesOneRecordPerRow) {
    DataTable table = alignment_table("Genome", 2, false);
    // The converter's record type for this layout is 320 bytes, as the refusal message shows, so
    // the layout must match before any contents are checked.
    ASSERT_EQ(table.row_size(), 320u);
    // Genome is the first field, so the start of the buffer is row 0's name.
    std::memcpy(table.data(), "chr7", 4);
    table.field_view<std::int32_t>("StrandScore")[1] = 181;
    table.field_view<std::uint8_t>("IsSupplementary")[1] = 1;
    // Python-side field names differ from the table's: Genome reads as "genome", StrandScore as
    // "score" and IsSupplementary as "supplementary_alignment".
    const py::array records = pybasecall::data_view_to_array(DataView(std::move(table), true));

    EXPECT_EQ(records.itemsize(), 320);
    ASSERT_EQ(records.size(), 2);
    // A fixed-width byte field comes back as bytes, not str, hence the cast through py::bytes.
    EXPECT_EQ(py::cast<py::bytes>(records[py::int_(0)]["genome"]).cast<std::string>(), "chr7");
    EXPECT_EQ(records[py::int_(1)]["score"].cast<int>(), 181);
    EXPECT_EQ(records[py::int_(1)]["supplementary_alignment"].cast<int>(), 1);
}

TEST(DataViewToArrayTest, RowsOfAnotherSizeAreRefusedWithBothSizes) {
    DataTable table = alignment_table("Genome", 1, true);
    // Taken before the table is moved into the view, because the message must quote this size next
    // to the expected 320.
    const std::string row_size = std::to_string(table.row_size());
    try {
        pybasecall::data_view_to_array(DataView(std::move(table), true));
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Python data type size (320) for DataType 12 does not match input data size (" +
                          row_size + ")");
    }
}

// A default view and an alignment table whose first field is "Name" instead of "Genome" both fall
// back to a one-dimensional float64 array of size 0. The dtype is compared both by identity and by
// equality.
TEST(DataViewToArrayTest, ViewsWithoutAnArrayFormGiveAnEmptyFloatArray) {
    std::vector<DataView> views;
    views.emplace_back();  // type none
    views.emplace_back(alignment_table("Name", 1, false), true);
    for (const DataView& view : views) {
        const py::array array = pybasecall::data_view_to_array(view);
        EXPECT_EQ(array.ndim(), 1);
        EXPECT_EQ(array.size(), 0);
        EXPECT_TRUE(array.dtype().is(py::dtype::of<double>()) ||
                    array.dtype().equal(py::dtype::of<double>()));
    }
}

TEST(DataViewToArrayTest, MatrixKeepsItsShapeAndBytes) {
    std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The MatrixView gives the 3 by 4 shape; the last element, index 11, holds 12, which checks
    // that the bytes come through in row-major order.
    const MatrixView shape(bytes.data(), 3, 4);
    const py::array array = pybasecall::data_view_to_array(DataView(shape, std::move(bytes)));
    ASSERT_EQ(array.ndim(), 2);
    EXPECT_EQ(array.shape(0), 3);
    EXPECT_EQ(array.shape(1), 4);
    EXPECT_TRUE(array.dtype().equal(py::dtype::of<std::uint8_t>()));
    EXPECT_EQ(static_cast<const std::uint8_t*>(array.data())[11], 12);
}

TEST(DatasetsToDictTest, UnknownIdsAreLeftOutAndStringsBecomeStr) {
    DatasetMap datasets;
    // Ids 1 and 16 are cast from plain integers; the expected size of 2 shows that only sequence
    // and qstring reach the dict.
    datasets.emplace(static_cast<dataset>(1), DataView(std::vector<float>{1.0F}, true));
    datasets.emplace(static_cast<dataset>(16), DataView(std::vector<float>{1.0F}, true));
    datasets.emplace(dataset::sequence, DataView(std::string("ACGT"), true));
    datasets.emplace(dataset::qstring, DataView(std::string("!!\xff!"), true));
    const py::dict dict = pybasecall::datasets_to_dict(datasets);
    EXPECT_EQ(py::len(dict), 2u);
    EXPECT_EQ(dict["sequence"].cast<std::string>(), "ACGT");
    // Text that is not UTF-8 arrives with a replacement character.
    EXPECT_EQ(dict["qstring"].cast<std::string>(), "!!\xef\xbf\xbd!");
}

// Six keys are set but five come back, because the vector value has no conversion. The float
// widens to 2.700000047683716, the uint64 maximum stays an exact Python int, and invalid UTF-8
// bytes become U+FFFD.
TEST(MetadataToDictTest, ValuesKeepTheirKindAndUnknownTypesAreLeftOut) {
    Metadata metadata;
    metadata.set("float", 2.7F);
    metadata.set("flag", true);
    metadata.set("small", std::int8_t{-3});
    metadata.set("big", std::uint64_t{18446744073709551615ULL});
    metadata.set("vector", std::vector<int>{1, 2});
    metadata.set("bytes", std::string("run\x80"));
    const py::dict dict = pybasecall::metadata_to_dict(metadata);

    EXPECT_EQ(py::len(dict), 5u);
    EXPECT_FALSE(dict.contains("vector"));
    EXPECT_DOUBLE_EQ(dict["float"].cast<double>(), 2.700000047683716);
    EXPECT_TRUE(py::isinstance<py::bool_>(dict["flag"]));
    EXPECT_EQ(dict["small"].cast<int>(), -3);
    EXPECT_EQ(py::str(dict["big"]).cast<std::string>(), "18446744073709551615");
    EXPECT_EQ(dict["bytes"].cast<std::string>(), "run\xef\xbf\xbd");
    // Keys come in byte order.
    EXPECT_EQ(py::str(py::list(dict.attr("keys")())).cast<std::string>(),
              "['big', 'bytes', 'flag', 'float', 'small']");
}

}  // namespace

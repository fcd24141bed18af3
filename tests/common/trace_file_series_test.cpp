/*
 * Tests TraceFileSeries, which writes trace lines to numbered files in one folder. It opens a file
 * on the first line and moves to the next index once the current file reaches a byte limit. Each
 * test gets a fresh temporary folder that is removed afterwards, and file_names lists it sorted so
 * expected names compare in order. The tests also cover the file name pattern, which folder and
 * identifier take effect, lines dropped when no file can be opened, and which identifiers
 * is_portable_identifier accepts.
 */
#include "common/diagnostics/tracing/trace_file_series.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "common/diagnostics/tracing/context_builder.h"

namespace {

namespace fs = boost::filesystem;
using common::diagnostics::tracing::TraceFileSeries;
using ::testing::MatchesRegex;

class TraceFileSeriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each % is replaced by a random hex digit, giving every test its own folder.
        m_folder = fs::temp_directory_path() / fs::unique_path("trace-series-%%%%-%%%%");
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::vector<std::string> file_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_folder)) {
            names.push_back(entry.path().filename().string());
        }
        // directory_iterator gives no fixed order, so sorting puts index 0 first in the rotation
        // test.
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string contents(const fs::path& path) {
        // Binary mode returns the line feeds exactly as written.
        std::ifstream file(path.string(), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    fs::path m_folder;
};

TEST_F(TraceFileSeriesTest, FileNameCarriesStemIdentifierUtcTimeAndIndex) {
    TraceFileSeries series(m_folder);
    // An empty folder argument keeps the constructor's folder, and the identifier is placed after
    // the test_common stem.
    series.set_folder_and_identifier("", "client1");
    series.write_line("first");
    series.write_line("second");

    const auto names = file_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(
            names[0],
            MatchesRegex(
                    R"(test_common_client1_[0-9]{4}-[0-9]{2}-[0-9]{2}_T[0-9]{2}-[0-9]{2}-[0-9]{2}_0\.trace)"));
    EXPECT_EQ(series.current_file(), m_folder / names[0]);
    EXPECT_EQ(contents(m_folder / names[0]), "first\nsecond\n");
}

TEST_F(TraceFileSeriesTest, WithoutIdentifierTheNameHasNoIdentifierPart) {
    TraceFileSeries series(m_folder);
    series.write_line("x");
    const auto names = file_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(
            names[0],
            MatchesRegex(
                    R"(test_common_[0-9]{4}-[0-9]{2}-[0-9]{2}_T[0-9]{2}-[0-9]{2}-[0-9]{2}_0\.trace)"));
}

TEST_F(TraceFileSeriesTest, RotatesWhenALineArrivesAtOrBeyondTheLimit) {
    // With a 10-byte limit, rotation is decided before each line from the current file's size.
    // File 0 holds 9 bytes and then 11. File 1 holds 2 bytes and then 2 plus 8, exactly 10, which
    // already counts as full.
    TraceFileSeries series(m_folder, 10);
    series.write_line("12345678");  // 9 bytes: below the limit
    series.write_line("x");         // still file 0, which now exceeds the limit by this line
    series.write_line("y");         // file 0 is at 11 bytes: file 1
    series.write_line("1234567");   // file 1 reaches exactly 10 bytes
    series.write_line("z");         // at the limit: file 2

    const auto names = file_names();
    ASSERT_EQ(names.size(), 3u);
    // Cutting off 0.trace leaves the shared part of the name. The test expects all files of one
    // series to share it.
    const auto base = names[0].substr(0, names[0].size() - std::string("0.trace").size());
    EXPECT_EQ(names[1], base + "1.trace");
    EXPECT_EQ(names[2], base + "2.trace");
    EXPECT_EQ(contents(m_folder / names[0]), "12345678\nx\n");
    EXPECT_EQ(contents(m_folder / names[1]), "y\n1234567\n");
    EXPECT_EQ(contents(m_folder / names[2]), "z\n");
}

TEST_F(TraceFileSeriesTest, FolderSetFirstWinsAndAnOpenFileStaysOpen) {
    const auto other = m_folder / "other";
    fs::create_directories(other);
    TraceFileSeries series(m_folder);  // as from the environment
    series.write_line("a");
    // The folder from construction wins and the open file is kept, so b still goes to the first
    // file, whose name has no late in it.
    series.set_folder_and_identifier(other.string(), "late");
    series.write_line("b");

    EXPECT_TRUE(fs::is_empty(other));
    EXPECT_EQ(series.current_file().parent_path(), m_folder);
    EXPECT_EQ(series.current_file().filename().string().find("late"), std::string::npos);

    // With no folder at construction, the later call supplies the folder.
    TraceFileSeries unset(fs::path{});
    unset.set_folder_and_identifier(other.string(), "");
    EXPECT_EQ(unset.folder(), other);
}

TEST_F(TraceFileSeriesTest, LinesWithoutFolderOrUnopenableFileAreDropped) {
    TraceFileSeries no_folder(fs::path{});
    EXPECT_NO_THROW(no_folder.write_line("dropped"));
    EXPECT_TRUE(no_folder.current_file().empty());

    const auto missing = m_folder / "missing";
    // The folder does not exist, so opening fails and the line is lost instead of the folder being
    // created.
    TraceFileSeries series(missing);
    series.write_line("dropped");
    EXPECT_TRUE(series.current_file().empty());

    // The failed open used index 0; the next line tries a new series.
    fs::create_directories(missing);
    series.write_line("kept");
    EXPECT_EQ(series.current_file().filename().string().substr(
                      series.current_file().filename().size() - 8),
              "_1.trace");
    EXPECT_EQ(contents(series.current_file()), "kept\n");
}

// Only the listed characters may appear in an identifier; blanks, path separators, colons, stars
// and non-ASCII bytes are refused, while empty is taken.
TEST(TraceIdentifier, OnlyPortableFileNameCharactersAreTaken) {
    const struct {
        const char* identifier;
        bool taken;
    } cases[] = {
            {"client_1", true},    {"42", true},   {"", true},      {"a.b-c", true},
            {"with blank", false}, {"a/b", false}, {"a\\b", false}, {"a:b", false},
            {"\xc3\xa9", false},   {"a*", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::diagnostics::tracing::is_portable_identifier(c.identifier), c.taken)
                << c.identifier;
    }
}

}  // namespace

/*
 * Tests the process helpers on Linux: the stored process name, the canonical executable path, the
 * gmtime_locked conversion and its errors, make_absolute_path in a scratch directory, and thread
 * naming with its length limit.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "common/utils/process_utils.h"
#include "common/utils/thread_name.h"

namespace {

namespace fs = boost::filesystem;

TEST(ProcessUtils, ProcessNameIsTheExecutableFileNameOnEveryCall) {
    const std::string& first = common::process_name();
    EXPECT_EQ(first, "test_common");
    // Both calls return the same stored string by reference: nullptr and the stored name change
    // nothing.
    EXPECT_EQ(&common::process_name(nullptr), &first);
    EXPECT_EQ(common::process_name("test_common"), first);
}

TEST(ProcessUtilsDeathTest, ProcessNameOtherThanTheStoredOneIsAContractViolation) {
    common::process_name();
    // Any other name fails the assertion; the regex escapes the quotes and the pipes of the
    // message.
    EXPECT_DEATH(common::process_name("other"), "\"!name \\|\\| process_name == name\"");
}

TEST(ProcessUtils, ExecutablePathIsCanonical) {
    const fs::path path = common::executable_path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path, fs::canonical("/proc/self/exe"));
    EXPECT_EQ(path.filename().string(), common::process_name());
}

// The cases cover the epoch (a Thursday), one second before it, 3:04:05 on the leap day of 2000,
// and the first day of 2100, which is not a leap year.
TEST(ProcessUtils, GmtimeConvertsToUtc) {
    const struct {
        std::int64_t time;
        int year, month, day, hour, minute, second, weekday;
    } cases[] = {
            {0, 1970, 1, 1, 0, 0, 0, 4},
            {-1, 1969, 12, 31, 23, 59, 59, 3},
            {951782400 + 3 * 3600 + 4 * 60 + 5, 2000, 2, 29, 3, 4, 5, 2},
            {4102444800, 2100, 1, 1, 0, 0, 0, 5},
    };
    for (const auto& entry : cases) {
        const std::tm result = common::gmtime_locked(&entry.time);
        EXPECT_EQ(result.tm_year + 1900, entry.year) << entry.time;
        EXPECT_EQ(result.tm_mon + 1, entry.month) << entry.time;
        EXPECT_EQ(result.tm_mday, entry.day) << entry.time;
        EXPECT_EQ(result.tm_hour, entry.hour) << entry.time;
        EXPECT_EQ(result.tm_min, entry.minute) << entry.time;
        EXPECT_EQ(result.tm_sec, entry.second) << entry.time;
        EXPECT_EQ(result.tm_wday, entry.weekday) << entry.time;
    }
}

TEST(ProcessUtils, GmtimeRefusesWhatItCannotConvert) {
    const std::int64_t too_large = std::numeric_limits<std::int64_t>::max();
    // The largest int64 is past any year a tm can hold, and a null pointer has nothing to convert;
    // both throw.
    EXPECT_THROW(common::gmtime_locked(&too_large), std::runtime_error);
    EXPECT_THROW(common::gmtime_locked(nullptr), std::runtime_error);
}

// Runs in a scratch directory holding data/index.mmi and a link to it.
class MakeAbsolutePath : public testing::Test {
protected:
    void SetUp() override {
        m_previous = fs::current_path();
        // The temp directory is made canonical so that resolved paths match the expected ones even
        // when it is itself a link.
        m_root =
                fs::canonical(fs::temp_directory_path()) / fs::unique_path("plovan-path-%%%%-%%%%");
        fs::create_directories(m_root / "data");
        std::ofstream(fs::path(m_root / "data" / "index.mmi").string()) << "x";
        fs::create_symlink(m_root / "data" / "index.mmi", m_root / "link.mmi");
        fs::current_path(m_root);
    }
    // The old working directory is restored before the root is removed, so the process is not left
    // inside a deleted folder.
    void TearDown() override {
        fs::current_path(m_previous);
        fs::remove_all(m_root);
    }
    fs::path m_previous;
    fs::path m_root;
};

// An empty path stays empty, and absolute paths are returned verbatim, neither checked nor
// normalised. Relative paths resolve against the working directory, through dot parts and links,
// to the canonical file.
TEST_F(MakeAbsolutePath, ResolvesRelativePathsAndKeepsAbsoluteOnes) {
    const std::string index = (m_root / "data" / "index.mmi").string();
    const struct {
        std::string given;
        std::string expected;
    } cases[] = {
            {"", ""},
            // Absolute paths need only exist where the server runs.
            {"/no/such/folder/ref.mmi", "/no/such/folder/ref.mmi"},
            {"/no/such/../folder//ref.bed", "/no/such/../folder//ref.bed"},
            {"data/index.mmi", index},
            {"./data/../data/index.mmi", index},
            {"link.mmi", index},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(common::make_absolute_path(entry.given), entry.expected) << entry.given;
    }
}

TEST_F(MakeAbsolutePath, MissingRelativePathThrowsWithTheReason) {
    try {
        common::make_absolute_path("data/missing.bed");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // The message joins the given path with the system's reason.
        EXPECT_STREQ(error.what(),
                     "Error while converting relative path data/missing.bed to file: No such file "
                     "or directory");
    }
}

std::string name_of_current_thread() {
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    return buffer;
}

TEST(ThreadName, LongNamesAreCutAndNullLeavesTheNameAlone) {
    std::thread([] {
        common::set_current_thread_name("client_worker");
        EXPECT_EQ(name_of_current_thread(), "client_worker");
        common::set_current_thread_name(nullptr);
        EXPECT_EQ(name_of_current_thread(), "client_worker");
        common::set_current_thread_name(std::string(100, 'n').c_str());
        // A thread name holds at most 15 characters plus the terminator, so the 100-character name
        // is cut to 15.
        EXPECT_EQ(name_of_current_thread(), std::string(15, 'n'));
        common::set_current_thread_name("");
        EXPECT_EQ(name_of_current_thread(), "");
    }).join();
}

}  // namespace

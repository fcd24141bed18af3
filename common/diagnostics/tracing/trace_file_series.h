#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include <boost/filesystem/path.hpp>

namespace common::diagnostics::tracing {

// The trace files of the process. Files of one series share a base name
// (executable stem, "_" + identifier when one is set, "_", the UTC start
// time as 2000-01-02_T10-20-30, "_") followed by a file index that counts
// every file opened in the process, and ".trace". A file is closed and the
// next one opened when a line arrives and the file has reached the maximum
// size, so a file exceeds it by at most one line.
//
// Used only by the "tracing" thread (or one test thread): not thread-safe.
class TraceFileSeries {
public:
    static constexpr std::uint64_t default_max_file_size = 7'340'032;

    explicit TraceFileSeries(boost::filesystem::path folder,
                             std::uint64_t max_file_size = default_max_file_size);

    TraceFileSeries(const TraceFileSeries&) = delete;
    TraceFileSeries& operator=(const TraceFileSeries&) = delete;

    // The given folder applies only while the series has none (a folder from
    // the environment wins); a non-empty identifier becomes part of the
    // names of series started afterwards. An open file stays open.
    void set_folder_and_identifier(const std::string& folder, const std::string& identifier);

    // Appends the line and an end of line, flushed. Without a folder, or when
    // the file cannot be opened, the line is dropped and the next line tries
    // a new series. Throws when the executable's path cannot be found.
    void write_line(const std::string& line);

    const boost::filesystem::path& folder() const { return m_folder; }
    // The path of the open file; empty when none is open.
    const boost::filesystem::path& current_file() const { return m_current_file; }

private:
    void start_series();
    void rotate();

    const std::uint64_t m_max_file_size;
    std::uint64_t m_file_index = 0;
    std::ofstream m_file;
    boost::filesystem::path m_current_file;
    boost::filesystem::path m_folder;
    std::string m_identifier_part;
    std::string m_base_name;
};

}  // namespace common::diagnostics::tracing

/*
 * Writes trace lines into a series of size-limited files inside one folder. write_line opens the
 * first file lazily through start_series, which fixes the base name, and moves to the next file
 * through rotate once the size limit is reached.
 */
#include "common/diagnostics/tracing/trace_file_series.h"

#include <ctime>

#include "common/utils/process_utils.h"

namespace common::diagnostics::tracing {

TraceFileSeries::TraceFileSeries(boost::filesystem::path folder, std::uint64_t max_file_size)
        : m_max_file_size(max_file_size),
          m_folder(std::move(folder)) {}

void TraceFileSeries::set_folder_and_identifier(const std::string& folder,
                                                const std::string& identifier) {
    // A folder given at construction, for example from the environment, is never replaced.
    if (m_folder.empty() && !folder.empty()) {
        m_folder = folder;
    }
    if (!identifier.empty()) {
        m_identifier_part = "_" + identifier;
    }
}

void TraceFileSeries::write_line(const std::string& line) {
    // The size is checked before writing, so a file can exceed the limit by one line.
    if (m_file.is_open() && static_cast<std::uint64_t>(m_file.tellp()) >= m_max_file_size) {
        rotate();
    } else if (!m_file.is_open()) {
        start_series();
    }
    // Opening may fail, or there may be no folder; the line is then dropped and the next line
    // starts a new series.
    if (!m_file.is_open()) {
        return;
    }
    // std::endl flushes each line.
    m_file << line << std::endl;
}

void TraceFileSeries::start_series() {
    const std::int64_t now = std::time(nullptr);
    const std::tm utc = gmtime_locked(&now);
    char time_stamp[32];
    // strftime returns 0 when the text does not fit; the time part is then empty.
    if (std::strftime(time_stamp, sizeof(time_stamp), "%F_T%H-%M-%S", &utc) == 0) {
        time_stamp[0] = '\0';
    }
    // For example, stem "caller" and identifier "7" give "caller_7_2000-01-02_T10-20-30_".
    m_base_name = executable_path().stem().string() + m_identifier_part + "_" + time_stamp + "_";
    rotate();
}

void TraceFileSeries::rotate() {
    if (m_file.is_open()) {
        m_file.close();
    }
    m_current_file.clear();
    if (m_folder.empty()) {
        // The file stays closed, so write_line drops the line.
        return;
    }
    // The index is never reset, so it keeps counting across series: "…_0.trace", then "…_1.trace".
    const auto file_name = m_base_name + std::to_string(m_file_index) + ".trace";
    ++m_file_index;
    const auto path = m_folder / file_name;
    // Clears any failure state left by an earlier file before opening the next one.
    m_file.clear();
    m_file.open(path.string(), std::ios::out | std::ios::app);
    if (m_file.is_open()) {
        // Appending to a file left by another process: the size check must
        // count what is already there.
        m_file.seekp(0, std::ios::end);
        m_current_file = path;
    }
}

}  // namespace common::diagnostics::tracing

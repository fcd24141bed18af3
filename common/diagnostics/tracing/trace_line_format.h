#pragma once

#include <cstdint>
#include <string>

namespace common::diagnostics::tracing {

// When and where a trace line was made: the steady-clock reading in
// nanoseconds and the platform's numeric id of the calling thread.
struct TraceLineStamp {
    std::uint64_t time_ns = 0;
    std::uint64_t thread_id = 0;

    // The stamp of the calling thread, now.
    static TraceLineStamp now();
};

inline constexpr const char* enter_tag = "[ENTER] ";
inline constexpr const char* leave_tag = "[LEAVE] ";
inline constexpr const char* trace_tag = "[TRACE] ";

// Whole milliseconds, ".", the remaining microseconds as three digits and
// "ms ": 12,345,678 ns gives "12.345ms ".
std::string format_time_text(std::uint64_t ns);

// Each line begins with a head: the time text, " thread:" and the thread id,
// a blank, the full name (domain name, "::", operation name), a blank and
// the tag. Time text and tag end in a blank, so a head has two blanks after
// "ms" and ends in one.
std::string format_enter_line(const TraceLineStamp& stamp, const std::string& full_name);
std::string format_leave_line(const TraceLineStamp& stamp, const std::string& full_name);
// The leave head, a blank and the time text of the duration.
std::string format_leave_line(const TraceLineStamp& stamp,
                              const std::string& full_name,
                              std::uint64_t duration_ns);
// The trace head, a blank and the text.
std::string format_trace_line(const TraceLineStamp& stamp,
                              const std::string& full_name,
                              const std::string& text);
// The trace head, a blank, the text, a blank and the time text of the duration.
std::string format_trace_line(const TraceLineStamp& stamp,
                              const std::string& full_name,
                              const std::string& text,
                              std::uint64_t duration_ns);

}  // namespace common::diagnostics::tracing

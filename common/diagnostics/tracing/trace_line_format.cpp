/*
 * Builds trace lines as the time in milliseconds with three decimals, " thread:" and the thread
 * id, the full name, and a tag. Trace lines add their text; leave and trace lines may add a
 * duration in the same time format. Every public function starts from line_head and appends only
 * its own tail.
 */
#include "common/diagnostics/tracing/trace_line_format.h"

#include <charconv>

#include "common/platform/steady_clock.h"
#include "common/platform/thread_id.h"

namespace common::diagnostics::tracing {
namespace {

void append_decimal(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars always fits.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, result.ptr);
}

void append_time_text(std::string& out, std::uint64_t ns) {
    // For ns = 1,234,567,890 this appends "1234", micros = 1,234,567 % 1000 = 567, giving
    // "1234.567ms "; digits below a microsecond are truncated.
    append_decimal(out, ns / 1'000'000);
    const auto micros = static_cast<unsigned>((ns / 1'000) % 1'000);
    const char fraction[] = {'.', static_cast<char>('0' + micros / 100),
                             static_cast<char>('0' + micros / 10 % 10),
                             static_cast<char>('0' + micros % 10)};
    out.append(fraction, sizeof(fraction));
    // The trailing space stays, so a line ending with a duration ends with a space.
    out.append("ms ");
}

std::string line_head(const TraceLineStamp& stamp,
                      const std::string& full_name,
                      const char* tag,
                      std::size_t extra) {
    std::string line;
    // Capacity estimate for the time, thread and tag plus the caller's extra; the string still
    // grows if it is exceeded.
    line.reserve(48 + full_name.size() + extra);
    append_time_text(line, stamp.time_ns);
    line.append(" thread:");
    append_decimal(line, stamp.thread_id);
    line.push_back(' ');
    line.append(full_name);
    line.push_back(' ');
    line.append(tag);
    return line;
}

}  // namespace

TraceLineStamp TraceLineStamp::now() {
    // Steady time is used, so stamps measure elapsed time, not wall-clock time.
    return {platform::steady_clock_ns(), platform::current_thread_id()};
}

std::string format_time_text(std::uint64_t ns) {
    std::string text;
    append_time_text(text, ns);
    return text;
}

std::string format_enter_line(const TraceLineStamp& stamp, const std::string& full_name) {
    return line_head(stamp, full_name, enter_tag, 0);
}

std::string format_leave_line(const TraceLineStamp& stamp, const std::string& full_name) {
    return line_head(stamp, full_name, leave_tag, 0);
}

std::string format_leave_line(const TraceLineStamp& stamp,
                              const std::string& full_name,
                              std::uint64_t duration_ns) {
    // 32 extra characters cover the space and the duration text.
    auto line = line_head(stamp, full_name, leave_tag, 32);
    line.push_back(' ');
    append_time_text(line, duration_ns);
    return line;
}

std::string format_trace_line(const TraceLineStamp& stamp,
                              const std::string& full_name,
                              const std::string& text) {
    // The extra space covers the separating blank and the text.
    auto line = line_head(stamp, full_name, trace_tag, text.size() + 1);
    line.push_back(' ');
    line.append(text);
    return line;
}

std::string format_trace_line(const TraceLineStamp& stamp,
                              const std::string& full_name,
                              const std::string& text,
                              std::uint64_t duration_ns) {
    // Room for the text, the two blanks and the duration text.
    auto line = line_head(stamp, full_name, trace_tag, text.size() + 32);
    line.push_back(' ');
    line.append(text);
    line.push_back(' ');
    append_time_text(line, duration_ns);
    return line;
}

}  // namespace common::diagnostics::tracing

/*
 * Checks the text of trace lines. Times given in nanoseconds are shown as milliseconds with three
 * truncated microsecond digits. The enter, leave and trace lines are built from a stamp (time and
 * thread id), a name, a tag, and optional text and duration.
 */
#include "common/diagnostics/tracing/trace_line_format.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace common::diagnostics::tracing;

TEST(TraceLineFormat, TimeTextHasMillisecondsAndThreeMicrosecondDigits) {
    // Digits below a microsecond are dropped, not rounded. So 999 ns gives 0.000, and 12'345'678
    // ns is 12 ms plus 345 whole microseconds.
    const struct {
        std::uint64_t ns;
        const char* text;
    } cases[] = {
            {0, "0.000ms "},
            {999, "0.000ms "},
            {1'000, "0.001ms "},
            {12'345'678, "12.345ms "},
            {2'005'007'000, "2005.007ms "},
            {1'000'000, "1.000ms "},
            {18'446'744'073'709'551'615u, "18446744073709.551ms "},
    };
    // The last case is the largest uint64 value, which must format without overflow.
    for (const auto& c : cases) {
        EXPECT_EQ(format_time_text(c.ns), c.text) << c.ns;
    }
}

TEST(TraceLineFormat, LinesHaveTheHeadTagAndTail) {
    const TraceLineStamp stamp{12'345'678, 4321};
    const std::string name = "plovan::PlovanClientImpl::connect";
    // The time text carries its own trailing space, so two spaces come before thread:.
    const std::string head = "12.345ms  thread:4321 plovan::PlovanClientImpl::connect ";

    EXPECT_EQ(format_enter_line(stamp, name), head + "[ENTER] ");
    EXPECT_EQ(format_leave_line(stamp, name), head + "[LEAVE] ");
    // A duration adds its time text after the tag and a second space.
    EXPECT_EQ(format_leave_line(stamp, name, 2'005'007'000), head + "[LEAVE]  2005.007ms ");
    EXPECT_EQ(format_trace_line(stamp, name, "text"), head + "[TRACE]  text");
    EXPECT_EQ(format_trace_line(stamp, name, ""), head + "[TRACE]  ");
    EXPECT_EQ(format_trace_line(stamp, name, "text", 1'000), head + "[TRACE]  text 0.001ms ");
}

TEST(TraceLineFormat, StampIsTheCallingThreadAndMonotonic) {
    const auto first = TraceLineStamp::now();
    const auto second = TraceLineStamp::now();
    // The stamp's time never goes backwards between two calls on one thread.
    EXPECT_LE(first.time_ns, second.time_ns);
    EXPECT_EQ(first.thread_id, second.thread_id);
    EXPECT_NE(first.thread_id, 0u);
}

}  // namespace

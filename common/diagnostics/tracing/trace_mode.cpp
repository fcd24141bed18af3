/*
 * Maps a rule-file mode word to its TraceMode by a linear scan of a fixed table. Matching is exact
 * and case-sensitive, so "Stdout" or "none" falls through to TraceMode::none.
 */
#include "common/diagnostics/tracing/trace_mode.h"

namespace common::diagnostics::tracing {

TraceMode trace_mode_from_word(const std::string& word) {
    struct ModeWord {
        const char* word;
        TraceMode mode;
    };
    static constexpr ModeWord words[] = {
            {"verbose_log", TraceMode::verbose_log}, {"trace_file", TraceMode::trace_file},
            {"stdout", TraceMode::std_out},          {"stderr", TraceMode::std_err},
            {"win_dbg_out", TraceMode::win_dbg_out}, {"custom", TraceMode::custom},
            {"exclude", TraceMode::exclude},
    };
    for (const auto& entry : words) {
        if (word == entry.word) {
            return entry.mode;
        }
    }
    return TraceMode::none;
}

}  // namespace common::diagnostics::tracing

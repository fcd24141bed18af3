#pragma once

#include <string>

namespace common::diagnostics::tracing {

// Where the lines of an enabled trace domain go. The values are those of the
// configuration file's mode words (see trace_mode_from_word).
enum class TraceMode : int {
    none = 0,         // no rule (also an unrecognised mode word)
    verbose_log = 1,  // "verbose_log": a record on the verbose logger
    trace_file = 2,   // "trace_file": the trace files
    std_out = 3,      // "stdout"
    std_err = 4,      // "stderr"
    win_dbg_out = 5,  // "win_dbg_out": the debugger output channel
    custom = 6,       // "custom": the sink set through ContextBuilder::set_custom_sink
    exclude = 7,      // "exclude": disabled whatever other rules say
};

// The mode named by a configuration-file word (case-sensitive); none for any
// other word.
TraceMode trace_mode_from_word(const std::string& word);

}  // namespace common::diagnostics::tracing

#pragma once
// A consistency check of the barcode and LAMP keys of a read. The decoding
// writes them all from one table of the server's reply, so they are either
// all present, with "barcode_arrangement", or all absent; a read that breaks
// this has lost or gained keys somewhere on its way. The check is a trace
// aid: it runs only while its trace domain is enabled and changes nothing.

#include "common/diagnostics/tracing/trace_context.h"

#include <cstdint>
#include <functional>
#include <string>

namespace interfaces {
class ReadHolder;
}

namespace basecall_service {

// While `domain` is enabled, reports the first key of the barcode and LAMP
// keys (in their fixed order) whose presence differs from that of
// "barcode_arrangement", as the event "validate_and_trace_metadata": the
// context text, which key is missing or unexpected, the read id ("unknown"
// without one), the read tag and the process-wide count of reports, which
// each report increments. At most one report a call; `context` is called
// only for a report. Thread-safe.
void validate_and_trace_metadata(common::diagnostics::tracing::details::TraceContext& domain,
                                 const interfaces::ReadHolder& read,
                                 const std::function<std::string()>& context);

// Reports made so far in this process.
std::uint64_t failed_metadata_validation_count();

}  // namespace basecall_service

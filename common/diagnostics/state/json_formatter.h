#pragma once

#include <string>
#include <vector>

#include "common/diagnostics/state/state_record.h"
#include "common/diagnostics/tracing/trace_domain.h"

namespace common::diagnostics::state {

// Turns the records of one state report into a JSON text: each section an
// object under its name, each value a member of its section's object, in
// the order of first appearance (a repeated name keeps its first position
// and takes the later value).
//
// The text starts with a line feed and indents by 4 blanks per level:
//
//     {
//         "P": {
//             "k": "v",
//             "n": 2
//         }
//     }
//
// (each member followed by another ends in ", " before its line feed; no
// line feed after the last "}"; an object without members is "{}").
//
// Throws std::runtime_error "malformed state_table" when the sections are not
// balanced, and "invalid type held as state record value: <type>" for a
// value of a type other than std::int64_t, std::uint64_t, double,
// std::string or bool. Stateless; any thread may use it.
class JsonFormatter : public tracing::TraceDomain<JsonFormatter> {
public:
    std::string operator()(const std::vector<StateRecord>& records) const;
};

}  // namespace common::diagnostics::state

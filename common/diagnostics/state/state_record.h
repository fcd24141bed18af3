#pragma once

#include <string>
#include <vector>

#include <boost/any.hpp>

namespace common::diagnostics::state {

enum class StateRecordKind : int {
    value = 0,
    section_begin = 1,
    section_end = 2,
};

// One entry of a state report: a named value, or the beginning or end of a
// named section (both records of a section carry its name). A value record
// holds one of double, std::uint64_t, std::int64_t, bool or std::string;
// section records hold nothing.
struct StateRecord {
    StateRecordKind kind = StateRecordKind::value;
    std::string name;
    boost::any value;
};

}  // namespace common::diagnostics::state

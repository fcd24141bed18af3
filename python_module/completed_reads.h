#pragma once

// Completed reads on their way to Python: taken from the library clients and
// given their SAM record without the interpreter lock, then turned into
// dicts with it. A read whose SAM record cannot be built is still returned,
// with the server's "alignment_sam_record" left in place: by then it has
// left every library client, so dropping it would lose it for good.

#include "plovan/read.h"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace pybasecall {

namespace py = pybind11;

/// The modified-base threshold, in percent, of the SAM records attached to
/// completed reads.
inline constexpr float k_sam_base_mod_threshold = 5.0F;

struct CompletedRead {
    explicit CompletedRead(plovan::Read&& called) : read(std::move(called)) {}

    plovan::Read read;
    // Set when the read has alignment data or base-modification
    // probabilities, and so gets the library's SAM record.
    bool wants_sam_record = false;
    // The SAM lines joined by "\n", or why they could not be built.
    std::string sam_record;
    std::string sam_error;
};

using CompletedGroups = std::vector<std::vector<CompletedRead>>;

/// Moves every read of the library's groups into completed reads.
CompletedGroups take_completed(std::vector<std::vector<plovan::Read>>& groups);

/// Builds the SAM record of a read that wants one; a failure is kept in
/// sam_error. Needs no interpreter lock.
void prepare_sam_record(CompletedRead& completed);

/// The read dict, its metadata's "alignment_sam_record" replaced by the
/// prepared record. A failed record is reported on the "pybasecall" logger
/// at warning level. Needs the interpreter lock.
py::dict completed_read_to_dict(const CompletedRead& completed);

}  // namespace pybasecall

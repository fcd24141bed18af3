#pragma once

// One row of a called read's alignment-results table as a NumPy record. The
// table's rows are copied into arrays of this record byte for byte, so its
// layout must stay the table's: a change of the table's fields needs the same
// change here (the array conversion refuses rows of another size).

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>

namespace apps {

struct AlignResults {
    char genome[254];   // 253 characters and the terminating zero
    char direction[2];  // one character and the byte after it
    std::int32_t genome_start;
    std::int32_t genome_end;
    std::int32_t strand_start;
    std::int32_t strand_end;
    std::int32_t num_events;
    std::int32_t num_insertions;
    std::int32_t num_deletions;
    std::int32_t num_aligned;
    std::int32_t num_correct;
    float coverage;
    float identity;
    float accuracy;
    std::int32_t score;
    std::int32_t bed_hits;
    std::int32_t mapping_quality;
    std::uint8_t secondary_alignment;
    std::uint8_t supplementary_alignment;
};

static_assert(sizeof(AlignResults) == 320, "an alignment row is 320 bytes");
static_assert(offsetof(AlignResults, score) == 304, "alignment row layout changed");
static_assert(offsetof(AlignResults, supplementary_alignment) == 317,
              "alignment row layout changed");

}  // namespace apps

namespace pybasecall {

/// Registers apps::AlignResults as a structured dtype; once per interpreter.
void register_align_results_dtype();

}  // namespace pybasecall

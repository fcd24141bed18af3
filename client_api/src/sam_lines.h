#pragma once
// The SAM and BED text of a called read: one SAM record per alignment the
// server reported, each with its BED lines, or one unmapped record when there
// is no usable alignment; the first record carries the MM/ML, mv and metadata
// tags. The holder is only read. A line written here is valid SAM that means
// what the read holds; anything that cannot be written so is an exception with
// a clear text.

#include "plovan/read.h"

#include <cstdint>
#include <string>
#include <vector>

namespace interfaces {
class ReadHolder;
}

namespace plovan {

using AlignmentSamLines = std::vector<Read::AlignmentSamLine>;

// The prefixes of the metadata tags, each up to the colon before the value.
namespace sam_tags {
constexpr char mean_qscore[] = "qs:i:";
constexpr char mux[] = "mx:i:";
constexpr char channel[] = "ch:i:";
constexpr char read_number[] = "rn:i:";
constexpr char time_stamp[] = "st:Z:";
constexpr char filename[] = "f5:Z:";
constexpr char duration[] = "ns:i:";
constexpr char trimmed_samples[] = "ts:i:";
constexpr char scaling_median[] = "sm:f:";
constexpr char scaling_med_abs_dev[] = "sd:f:";
constexpr char scaling_version[] = "sv:Z:";
constexpr char duration_seconds[] = "du:f:";
constexpr char duplex[] = "dx:i:";
}  // namespace sam_tags

// A base-modification threshold in percent on the 8-bit scale of the stored
// probabilities: percent / 100 × 256, truncated, clamped to 0-255 (NaN and
// values at or below 0 give 0). 50 gives 128, 99.9 and 100 give 255.
std::uint8_t modbase_threshold_from_percent(float percent);

// At least one record: the read's alignment records (see split_alignment_lines)
// unless it has none or its first is unmapped (RNAME "*"), else one unmapped
// record named after strand_id ("duplex_strand_1;duplex_strand_2" for a duplex
// read). The first record gets, tab-separated, the MM/ML tags for threshold,
// the mv tag when has_moves, and the metadata tags.
// Throws std::runtime_error "Malformed alignment SAM line: \n" + line for a
// first record of fewer than 11 fields or, when mapped, one ending in a
// carriage return or a tab or holding a NUL; "Read <read_id> does not contain a
// qstring! Cannot generate SAM line." (or "a sequence!"); "make_unmapped_sam_line
// failed: " + reason; std::out_of_range "Key '<key>' not found." for a needed
// key that is missing or of another type; and the errors of the tag builders.
AlignmentSamLines build_sam_and_bed_lines(const interfaces::ReadHolder& read,
                                          std::uint8_t threshold,
                                          bool has_moves);

// One element per row of the read's alignment table ({} without one): line i
// of alignment_sam_record ("" once the text runs out) and the next BedHits
// non-empty lines of alignment_bed_lines (fewer once that text runs out).
AlignmentSamLines split_alignment_lines(const interfaces::ReadHolder& read);

// The 11 mandatory fields of an unmapped record (flag 4, "*" for an empty
// sequence or quality string). False with error set when sequence and quality
// string differ in length, when the name is empty, or when it is not a SAM
// query name (1-254 printable characters without space, no '@' first), the
// sequence not SAM's SEQ ([A-Za-z=.]*) or the quality string not its QUAL
// ([!-~]*).
bool make_unmapped_sam_line(std::string& line,
                            const std::string& read_name,
                            const std::string& sequence,
                            const std::string& qstring,
                            std::string& error);

// The metadata tags, tab-separated, always ending with dx:i:. Numbers are
// written the same in every locale; a tag whose value is not finite or lies
// outside the range of a SAM integer (-2^31 to 2^32 - 1), and a Z tag whose
// text holds a control character, are left out.
std::string make_metadata_tags(const interfaces::ReadHolder& read);

}  // namespace plovan

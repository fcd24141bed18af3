#pragma once
// The SAM auxiliary tags made from two arrays of a called read: the
// base-modification probabilities become an MM tag (which bases carry a call
// for each modification) and an ML tag (the probability of each call), and the
// move table becomes an mv tag. Everything here reads the holder and never
// changes it; failures are exceptions or false with an error text, never a
// tag that a SAM reader would take for something else.

#include "data_model/array_views.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace interfaces {
class ReadHolder;
}

namespace plovan {

using ByteView = quarn::data_wrappers::VecView<const std::uint8_t>;

// "MM:Z:..." a tab and "ML:B:C..." for the read's base_mod_probs (uint8, one
// value per read position and alphabet letter), or "" when the read has none.
// Positions whose probability is at or above threshold are reported for bases
// without a context motif; bases with one report their motif positions.
// Throws std::runtime_error "generate_modbase_string failed: " + reason, the
// array and sequence errors, "Invalid base modification context string." and
// std::out_of_range "invalid map<K, T> key" for a letter other than A, C, G, T
// where a base is needed.
std::string make_modbase_tags(const interfaces::ReadHolder& read, std::uint8_t threshold);

// The MM and ML text (tab-separated) into out. False with error set when the
// probability count is not alphabet length × sequence length, when a
// modification's long name has no MM code, or when the long names run out
// before the alphabet's modification letters; out is then unspecified.
bool generate_modbase_string(std::string& out,
                             const std::string& sequence,
                             const std::string& alphabet,
                             const std::string& long_names,
                             const std::string& context,
                             const ByteView& probabilities,
                             std::uint8_t threshold,
                             std::string& error);

// The MM code of a modification's long name: the fixed table, or the name
// itself when it is made only of decimal digits (a ChEBI number). False with
// "Unknown modified base abbreviation: " + name for any other name, the empty
// one included (an empty code would make readers drop the modification).
bool modbase_code(std::string& code, const std::string& long_name, std::string& error);

// The context motifs of A, C, G and T: "_" for none, otherwise a motif with X
// at the modified base, for example "_:XG:_:_" for C in CpG.
class ModbaseContext {
public:
    // False unless the text is four colon-separated pieces, each "_" or a
    // non-empty motif holding an X; the context is then unspecified.
    bool parse(const std::string& context);

    // One int per read position: 1 where the position's base sits at the X of
    // its base's motif (a motif ending at the last base counts). Throws
    // std::out_of_range "invalid map<K, T> key" for a letter other than A, C,
    // G, T in the sequence.
    std::vector<int> motif_positions(const std::string& sequence) const;

    // "" when the base has no motif. base_index as base_index_of gives it.
    const std::string& motif(std::size_t base_index) const { return m_motifs[base_index]; }

private:
    std::array<std::string, 4> m_motifs;
    std::array<std::size_t, 4> m_offsets{};
};

// 0 to 3 for A, C, G, T; std::out_of_range "invalid map<K, T> key" otherwise.
std::size_t base_index_of(char base);

// Adds to mask every position of a base without a motif where one of the
// base's modification channels reaches threshold. Throws std::out_of_range
// "invalid map<K, T> key" for a modification letter before any of A, C, G, T.
void apply_modbase_threshold(const ModbaseContext& context,
                             std::vector<int>& mask,
                             const std::string& sequence,
                             const std::string& alphabet,
                             const ByteView& probabilities,
                             std::uint8_t threshold);

// "mv:B:c,<stride>,<moves>..." for the read's movement dataset (uint8), or ""
// when it has none, when it is empty, or when the model stride does not fit the
// tag's signed 8 bits. Throws the array errors and std::out_of_range "Key
// 'model_stride' not found." when the read has moves but no uint64 stride.
std::string make_move_table_tag(const interfaces::ReadHolder& read);

// The mv text into out; a move of v is written as v div 127 values of 127
// followed by v mod 127. False with an error text for an empty move table.
bool generate_move_table_string(std::string& out,
                                const ByteView& moves,
                                std::uint8_t model_stride,
                                std::string& error);

}  // namespace plovan

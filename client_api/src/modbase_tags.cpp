/*
 * Builds the SAM MM/ML base-modification tags and the mv move-table tag from a read holder's byte
 * arrays. generate_modbase_string checks the sizes and marks the positions to report: first the
 * context motifs, then threshold hits for bases without a motif. It then walks the alphabet
 * channels, writing skip counts and probabilities. In the alphabet, each modification letter
 * belongs to the nearest canonical letter before it. The probabilities hold one row of channel
 * values per read position.
 */
#include "client_api/src/modbase_tags.h"

#include "basecall_client/metadata_keys.h"
#include "client_api/src/read_values.h"
#include "data_model/read_holder.h"

#include <boost/algorithm/string/split.hpp>

#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

namespace plovan {

namespace keys = basecall_service::metadata_keys;

namespace {

// The text of a std::map lookup that misses; callers of the SAM code see this
// text for a letter that is not a base.
const char* const invalid_key_text = "invalid map<K, T> key";

// The order matches base_index_of: piece i of a context string stands for canonical_bases[i].
constexpr char canonical_bases[] = {'A', 'C', 'G', 'T'};

bool is_canonical(char letter) {
    return letter == 'A' || letter == 'C' || letter == 'G' || letter == 'T';
}

// Numbers go through to_chars: no locale can change how they are written.
void append_number(std::string& text, unsigned value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    text.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

ByteView byte_array(const interfaces::ReadHolder& read, dataset id) {
    return read.get_datasets().at(id).get_array<std::uint8_t>();
}

}  // namespace

std::size_t base_index_of(char base) {
    switch (base) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: throw std::out_of_range(invalid_key_text);
    }
}

bool modbase_code(std::string& code, const std::string& long_name, std::string& error) {
    // Built on first use and never freed, so it stays usable while statics are destroyed.
    static const std::map<std::string, std::string>& codes =
            *new std::map<std::string, std::string>{
                    {"6mA", "a"},   {"5mC", "m"},  {"5hmC", "h"}, {"5fc", "f"},  {"5caC", "c"},
                    {"8oxoG", "o"}, {"5hmU", "g"}, {"5fU", "e"},  {"5caU", "b"},
            };
    const auto found = codes.find(long_name);
    if (found != codes.end()) {
        code = found->second;
        return true;
    }
    // A name made only of digits is its own code, for example "76792". The empty name is refused
    // here.
    const bool numeric =
            !long_name.empty() && long_name.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        code = long_name;
        return true;
    }
    error = "Unknown modified base abbreviation: " + long_name;
    return false;
}

bool ModbaseContext::parse(const std::string& context) {
    std::vector<std::string> pieces;
    // Three colons give four pieces: "_:XG:_:_" splits into "_", "XG", "_", "_". An empty piece
    // fails below because it has no X.
    boost::algorithm::split(pieces, context, [](char letter) { return letter == ':'; });
    if (pieces.size() != 4) {
        return false;
    }
    for (std::size_t index = 0; index < 4; ++index) {
        std::string& piece = pieces[index];
        if (piece == "_") {
            m_motifs[index].clear();
            m_offsets[index] = 0;
            continue;
        }
        // Only the first X is replaced by the base. Its position is the offset of the modified
        // base, so "XG" in the C piece becomes motif "CG" with offset 0.
        const std::size_t x = piece.find('X');
        if (x == std::string::npos) {
            return false;
        }
        piece[x] = canonical_bases[index];
        m_motifs[index] = std::move(piece);
        m_offsets[index] = x;
    }
    return true;
}

std::vector<int> ModbaseContext::motif_positions(const std::string& sequence) const {
    std::vector<int> mask(sequence.size(), 0);
    for (std::size_t position = 0; position < sequence.size(); ++position) {
        // Every letter is looked up, so an N anywhere throws, even for a base that has no motif.
        const std::size_t base = base_index_of(sequence[position]);
        const std::string& motif = m_motifs[base];
        const std::size_t offset = m_offsets[base];
        if (motif.empty() || position < offset) {
            continue;
        }
        // For "CACGT" with C motif "CG": the C at position 2 starts a match, so mask[2] is 1.
        // Position 0 compares "CA" and stays 0.
        const std::size_t start = position - offset;
        if (start + motif.size() <= sequence.size() &&
            sequence.compare(start, motif.size(), motif) == 0) {
            mask[position] = 1;
        }
    }
    return mask;
}

void apply_modbase_threshold(const ModbaseContext& context,
                             std::vector<int>& mask,
                             const std::string& sequence,
                             const std::string& alphabet,
                             const ByteView& probabilities,
                             std::uint8_t threshold) {
    // Probabilities are row-major: with 5 channels, position 2 channel 2 is byte 12.
    const std::size_t channels = alphabet.size();
    char base = '\0';
    for (std::size_t channel = 0; channel < channels; ++channel) {
        // A canonical letter sets the base for the modification letters that follow it, for
        // example m after C in "ACmGT".
        if (is_canonical(alphabet[channel])) {
            base = alphabet[channel];
            continue;
        }
        // A base with a motif takes its positions from motif_positions alone; the threshold plays
        // no part for it.
        if (!context.motif(base_index_of(base)).empty()) {
            continue;
        }
        for (std::size_t position = 0; position < sequence.size(); ++position) {
            if (sequence[position] == base &&
                probabilities[position * channels + channel] >= threshold) {
                mask[position] = 1;
            }
        }
    }
}

bool generate_modbase_string(std::string& out,
                             const std::string& sequence,
                             const std::string& alphabet,
                             const std::string& long_names,
                             const std::string& context,
                             const ByteView& probabilities,
                             std::uint8_t threshold,
                             std::string& error) {
    const std::size_t channels = alphabet.size();
    // A 4-base sequence with a 5-letter alphabet needs exactly 20 probability bytes.
    if (channels * sequence.size() != probabilities.size()) {
        error = "Mismatch between modbase_probs size and sequence length * num channels in "
                "modbase_alphabet!";
        return false;
    }

    ModbaseContext motifs;
    // A motif longer than one letter marks the base '?' in MM, meaning skipped bases are unknown.
    // Otherwise the mark is '.', meaning skipped bases are taken as unmodified.
    std::array<bool, 4> has_motif{};
    // An empty context leaves every motif empty, so only the threshold decides the mask.
    if (!context.empty()) {
        if (!motifs.parse(context)) {
            // A bad context throws, unlike the other failures here, which return false with error
            // set.
            throw std::runtime_error("Invalid base modification context string.");
        }
        for (std::size_t base = 0; base < 4; ++base) {
            has_motif[base] = motifs.motif(base).size() > 1;
        }
    }
    // There is one mask per read, shared by all modifications of a base. Each of them lists the
    // same positions with its own probabilities.
    std::vector<int> mask = motifs.motif_positions(sequence);
    apply_modbase_threshold(motifs, mask, sequence, alphabet, probabilities, threshold);

    std::string mm = "MM:Z:";
    std::string ml = "ML:B:C";
    // Long names are whitespace-separated and consumed one per modification letter, in alphabet
    // order; extra names are ignored.
    std::istringstream names(long_names);
    std::string code;
    char base = '\0';
    for (std::size_t channel = 0; channel < channels; ++channel) {
        if (is_canonical(alphabet[channel])) {
            base = alphabet[channel];
            continue;
        }
        std::string long_name;
        if (!(names >> long_name)) {
            // Without a name there is no code, and "C+.;" is dropped by readers.
            error = "Fewer base modification long names than modification letters in "
                    "alphabet " +
                    alphabet;
            return false;
        }
        if (!modbase_code(code, long_name, error)) {
            return false;
        }
        mm += base;
        mm += '+';
        mm += code;
        mm += has_motif[base_index_of(base)] ? '?' : '.';
        // skipped counts the base's unreported occurrences since the last reported one. For
        // "CACCG" with only position 3 masked, C gets ",2" and ML gets one value.
        unsigned skipped = 0;
        for (std::size_t position = 0; position < sequence.size(); ++position) {
            if (sequence[position] != base) {
                continue;
            }
            if (mask[position] == 1) {
                mm += ',';
                append_number(mm, skipped);
                ml += ',';
                append_number(ml, probabilities[position * channels + channel]);
                skipped = 0;
            } else {
                ++skipped;
            }
        }
        // Each modification ends with ';' even when nothing was reported, for example "C+m.;".
        mm += ';';
    }
    out = std::move(mm);
    out += '\t';
    out += ml;
    return true;
}

std::string make_modbase_tags(const interfaces::ReadHolder& read, std::uint8_t threshold) {
    if (read.get_datasets().count(dataset::base_mod_probs) == 0) {
        return std::string();
    }
    const auto& metadata = read.get_metadata();
    const std::string& alphabet = string_or_empty(metadata, keys::base_mod_alphabet());
    const std::string& long_names = string_or_empty(metadata, keys::base_mod_long_names());
    const std::string& context = string_or_empty(metadata, keys::base_mod_context());
    const ByteView probabilities = byte_array(read, dataset::base_mod_probs);
    const std::string& sequence = get_read_sequence(read);

    std::string text;
    std::string error;
    // A false result becomes an exception here, whereas the move-table path returns an empty tag.
    if (!generate_modbase_string(text, sequence, alphabet, long_names, context, probabilities,
                                 threshold, error)) {
        throw std::runtime_error("generate_modbase_string failed: " + error);
    }
    return text;
}

bool generate_move_table_string(std::string& out,
                                const ByteView& moves,
                                std::uint8_t model_stride,
                                std::string& error) {
    if (moves.empty()) {
        error = "Zero length move table provided to generate_move_table_string";
        return false;
    }
    out = "mv:B:c,";
    // The byte is read as signed, so 200 would be written "-56"; make_move_table_tag passes only 0
    // to 127.
    const int stride = static_cast<std::int8_t>(model_stride);
    if (stride < 0) {
        out += '-';
    }
    append_number(out, static_cast<unsigned>(stride < 0 ? -stride : stride));

    // A move table has tens of thousands of values: they are written in place
    // into room for the longest form, ",127,127,1" (10 characters) each.
    const std::size_t start = out.size();
    // Ten characters per move is the worst case: 255 is written ",127,127,1".
    out.resize(start + moves.size() * 10);
    char* next = &out[start];
    for (std::size_t index = 0; index < moves.size(); ++index) {
        unsigned move = moves[index];
        // A move of 127 is written ",127,0". After the loop the remainder is below 127, so at most
        // three digits follow.
        for (; move >= 127; move -= 127) {
            std::memcpy(next, ",127", 4);
            next += 4;
        }
        *next++ = ',';
        if (move >= 100) {
            *next++ = static_cast<char>('0' + move / 100);
        }
        if (move >= 10) {
            *next++ = static_cast<char>('0' + move / 10 % 10);
        }
        *next++ = static_cast<char>('0' + move % 10);
    }
    out.resize(static_cast<std::size_t>(next - out.data()));
    return true;
}

std::string make_move_table_tag(const interfaces::ReadHolder& read) {
    if (read.get_datasets().count(dataset::movement) == 0) {
        return std::string();
    }
    const ByteView moves = byte_array(read, dataset::movement);
    const std::uint64_t stride =
            keys::get_required<std::uint64_t>(read.get_metadata(), keys::model_stride());
    // The tag holds the stride as a signed byte: a larger one would be read
    // back as another stride.
    if (stride > static_cast<std::uint64_t>(std::numeric_limits<std::int8_t>::max())) {
        return std::string();
    }
    std::string text;
    std::string error;
    // The only failure is an empty move table, which gives no tag.
    if (!generate_move_table_string(text, moves, static_cast<std::uint8_t>(stride), error)) {
        return std::string();
    }
    return text;
}

}  // namespace plovan

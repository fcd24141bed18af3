// The MM/ML and mv tags of a called read: what each input becomes, and the
// inputs that must fail rather than give a tag readers would misread.

#include "client_api/src/modbase_tags.h"

#include "basecall_client/metadata_keys.h"
#include "support/error_text.h"
#include "support/read_builders.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace plovan {
namespace {

using plovan_test::add_base_mods;
using plovan_test::add_moves;
using plovan_test::error_text;
using plovan_test::make_called_read;
namespace keys = basecall_service::metadata_keys;

ByteView view_of(const std::vector<std::uint8_t>& values) {
    return ByteView(values.data(), values.size());
}

// Probabilities for `sequence` over `alphabet`: zero everywhere except
// (position, channel) = value for each entry of `set`.
struct Probability {
    std::size_t position;
    std::size_t channel;
    std::uint8_t value;
};
// Row-major layout with one row per base and one byte per alphabet channel. For example, "ACGCA"
// over "ACmGT" gives 25 bytes, and {1, 2, 200} sets index 1*5+2 = 7.
std::vector<std::uint8_t> probabilities_for(const std::string& sequence,
                                            const std::string& alphabet,
                                            const std::vector<Probability>& set) {
    std::vector<std::uint8_t> values(sequence.size() * alphabet.size(), 0);
    for (const auto& entry : set) {
        values[entry.position * alphabet.size() + entry.channel] = entry.value;
    }
    return values;
}

struct ModbaseCase {
    const char* name;
    std::string sequence;
    std::string alphabet;
    std::string long_names;
    std::string context;
    std::vector<Probability> probabilities;
    // Probabilities at or above this value are reported; the cases below show 200 kept and 10
    // dropped at 128.
    std::uint8_t threshold;
    std::string expected;  // the tags, or the error text when generation fails
    // Selects whether `expected` is compared with the tag text or with the error text.
    bool succeeds;
};

// googletest prints a failing parameter with this, so only the case name is shown.
void PrintTo(const ModbaseCase& value, std::ostream* out) {
    *out << value.name;
}

// In threshold_selects, 'm' follows 'C' in the alphabet, so channel 2 modifies C. Of the Cs at
// positions 1 and 3, only position 1 (200 ≥ 128) is kept, giving skip 0 in MM and 200 in ML. In
// two_channels_of_one_base, the Cs at 0 and 3 are reported (skips 0, 1), and ML lists all m values
// (200, 5) before all h values (0, 150).
const ModbaseCase modbase_cases[] = {
        {"threshold_selects",
         "ACGCA",
         "ACmGT",
         "5mC",
         "",
         {{1, 2, 200}, {3, 2, 10}},
         128,
         "MM:Z:C+m.,0;\tML:B:C,200",
         true},
        {"context_selects_whatever_the_probability",
         "ACGCA",
         "ACmGT",
         "5mC",
         "_:XG:_:_",
         {{1, 2, 10}, {3, 2, 200}},
         128,
         "MM:Z:C+m?,0;\tML:B:C,10",
         true},
        {"motif_ending_at_the_last_base",
         "CACG",
         "ACmGT",
         "5mC",
         "_:XG:_:_",
         {},
         0,
         "MM:Z:C+m?,1;\tML:B:C,0",
         true},
        {"threshold_zero_reports_every_base",
         "ACGCA",
         "ACmGT",
         "5mC",
         "",
         {{1, 2, 200}, {3, 2, 10}},
         0,
         "MM:Z:C+m.,0,0;\tML:B:C,200,10",
         true},
        {"nothing_reaches_the_threshold",
         "ACGCA",
         "ACmGT",
         "5mC",
         "",
         {{1, 2, 200}},
         255,
         "MM:Z:C+m.;\tML:B:C",
         true},
        // A position where either channel of a base reaches the threshold is
        // reported for every channel of that base.
        {"two_channels_of_one_base",
         "CCAC",
         "ACmhGT",
         "5mC 5hmC",
         "",
         {{0, 2, 200}, {3, 3, 150}, {3, 2, 5}},
         128,
         "MM:Z:C+m.,0,1;C+h.,0,1;\tML:B:C,200,5,0,150",
         true},
        {"modifications_of_two_bases",
         "ACAC",
         "AaCmGT",
         "6mA 5mC",
         "",
         {{2, 1, 250}, {3, 3, 130}},
         128,
         "MM:Z:A+a.,1;C+m.,1;\tML:B:C,250,130",
         true},
        {"numeric_long_name",
         "C",
         "Cx",
         "76792",
         "",
         {{0, 1, 99}},
         50,
         "MM:Z:C+76792.,0;\tML:B:C,99",
         true},
        {"canonical_alphabet_only", "ACGT", "ACGT", "", "", {}, 0, "MM:Z:\tML:B:C", true},
        {"unknown_long_name",
         "ACGT",
         "ACmGT",
         "5mc",
         "",
         {},
         0,
         "Unknown modified base abbreviation: 5mc",
         false},
        {"long_names_run_out",
         "ACGT",
         "ACmhGT",
         "5mC",
         "",
         {},
         0,
         "Fewer base modification long names than modification letters in alphabet ACmhGT",
         false},
};

// Empty fixture class that googletest needs in order to run the table-driven cases with TEST_P.
class ModbaseString : public ::testing::TestWithParam<ModbaseCase> {};

TEST_P(ModbaseString, GivesTheTagsOrTheError) {
    const ModbaseCase& test = GetParam();
    const auto probabilities = probabilities_for(test.sequence, test.alphabet, test.probabilities);
    std::string text;
    std::string error;
    const bool succeeded =
            generate_modbase_string(text, test.sequence, test.alphabet, test.long_names,
                                    test.context, view_of(probabilities), test.threshold, error);
    // ASSERT stops here on a wrong outcome, so the comparison below never mixes tag text with
    // error text.
    ASSERT_EQ(succeeded, test.succeeds) << error;
    EXPECT_EQ(test.succeeds ? text : error, test.expected);
}

// Each case name becomes the test name, so the names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases,
                         ModbaseString,
                         ::testing::ValuesIn(modbase_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ten bases times five channels needs 50 bytes, so 49 is refused through the error out-parameter
// rather than by throwing.
TEST(ModbaseString, ProbabilityCountMustMatchTheAlphabetAndSequence) {
    const std::vector<std::uint8_t> probabilities(49, 0);
    std::string text;
    std::string error;
    EXPECT_FALSE(generate_modbase_string(text, "ACGTACGTAC", "ACmGT", "5mC", "",
                                         view_of(probabilities), 0, error));
    EXPECT_EQ(error,
              "Mismatch between modbase_probs size and sequence length * num channels in "
              "modbase_alphabet!");
}

TEST(ModbaseString, MalformedContextsAndLettersThrow) {
    const std::string sequence = "ACGT";
    const auto probabilities = probabilities_for(sequence, "ACmGT", {});
    std::string text;
    std::string error;
    // Covers a context with three fields, a motif without an X, an empty motif, and five fields;
    // each of these throws instead of returning false.
    for (const std::string context : {"_:XG:_", "_:CG:_:_", "_::_:_", "_:XG:_:_:_"}) {
        SCOPED_TRACE(context);
        EXPECT_EQ(error_text<std::runtime_error>([&] {
                      generate_modbase_string(text, sequence, "ACmGT", "5mC", context,
                                              view_of(probabilities), 0, error);
                  }),
                  "Invalid base modification context string.");
    }
    // A read letter that is not a base, and a modification letter before any base.
    const std::vector<std::uint8_t> five(5, 0);
    // Five bytes match one base times five channels, so the size check passes and the letter
    // checks are reached. "N" is not in the alphabet, and in "mACGT" the modification letter comes
    // before any base.
    EXPECT_THROW(generate_modbase_string(text, "N", "ACmGT", "5mC", "", view_of(five), 0, error),
                 std::out_of_range);
    EXPECT_THROW(generate_modbase_string(text, "A", "mACGT", "5mC", "", view_of(five), 0, error),
                 std::out_of_range);
}

TEST(ModbaseCode, TableNumbersAndRefusals) {
    // Names must match their exact spelling; "5fc" is listed while "5mc" is refused. An all-digit
    // name such as "123" is used as its own code.
    const std::vector<std::pair<std::string, std::string>> known = {
            {"6mA", "a"},   {"5mC", "m"},  {"5hmC", "h"}, {"5fc", "f"},  {"5caC", "c"},
            {"8oxoG", "o"}, {"5hmU", "g"}, {"5fU", "e"},  {"5caU", "b"}, {"123", "123"},
    };
    for (const auto& [name, expected] : known) {
        std::string code;
        std::string error;
        EXPECT_TRUE(modbase_code(code, name, error)) << name;
        EXPECT_EQ(code, expected);
    }
    // The empty name and the mixed "12a" are refused like an unknown spelling.
    for (const std::string name : {"5mc", "", "12a"}) {
        std::string code;
        std::string error;
        EXPECT_FALSE(modbase_code(code, name, error)) << name;
        EXPECT_EQ(error, "Unknown modified base abbreviation: " + name);
    }
}

TEST(ModbaseTags, ReadTheHolder) {
    auto read = make_called_read("r1", "ACGCA");
    // A read without base-modification data gives an empty string, not an error.
    EXPECT_EQ(make_modbase_tags(*read, 128), "");

    add_base_mods(*read, "ACmGT", "5mC", "", probabilities_for("ACGCA", "ACmGT", {{1, 2, 200}}));
    EXPECT_EQ(make_modbase_tags(*read, 128), "MM:Z:C+m.,0;\tML:B:C,200");

    // A failure of the generation names the function and the reason.
    keys::set_base_mod_long_names(read->get_metadata(), "6mc");
    EXPECT_EQ(error_text<std::runtime_error>([&] { make_modbase_tags(*read, 128); }),
              "generate_modbase_string failed: Unknown modified base abbreviation: 6mc");
}

TEST(ModbaseTags, ArraysOfTheWrongKindAndMissingSequenceThrow) {
    auto wrong_type = make_called_read("r1", "AC");
    // Float probabilities are not the byte array expected, so the call throws.
    wrong_type->get_datasets().emplace(
            dataset::base_mod_probs,
            quarn::data_wrappers::DataView(std::vector<float>(10, 0.0F), true));
    EXPECT_THROW(make_modbase_tags(*wrong_type, 0), std::runtime_error);

    interfaces::ReadHolder no_sequence;
    keys::set_read_id(no_sequence.get_metadata(), "r2");
    // Without a sequence the call fails, and the error names the read id set above.
    add_base_mods(no_sequence, "ACGT", "", "", {});
    EXPECT_EQ(error_text<std::runtime_error>([&] { make_modbase_tags(no_sequence, 0); }),
              "Read r2 does not contain a sequence! Cannot generate SAM line.");
}

struct MoveCase {
    std::vector<std::uint8_t> moves;
    std::uint8_t stride;
    std::string expected;
};

TEST(MoveTable, SplitsLargeMovesIntoSignedBytes) {
    // A move of 127 or more is written as a run of 127s followed by the remainder, so 254 gives
    // 127,127,0. A stride of 200 is written as the signed byte -56 (200 - 256).
    const MoveCase cases[] = {
            {{1, 0, 0, 1}, 5, "mv:B:c,5,1,0,0,1"},
            {{0}, 6, "mv:B:c,6,0"},
            {{126}, 5, "mv:B:c,5,126"},
            {{127}, 5, "mv:B:c,5,127,0"},
            {{254}, 5, "mv:B:c,5,127,127,0"},
            {{255, 1}, 5, "mv:B:c,5,127,127,1,1"},
            {{1}, 200, "mv:B:c,-56,1"},
    };
    for (const auto& test : cases) {
        std::string text;
        std::string error;
        EXPECT_TRUE(generate_move_table_string(text, view_of(test.moves), test.stride, error));
        EXPECT_EQ(text, test.expected);
    }
    std::string text;
    std::string error;
    EXPECT_FALSE(generate_move_table_string(text, view_of({}), 5, error));
    EXPECT_EQ(error, "Zero length move table provided to generate_move_table_string");
}

TEST(MoveTable, TagOfTheHolder) {
    auto read = make_called_read("r1", "AC");
    EXPECT_EQ(make_move_table_tag(*read), "");

    add_moves(*read, {1, 0, 1});
    EXPECT_EQ(make_move_table_tag(*read), "mv:B:c,5,1,0,1");

    // A stride the tag's signed byte cannot hold gives no tag rather than
    // another stride.
    keys::set_model_stride(read->get_metadata(), 128);
    EXPECT_EQ(make_move_table_tag(*read), "");
    keys::set_model_stride(read->get_metadata(), 127);
    EXPECT_EQ(make_move_table_tag(*read), "mv:B:c,127,1,0,1");

    // A stride stored as int instead of the expected type is reported as a key that was not found.
    read->get_metadata().set(keys::model_stride(), 5);
    EXPECT_EQ(error_text<std::out_of_range>([&] { make_move_table_tag(*read); }),
              "Key 'model_stride' not found.");

    auto empty = make_called_read("r2", "");
    add_moves(*empty, {});
    // An empty move table on a read gives no tag instead of an error.
    EXPECT_EQ(make_move_table_tag(*empty), "");
}

}  // namespace
}  // namespace plovan

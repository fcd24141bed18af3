// SAM and BED lines of a called read: unmapped and aligned records, the BED
// lines of each alignment, the metadata tags, and the reads that must fail
// rather than give a line a SAM reader would misread.

#include "client_api/src/sam_lines.h"

#include "basecall_client/metadata_keys.h"
#include "support/error_text.h"
#include "support/read_builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace plovan {
namespace {

namespace keys = basecall_service::metadata_keys;
using plovan_test::add_alignments;
using plovan_test::add_base_mods;
using plovan_test::add_moves;
using plovan_test::error_text;
using plovan_test::make_called_read;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a mapped 11-field SAM record at position 101 with MAPQ 60, CIGAR 4M and a four-base
// sequence; only the name, flag and reference name vary.
std::string record(const std::string& name, const std::string& rname, int flag) {
    return name + "\t" + std::to_string(flag) + "\t" + rname + "\t101\t60\t4M\t*\t0\t0\tACGT\t!!!!";
}

TEST(SamLines, UnmappedReadGivesOneRecordWithItsTags) {
    auto read = make_called_read("r1", "ACGT", "!!!!");
    // With threshold 0 and moves off, a read without alignments gives one unmapped record (flag 4,
    // with reference, position and CIGAR as * or 0), no BED lines, and only the dx tag because no
    // metadata tags are set.
    const auto records = build_sam_and_bed_lines(*read, 0, false);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].sam_line, "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\tdx:i:0");
    EXPECT_THAT(records[0].bed_lines, IsEmpty());

    // A duplex read takes its two strand names joined by ';' as its name, writes an empty sequence
    // and quality as '*', and gets dx:i:1.
    auto duplex = make_called_read("r2", "", "");
    keys::set_duplex_strand_1(duplex->get_metadata(), "a");
    keys::set_duplex_strand_2(duplex->get_metadata(), "b");
    EXPECT_EQ(build_sam_and_bed_lines(*duplex, 0, false)[0].sam_line,
              "a;b\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tdx:i:1");
}

TEST(SamLines, TagsFollowTheFirstRecordInOrder) {
    auto read = make_called_read("r1", "ACGT", "!!!!");
    // Alphabet ACmGT has five channels, so 20 bytes cover the four bases; the one C, at position
    // 1, has m probability 200, which is above the threshold 128 and gives MM C+m.,0 and ML 200.
    add_base_mods(*read, "ACmGT", "5mC", "", std::vector<std::uint8_t>(20, 200));
    add_moves(*read, {1, 0, 1});
    // The tag order is fixed: MM and ML first, then mv when the movement flag is set, then the
    // metadata tags ending in dx.
    EXPECT_EQ(build_sam_and_bed_lines(*read, 128, true)[0].sam_line,
              "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\tMM:Z:C+m.,0;\tML:B:C,200\t"
              "mv:B:c,5,1,0,1\tdx:i:0");
    // Without the movement flag the moves stay out.
    EXPECT_EQ(build_sam_and_bed_lines(*read, 128, false)[0].sam_line,
              "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\tMM:Z:C+m.,0;\tML:B:C,200\tdx:i:0");
}

TEST(SamLines, AlignmentsGiveOneRecordEachWithTheirBedLines) {
    auto read = make_called_read("r1", "ACGT", "!!!!");
    // Flags 0, 256 and 2048 mark a primary, a secondary and a supplementary alignment.
    const std::string sam = record("r1", "chr1", 0) + "\n" + record("r1", "chr1", 256) + "\n" +
            record("r1", "chr2", 2048);
    // The decoding puts no line feed before the BED lines of a row without hits.
    add_alignments(*read, {2, 0, 1}, sam, "chr1\t0\t5\ta\nchr1\t5\t9\tb\nchr2\t0\t3\tc");
    const auto records = build_sam_and_bed_lines(*read, 0, false);
    ASSERT_EQ(records.size(), 3U);
    // Only the first record gets the tags; the later ones are written exactly as the alignment
    // text gave them.
    EXPECT_EQ(records[0].sam_line, record("r1", "chr1", 0) + "\tdx:i:0");
    EXPECT_EQ(records[1].sam_line, record("r1", "chr1", 256));
    EXPECT_EQ(records[2].sam_line, record("r1", "chr2", 2048));
    EXPECT_THAT(records[0].bed_lines, ElementsAre("chr1\t0\t5\ta", "chr1\t5\t9\tb"));
    EXPECT_THAT(records[1].bed_lines, IsEmpty());
    EXPECT_THAT(records[2].bed_lines, ElementsAre("chr2\t0\t3\tc"));
}

TEST(SamLines, BedLinesAreNeitherShiftedNorInvented) {
    // A first row without hits and a second row with two: the joined text
    // starts with a line feed, which belongs to no row.
    auto read = make_called_read("r1", "ACGT");
    add_alignments(*read, {0, 2}, record("r1", "chr1", 0) + "\n" + record("r1", "chr1", 256),
                   "\nx\ny");
    // split_alignment_lines pairs each SAM line with its BED lines without adding tags and without
    // falling back to an unmapped record.
    auto records = split_alignment_lines(*read);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_THAT(records[0].bed_lines, IsEmpty());
    EXPECT_THAT(records[1].bed_lines, ElementsAre("x", "y"));
    // Splitting reads the BED text without changing the metadata value it came from.
    EXPECT_EQ(keys::get_required<std::string>(read->get_metadata(), keys::alignment_bed_lines()),
              "\nx\ny");

    // A hit count far beyond the text takes what is there.
    auto huge = make_called_read("r2", "ACGT");
    // A count of INT32_MAX takes the one BED line there is without reading past the end, the
    // negative count -3 takes none, and the second SAM line still reaches the second record.
    add_alignments(*huge, {std::numeric_limits<std::int32_t>::max(), -3}, "s1\ns2", "x");
    records = split_alignment_lines(*huge);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_THAT(records[0].bed_lines, ElementsAre("x"));
    EXPECT_EQ(records[1].sam_line, "s2");

    // More rows than SAM lines: the rest get empty lines.
    auto short_text = make_called_read("r3", "ACGT");
    // Two rows against one SAM line: the second record is still made, with an empty sam_line.
    add_alignments(*short_text, {0, 0}, "s1", "");
    records = split_alignment_lines(*short_text);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[1].sam_line, "");
}

TEST(SamLines, UnusableAlignmentsFallBackToTheUnmappedRecord) {
    const std::string unmapped = "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t5555\tdx:i:0";
    auto star = make_called_read("r1", "ACGT");
    // The first aligned record is unmapped (flag 4, reference *), so the whole alignment result is
    // dropped, including the later mapped record and the BED text, and the read's own unmapped
    // record is written instead.
    add_alignments(*star, {1, 0}, "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\n" + record("r1", "c", 0),
                   "bed");
    auto records = build_sam_and_bed_lines(*star, 0, false);
    ASSERT_EQ(records.size(), 1U);
    // The quality 5555 comes from the read's qstring dataset, not from the !!!! field of the
    // server's record.
    EXPECT_EQ(records[0].sam_line, unmapped);
    EXPECT_THAT(records[0].bed_lines, IsEmpty());

    auto empty_table = make_called_read("r1", "ACGT");
    // An alignment table with no rows leads to the same fallback.
    add_alignments(*empty_table, {}, "", "");
    records = build_sam_and_bed_lines(*empty_table, 0, false);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].sam_line, unmapped);
}

TEST(SamLines, ReadsThatCannotBeWrittenThrow) {
    auto malformed = make_called_read("r1", "ACGT");
    // Ten fields, one short of the eleven a SAM record needs, so the line is refused rather than
    // extended with tags.
    const std::string nine_tabs = "r1\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT";
    add_alignments(*malformed, {0}, nine_tabs, "");
    EXPECT_EQ(
            error_text<std::runtime_error>([&] { build_sam_and_bed_lines(*malformed, 0, false); }),
            "Malformed alignment SAM line: \n" + nine_tabs);

    // A four-base sequence against a three-character quality string.
    auto mismatch = make_called_read("r1", "ACGT", "!!!");
    EXPECT_EQ(error_text<std::runtime_error>([&] { build_sam_and_bed_lines(*mismatch, 0, false); }),
              "make_unmapped_sam_line failed: sequence and qscore do not match size!");

    auto no_qstring = make_called_read("r1", "ACGT");
    no_qstring->get_datasets().erase(dataset::qstring);
    EXPECT_EQ(
            error_text<std::runtime_error>([&] { build_sam_and_bed_lines(*no_qstring, 0, false); }),
            "Read r1 does not contain a qstring! Cannot generate SAM line.");

    auto no_sequence = make_called_read("r1", "ACGT");
    no_sequence->get_datasets().erase(dataset::sequence);
    EXPECT_EQ(error_text<std::runtime_error>(
                      [&] { build_sam_and_bed_lines(*no_sequence, 0, false); }),
              "Read r1 does not contain a sequence! Cannot generate SAM line.");

    auto no_name = make_called_read("r1", "ACGT");
    // A strand_id stored as an int is reported as a missing key, just as an absent one would be.
    no_name->get_metadata().set(keys::strand_id(), 7);
    EXPECT_EQ(error_text<std::out_of_range>([&] { build_sam_and_bed_lines(*no_name, 0, false); }),
              "Key 'strand_id' not found.");

    auto half_duplex = make_called_read("r1", "ACGT");
    // With only the first duplex strand set, building the read name needs the second one and
    // fails.
    keys::set_duplex_strand_1(half_duplex->get_metadata(), "a");
    EXPECT_EQ(
            error_text<std::out_of_range>([&] { build_sam_and_bed_lines(*half_duplex, 0, false); }),
            "Key 'duplex_strand_2' not found.");
}

TEST(UnmappedSamLine, ReadNamesFollowTheSamRule) {
    const std::string refused =
            "make_unmapped_sam_line failed: read_name is not a valid SAM query name (1-254 "
            "printable characters, no '@' first)!";
    struct NameCase {
        std::string name;
        bool accepted;
    };
    // The accepted names probe ';', '@' after the first character and the 254-character limit; the
    // refused ones probe a leading '@', 255 characters, whitespace, DEL and a two-byte UTF-8
    // character.
    const NameCase cases[] = {
            {"0f4c1bd2-4a5e-4d8b-9e3b-6a1c2d3e4f50", true},
            {"a;b", true},
            {"r@1", true},
            {std::string(254, 'n'), true},
            {"@r1", false},
            {std::string(255, 'n'), false},
            {"r 1", false},
            {"r\t1", false},
            {"r\n1", false},
            {"r\x7f", false},
            {"r\xc3\xa9", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto read = make_called_read(test.name, "AC");
        if (test.accepted) {
            // An accepted name must open the line unchanged, followed by the tab that ends the
            // QNAME field.
            EXPECT_EQ(build_sam_and_bed_lines(*read, 0, false)[0].sam_line.substr(
                              0, test.name.size() + 1),
                      test.name + "\t");
        } else {
            EXPECT_EQ(error_text<std::runtime_error>(
                              [&] { build_sam_and_bed_lines(*read, 0, false); }),
                      refused);
        }
    }
    std::string line;
    std::string error;
    // An empty name is caught by a check of its own, which make_unmapped_sam_line reports through
    // its return value and error text rather than by throwing.
    EXPECT_FALSE(make_unmapped_sam_line(line, "", "A", "!", error));
    EXPECT_EQ(error, "Empty read_name string provided!");
}

// One metadata tag case: a name used in the test names, a setter that fills the metadata, and the
// tag text make_metadata_tags must return.
struct TagCase {
    const char* name;
    std::function<void(quarn::data_wrappers::Metadata&)> set;
    std::string expected;
};

// gtest calls this by argument lookup when it prints a parameter, so a failing case shows its name
// instead of the bytes of its std::function.
void PrintTo(const TagCase& value, std::ostream* out) {
    *out << value.name;
}

const float nan = std::numeric_limits<float>::quiet_NaN();
const float infinity = std::numeric_limits<float>::infinity();

// Worked values: 4000 samples at 4000 Hz give du 1 second and at 5000 Hz give 0.8; a mean qscore
// of 11.5 rounds to 12; f5 keeps only the part after the last '/'.
const TagCase tag_cases[] = {
        {"none", [](auto&) {}, "dx:i:0"},
        {"duration_and_sampling_rate",
         [](auto& metadata) {
             keys::set_duration(metadata, 4000);
             keys::set_sampling_rate(metadata, 4000.0F);
         },
         "ns:i:4000\tdu:f:1\tdx:i:0"},
        {"every_tag",
         [](auto& metadata) {
             keys::set_mean_qscore(metadata, 11.5F);
             keys::set_mux(metadata, 2);
             keys::set_channel(metadata, 100);
             keys::set_read_number(metadata, 7);
             keys::set_time_stamp(metadata, "2024-01-01T00:00:00Z");
             keys::set_filename(metadata, "/data/run 1/file.fast5");
             keys::set_duration(metadata, 4000);
             keys::set_trimmed_samples(metadata, 200);
             keys::set_scaling_median(metadata, 80.5F);
             keys::set_scaling_med_abs_dev(metadata, 9.25F);
             keys::set_scaling_version(metadata, "v2");
             keys::set_sampling_rate(metadata, 5000.0F);
             // Setting only the first duplex strand is enough for dx:i:1 among the tags.
             keys::set_duplex_strand_1(metadata, "a");
         },
         "qs:i:12\tmx:i:2\tch:i:100\trn:i:7\tst:Z:2024-01-01T00:00:00Z\tf5:Z:file.fast5\t"
         "ns:i:4000\tts:i:200\tsm:f:80.5\tsd:f:9.25\tsv:Z:v2\tdu:f:0.8\tdx:i:1"},
        {"scaling_version_defaults",
         [](auto& metadata) {
             keys::set_scaling_median(metadata, 80.0F);
             keys::set_scaling_med_abs_dev(metadata, 9.0F);
             // A scaling_version of the wrong type is not an error here: sv falls back to med_mad.
             metadata.set(keys::scaling_version(), 3);
         },
         "sm:f:80\tsd:f:9\tsv:Z:med_mad\tdx:i:0"},
        {"median_without_deviation",
         [](auto& metadata) { keys::set_scaling_median(metadata, 80.0F); }, "dx:i:0"},
        {"empty_filename_and_duplex_name",
         [](auto& metadata) {
             // An empty filename and an empty duplex strand both count as absent, so there is no
             // f5 tag and dx stays 0.
             keys::set_filename(metadata, "");
             keys::set_duplex_strand_1(metadata, "");
         },
         "dx:i:0"},
        {"integers_outside_the_sam_range",
         [](auto& metadata) {
             // 4294967295 is beyond the int32 range for qs, and 4294967296 (2^32) is beyond what
             // ns and ts take, so all three tags are left out.
             keys::set_mean_qscore(metadata, 4294967295.0F);
             keys::set_duration(metadata, 4294967296);
             keys::set_trimmed_samples(metadata, 4294967296);
         },
         "dx:i:0"},
        {"integers_at_the_ends_of_the_sam_range",
         [](auto& metadata) {
             // The accepted ends of the ranges: -2^31 for qs, 2^32 - 1 for ns, and 0 for ts.
             keys::set_mean_qscore(metadata, -2147483648.0F);
             keys::set_duration(metadata, 4294967295);
             keys::set_trimmed_samples(metadata, 0);
         },
         "qs:i:-2147483648\tns:i:4294967295\tts:i:0\tdx:i:0"},
        {"large_qscore_is_written_as_an_integer",
         [](auto& metadata) { keys::set_mean_qscore(metadata, 1e9F); }, "qs:i:1000000000\tdx:i:0"},
        {"negative_half_rounds_away_from_zero",
         [](auto& metadata) { keys::set_mean_qscore(metadata, -2.5F); }, "qs:i:-3\tdx:i:0"},
        {"values_that_are_not_finite",
         [](auto& metadata) {
             // Each NaN or infinite value drops its own tag, and du goes too because the rate is
             // NaN, yet sv is still written as med_mad while sm and sd are not.
             keys::set_mean_qscore(metadata, nan);
             keys::set_scaling_median(metadata, infinity);
             keys::set_scaling_med_abs_dev(metadata, nan);
             keys::set_duration(metadata, 4000);
             keys::set_sampling_rate(metadata, nan);
         },
         "ns:i:4000\tsv:Z:med_mad\tdx:i:0"},
        {"sampling_rate_zero",
         [](auto& metadata) {
             keys::set_duration(metadata, 4000);
             // A zero rate would divide by zero, so du is left out.
             keys::set_sampling_rate(metadata, 0.0F);
         },
         "ns:i:4000\tdx:i:0"},
        {"sampling_rate_negative",
         [](auto& metadata) {
             keys::set_duration(metadata, 4000);
             // A negative rate is not filtered out: 4000 samples at -4000 Hz give du -1.
             keys::set_sampling_rate(metadata, -4000.0F);
         },
         "ns:i:4000\tdu:f:-1\tdx:i:0"},
        {"control_characters_in_text",
         [](auto& metadata) {
             // Text with a tab, a line feed or a carriage return would break the tab-separated
             // line, so st, f5 and sv are dropped while the numeric sm and sd stay.
             keys::set_time_stamp(metadata, "2024\t01");
             keys::set_filename(metadata, "/data/a\nb.fast5");
             keys::set_scaling_median(metadata, 1.0F);
             keys::set_scaling_med_abs_dev(metadata, 2.0F);
             keys::set_scaling_version(metadata, "v\r2");
         },
         "sm:f:1\tsd:f:2\tdx:i:0"},
};

// Runs once for each tag case, on a bare ReadHolder, since the tags need no sequence or quality.
class MetadataTags : public ::testing::TestWithParam<TagCase> {};

TEST_P(MetadataTags, WritesWhatTheMetadataHolds) {
    interfaces::ReadHolder read;
    GetParam().set(read.get_metadata());
    EXPECT_EQ(make_metadata_tags(read), GetParam().expected);
}

// The case name becomes the suffix of the test name, so names must hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MetadataTags, ::testing::ValuesIn(tag_cases), [](const auto& info) {
    return std::string(info.param.name);
});

TEST(MetadataTagsOfWrongTypes, ThrowTheKeysError) {
    // Each key is set with a type other than the one its setter stores, for example a double where
    // mean_qscore holds a float, and make_metadata_tags must then throw the key accessor's
    // out_of_range.
    const std::vector<std::pair<std::string, std::function<void(quarn::data_wrappers::Metadata&)>>>
            cases = {
                    {"mean_qscore", [](auto& m) { m.set(keys::mean_qscore(), 11.5); }},
                    {"mux", [](auto& m) { m.set(keys::mux(), 2); }},
                    {"channel", [](auto& m) { m.set(keys::channel(), 2U); }},
                    {"read_number", [](auto& m) { m.set(keys::read_number(), 2); }},
                    {"time_stamp", [](auto& m) { m.set(keys::time_stamp(), 2); }},
                    {"filename", [](auto& m) { m.set(keys::filename(), 2); }},
                    {"duration", [](auto& m) { m.set(keys::duration(), 2); }},
                    {"trimmed_samples", [](auto& m) { m.set(keys::trimmed_samples(), 2); }},
                    {"scaling_median", [](auto& m) { m.set(keys::scaling_median(), 2.0); }},
                    {"sampling_rate", [](auto& m) { m.set(keys::sampling_rate(), 2.0); }},
                    {"duplex_strand_1", [](auto& m) { m.set(keys::duplex_strand_1(), 2); }},
            };
    for (const auto& [key, set] : cases) {
        interfaces::ReadHolder read;
        set(read.get_metadata());
        EXPECT_EQ(error_text<std::out_of_range>([&] { make_metadata_tags(read); }),
                  "Key '" + key + "' not found.");
    }
}

// Digit grouping and a decimal comma, as some process locales have.
struct GroupingPunctuation : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(MetadataTagsInAnotherLocale, NumbersStayTheSame) {
    interfaces::ReadHolder read;
    auto& metadata = read.get_metadata();
    keys::set_mean_qscore(metadata, 1234.0F);
    keys::set_duration(metadata, 4000);
    keys::set_sampling_rate(metadata, 5000.0F);
    keys::set_scaling_median(metadata, 80.5F);
    keys::set_scaling_med_abs_dev(metadata, 9.25F);
    // The custom facet is in the global locale only for the call and is put back before the check,
    // so a failing expectation cannot leave it set for later tests.
    const std::locale previous =
            std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation));
    const std::string tags = make_metadata_tags(read);
    std::locale::global(previous);
    // Under this locale 1234 could come out as 1.234 and 80.5 as 80,5; the expected text has
    // neither.
    EXPECT_EQ(tags, "qs:i:1234\tns:i:4000\tsm:f:80.5\tsd:f:9.25\tsv:Z:med_mad\tdu:f:0.8\tdx:i:0");
}

TEST(ModbaseThreshold, PercentBecomesAClampedByte) {
    // The expected bytes match floor(percent × 2.56) clamped to 0..255, with NaN giving 0: 12.5
    // gives 32, 0.4 gives 1.024 and so 1, 0.39 gives 0.998 and so 0, and 99.9 gives 255.7 and so
    // 255.
    const std::pair<float, int> cases[] = {
            {0.0F, 0},     {50.0F, 128}, {12.5F, 32}, {99.9F, 255},    {100.0F, 255},
            {150.0F, 255}, {-5.0F, 0},   {nan, 0},    {infinity, 255}, {-infinity, 0},
            {1e30F, 255},  {0.39F, 0},   {0.4F, 1},
    };
    for (const auto& [percent, expected] : cases) {
        EXPECT_EQ(modbase_threshold_from_percent(percent), expected) << percent;
    }
}

// The exported read's call: the threshold in percent reaches the builder as a
// byte, and the mv tag follows the movement dataset.
TEST(ReadSamLines, ThresholdInPercentSelectsTheCallsAtOrAboveIt) {
    // One C for each probability of the m channel of the alphabet A C m G T.
    std::vector<std::uint8_t> probabilities;
    // Five positions of five channels each, with only the m channel (index 2) set, to 0, 127, 128,
    // 254 and 255.
    for (const std::uint8_t m : {0, 127, 128, 254, 255}) {
        probabilities.insert(probabilities.end(), {0, 0, m, 0, 0});
    }
    auto holder = make_called_read("r1", "CCCCC", "!!!!!");
    add_base_mods(*holder, "ACmGT", "5mC", "", probabilities);
    Read read;
    read.set_readholder(*holder);

    // At 50 % the threshold is 128, so the last three Cs are called and MM skips the first two
    // (delta 2); at 99.9 % only 255 passes and the delta is 4.
    const std::pair<float, std::string> cases[] = {
            {0.0F, "MM:Z:C+m.,0,0,0,0,0;\tML:B:C,0,127,128,254,255"},
            {50.0F, "MM:Z:C+m.,2,0,0;\tML:B:C,128,254,255"},
            {99.9F, "MM:Z:C+m.,4;\tML:B:C,255"},
            // 256 as a byte would be 0 and report every call.
            {100.0F, "MM:Z:C+m.,4;\tML:B:C,255"},
    };
    for (const auto& [percent, tags] : cases) {
        // extract_sam_and_bed_lines takes a percent and converts it itself, while
        // build_sam_and_bed_lines takes the byte.
        const auto records = read.extract_sam_and_bed_lines(percent);
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].sam_line,
                  "r1\t4\t*\t0\t0\t*\t*\t0\t0\tCCCCC\t!!!!!\t" + tags + "\tdx:i:0")
                << percent;
    }
}

TEST(ReadSamLines, MoveTagOnlyWithAMovementDataset) {
    Read read;
    read.set_readholder(*make_called_read("r1", "ACGT", "!!!!"));
    const std::string unmapped = "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\t";
    EXPECT_EQ(read.extract_sam_and_bed_lines(0.0F)[0].sam_line, unmapped + "dx:i:0");
    // Adding moves to the held read after set_readholder changes the next extraction, so the move
    // flag is decided from the datasets at each call.
    add_moves(read.get_readholder(), {1, 0, 1});
    EXPECT_EQ(read.extract_sam_and_bed_lines(0.0F)[0].sam_line,
              unmapped + "mv:B:c,5,1,0,1\tdx:i:0");
}

}  // namespace
}  // namespace plovan

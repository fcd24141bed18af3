// The SAM lines of called reads, read back by independent readers: samtools
// must take every line without a word on standard error and print back what
// was meant, and htslib's base-modification parser (through pysam) must find
// the modifications the read holds. Reads come from the test server through
// the engine, and hostile reads are built by hand.

#include "client_api/src/sam_lines.h"

#include "basecall_client/basecall_client.h"
#include "basecall_client/metadata_keys.h"
#include "support/error_text.h"
#include "support/read_builders.h"
#include "test_server/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace plovan {
namespace {

namespace keys = basecall_service::metadata_keys;
using plovan_test::error_text;
using plovan_test::ReadPtr;
using plovan_test::value_of;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// 50 % maps to the byte 128, used both to build the lines and to predict which calls the reader
// reports.
const std::uint8_t threshold = modbase_threshold_from_percent(50.0F);

// Splits with getline, so a trailing separator adds no empty last piece and empty text gives none:
// output that ends in a line feed gives exactly the records.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, separator)) {
        pieces.push_back(piece);
    }
    return pieces;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ProgramOutput {
    // -1 stands for a program that did not exit normally, for example one ended by a signal.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a shell command with both output streams caught in files.
ProgramOutput run_program(const std::string& command, const std::string& scratch) {
    const std::string out_path = scratch + ".out";
    const std::string err_path = scratch + ".err";
    // The paths are wrapped in single quotes for the shell, which keeps any spaces, so they must
    // not contain a single quote themselves.
    const int status = std::system((command + " >'" + out_path + "' 2>'" + err_path + "'").c_str());
    ProgramOutput output;
    // WEXITSTATUS has meaning only after a normal exit, hence the WIFEXITED check first.
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    output.out = read_file(out_path);
    output.err = read_file(err_path);
    // Both capture files are removed, so a later run with the same scratch path starts clean.
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return output;
}

// What the two readers made of one SAM file.
struct ReadBack {
    ProgramOutput samtools;
    ProgramOutput modified_bases;
};

ReadBack read_back(const std::vector<std::string>& records, const std::string& name) {
    // The process id in the file name keeps test binaries that run at the same time from sharing
    // one file.
    const std::string path =
            ::testing::TempDir() + "plovan_" + name + "_" + std::to_string(::getpid()) + ".sam";
    {
        // The stream closes at the end of this block, which flushes the file before the readers
        // open it.
        std::ofstream out(path, std::ios::binary);
        // A record may only name a reference declared here, so gggg and test_contig are declared
        // with length 1000000.
        out << "@HD\tVN:1.6\tSO:unknown\n"
            << "@SQ\tSN:gggg\tLN:1000000\n"
            << "@SQ\tSN:test_contig\tLN:1000000\n";
        for (const auto& record : records) {
            out << record << '\n';
        }
    }
    ReadBack result;
    // samtools view without -h prints only the records, so its output can be compared line by line
    // with what was written.
    result.samtools = run_program(std::string(PLOVAN_SAMTOOLS) + " view '" + path + "'", path);
    // The modification reader gets the same file; each program's capture files take their names
    // from the SAM path.
    result.modified_bases = run_program(std::string(PLOVAN_TEST_PYTHON) + " '" +
                                                PLOVAN_MODIFIED_BASES_READER + "' '" + path + "'",
                                        path);
    std::remove(path.c_str());
    return result;
}

// The records samtools printed must be the very lines written: it rewrites
// every field and tag from what it parsed, so any difference is a misreading.
void expect_read_back_unchanged(const std::vector<std::string>& records, const ReadBack& back) {
    EXPECT_EQ(back.samtools.exit_code, 0);
    EXPECT_EQ(back.samtools.err, "");
    // Since the header is not printed, the n-th output line must equal the n-th record.
    EXPECT_THAT(split(back.samtools.out, '\n'), ElementsAreArray(records));
    EXPECT_EQ(back.modified_bases.exit_code, 0);
    EXPECT_EQ(back.modified_bases.err, "");
}

// The optional fields of a record by tag: "qs" -> "i:12".
std::map<std::string, std::string> tags_of(const std::string& record) {
    std::map<std::string, std::string> tags;
    const auto fields = split(record, '\t');
    // Index 11 is the first optional field after the eleven mandatory ones; a repeated tag keeps
    // only its last value.
    for (std::size_t index = 11; index < fields.size(); ++index) {
        tags[fields[index].substr(0, 2)] = fields[index].substr(3);
    }
    return tags;
}

// The modifications the read holds, in the reader script's form: for each
// modification letter, the positions of its base that the context motif
// selects, or (without a motif) where one of the base's channels reaches the
// threshold, with the letter's probability there.
std::vector<std::string> meant_modifications(const interfaces::ReadHolder& read,
                                             const std::string& name,
                                             std::uint8_t minimum) {
    std::vector<std::string> lines;
    // A read without modification probabilities gives no lines.
    if (read.get_datasets().count(dataset::base_mod_probs) == 0) {
        return lines;
    }
    // Maps long names to the single letters MM uses; a name outside this map makes at() throw.
    const std::map<std::string, std::string> codes = {{"5mC", "m"}, {"6mA", "a"}, {"5hmC", "h"}};
    const auto alphabet = value_of<std::string>(read, "base_mod_alphabet");
    const auto names = split(value_of<std::string>(read, "base_mod_long_names"), ' ');
    const std::string* context = nullptr;
    read.get_metadata().get("base_mod_context", context);
    // Without a context every base gets the motif "_", which holds no X, so every position is
    // judged by probability; a context such as "_:XG:_:_" gives one motif per base, in A, C, G, T
    // order.
    const auto motifs = context == nullptr || context->empty() ? std::vector<std::string>(4, "_")
                                                               : split(*context, ':');
    const std::string& sequence = read.get_datasets().at(dataset::sequence).get_string();
    // One byte per channel, row by row along the sequence: position p and channel c are at p ×
    // channels + c.
    const auto* probabilities = static_cast<const std::uint8_t*>(
            read.get_datasets().at(dataset::base_mod_probs).data());
    const std::size_t channels = alphabet.size();
    const std::string bases = "ACGT";

    std::size_t next_name = 0;
    for (std::size_t channel = 0; channel < channels; ++channel) {
        // Canonical letters carry no modification; only the letters after them do.
        if (bases.find(alphabet[channel]) != std::string::npos) {
            continue;
        }
        std::size_t first_channel = channel;
        // Walks back to the canonical base the modification belongs to: in AaCmGT, 'a' at index 1
        // belongs to A and 'm' at index 3 to C. The alphabet must open with a canonical base for
        // this walk to stop.
        while (bases.find(alphabet[first_channel - 1]) == std::string::npos) {
            --first_channel;
        }
        const char base = alphabet[first_channel - 1];
        // Picks the base's motif by its place in ACGT and puts the base where X stands: XG for C
        // becomes CG, with x = 0.
        std::string motif = motifs[bases.find(base)];
        const std::size_t x = motif.find('X');
        if (x != std::string::npos) {
            motif[x] = base;
        }
        std::string calls;
        for (std::size_t position = 0; position < sequence.size(); ++position) {
            if (sequence[position] != base) {
                continue;
            }
            bool selected = false;
            if (x != std::string::npos) {
                // With a motif, a base is selected where the motif, started x places before it,
                // matches the sequence, whatever its probability.
                selected =
                        position >= x && sequence.compare(position - x, motif.size(), motif) == 0;
            } else {
                // Without a motif, a base is selected when any of its modification channels, from
                // first_channel up to the next canonical letter, reaches the threshold.
                for (std::size_t other = first_channel;
                     other < channels && bases.find(alphabet[other]) == std::string::npos;
                     ++other) {
                    selected = selected || probabilities[position * channels + other] >= minimum;
                }
            }
            if (selected) {
                // Each selected position is listed as position:probability for this modification's
                // channel, for example 0:255.
                calls += (calls.empty() ? "" : ",") + std::to_string(position) + ":" +
                        std::to_string(probabilities[position * channels + channel]);
            }
        }
        // Long names are used in the order the modification letters appear, so AaCmGT with "6mA
        // 5mC" gives a for 6mA and m for 5mC.
        const std::string& code = codes.at(names.at(next_name++));
        if (!calls.empty()) {
            // A letter with no selected position gives no line.
            lines.push_back(name + "\t" + base + "+" + code + "\t" + calls);
        }
    }
    return lines;
}

// Sorting both sides lets the comparison ignore the order in which the reader prints reads and
// modifications.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Caller-supplied keys of a read from an acquisition, which the SAM tags carry.
void add_acquisition_keys(interfaces::ReadHolder& read) {
    auto& metadata = read.get_metadata();
    keys::set_mux(metadata, 2);
    // Channel 100 + tag and read number tag let the ch and rn tags be checked for each read.
    keys::set_channel(metadata, 100 + static_cast<std::int32_t>(read.get_read_tag()));
    keys::set_read_number(metadata, static_cast<std::uint32_t>(read.get_read_tag()));
    keys::set_run_id(metadata, "run1");
    keys::set_sampling_rate(metadata, 4000.0F);
    keys::set_time_stamp(metadata, "2024-05-01T12:00:00Z");
    // The directory part holds a space, but the f5 tag is expected to hold only batch_7.fast5.
    keys::set_filename(metadata, "/data/run one/batch_7.fast5");
}

// Reads of `samples` samples called by a test server with these options.
std::list<ReadPtr> called_reads(const test_server::CallOptions& options,
                                std::uint64_t first_tag,
                                std::size_t count) {
    // A fresh server for each call, configured before the client connects, so the options apply to
    // every read passed below.
    test_server::TestServer server;
    server.read_side().set_call_options(options);
    basecall_service::BasecallClient client(256000, 20, 10, false, false, nullptr);
    ipc_tools::ConnectionInfo info;
    info.config_name = "dna_fast";
    info.client_name = "sam_read_back";
    info.connection_timeout = 15000;
    // The connection state is checked before any read is passed, so a failed connect shows up here
    // first.
    client.connect(server.address(), 1000, 2, info);
    EXPECT_EQ(client.get_connection_state().get_status(),
              basecall_service::ClientStatus::connected);
    for (std::uint64_t tag = first_tag; tag < first_tag + count; ++tag) {
        // Each read has 4000 samples, which the ns tag is expected to repeat.
        auto read = plovan_test::make_read(tag, 4000);
        add_acquisition_keys(*read);
        EXPECT_EQ(client.pass_read(*read, 1000), basecall_service::PassReadResult::success);
    }
    // The size check below catches reads that did not come back within the 20-second wait.
    auto reads = plovan_test::collect_reads(client, count, std::chrono::seconds(20));
    client.disconnect();
    EXPECT_EQ(reads.size(), count);
    return reads;
}

struct ServerCase {
    const char* name;
    test_server::CallOptions options;
};

std::vector<ServerCase> server_cases() {
    // Three configurations: an unmapped read with barcoding and 200 trimmed samples, an aligned
    // read with a CpG motif for 5mC, and a duplex read with two modifications and no context.
    ServerCase plain{"unmapped_with_moves_and_scaling", {}};
    plain.options.barcoding = true;
    plain.options.trimmed_samples = 200;
    ServerCase aligned{"aligned_with_cpg_context", {}};
    aligned.options.alignments = true;
    aligned.options.base_mods = true;
    aligned.options.base_mod_alphabet = "ACmGT";
    // Motifs for A, C, G and T in order; only C has one, so only a C followed by G is selected.
    aligned.options.base_mod_context = "_:XG:_:_";
    ServerCase duplex{"duplex_with_two_modifications", {}};
    duplex.options.duplex = true;
    duplex.options.rows_per_block = 300;
    duplex.options.base_mods = true;
    duplex.options.base_mod_alphabet = "AaCmGT";
    duplex.options.base_mod_long_names = "6mA 5mC";
    // An empty context makes meant_modifications select both modifications by probability.
    duplex.options.base_mod_context = "";
    return {plain, aligned, duplex};
}

TEST(SamReadBack, ServerCalledReadsAreReadAsMeant) {
    ASSERT_STRNE(PLOVAN_SAMTOOLS, "") << "samtools is missing: run scripts/install-deps";
    std::vector<std::string> records;
    std::vector<std::string> meant;
    // Tags start at 1 and rise by 2 for each case, since each case calls two reads, so every read
    // gets its own channel.
    std::uint64_t tag = 1;
    for (const auto& test : server_cases()) {
        SCOPED_TRACE(test.name);
        for (const auto& read : called_reads(test.options, tag, 2)) {
            const bool has_moves = read->get_datasets().count(dataset::movement) != 0;
            // The move flag follows whether the server returned a movement dataset.
            const auto lines = build_sam_and_bed_lines(*read, threshold, has_moves);
            const auto& metadata = read->get_metadata();
            const bool duplex = metadata.has("duplex_strand_1");
            // The expected name is the two duplex strands joined by ';', or else the strand_id.
            const std::string name = duplex ? value_of<std::string>(*read, "duplex_strand_1") +
                            ";" + value_of<std::string>(*read, "duplex_strand_2")
                                            : value_of<std::string>(*read, "strand_id");
            const auto fields = split(lines.front().sam_line, '\t');
            EXPECT_EQ(fields[0], name);
            if (test.options.alignments) {
                // The aligned case expects three records, with two, zero and one BED lines.
                ASSERT_EQ(lines.size(), 3U);
                EXPECT_EQ(fields[2], value_of<std::string>(*read, "alignment_genome"));
                EXPECT_EQ(lines[0].bed_lines.size(), 2U);
                EXPECT_THAT(lines[1].bed_lines, IsEmpty());
                EXPECT_EQ(lines[2].bed_lines.size(), 1U);
            } else {
                ASSERT_EQ(lines.size(), 1U);
                EXPECT_EQ(fields[1], "4");
            }

            auto tags = tags_of(lines.front().sam_line);
            // The qs value is the mean qscore rounded to the nearest integer.
            EXPECT_EQ(tags["qs"],
                      "i:" +
                              std::to_string(static_cast<int>(
                                      std::round(value_of<float>(*read, "mean_qscore")))));
            EXPECT_EQ(tags["ns"], "i:4000");
            // 4000 samples at the 4000 Hz that add_acquisition_keys sets make one second.
            EXPECT_FLOAT_EQ(std::stof(tags["du"].substr(2)), 1.0F);
            EXPECT_EQ(tags["ch"], "i:" + std::to_string(100 + read->get_read_tag()));
            EXPECT_EQ(tags["f5"], "Z:batch_7.fast5");
            EXPECT_EQ(tags["dx"], duplex ? "i:1" : "i:0");
            if (test.options.barcoding) {
                // With barcoding on, the test server's scaling values and trimmed sample count are
                // expected in the tags.
                EXPECT_EQ(tags["sm"], "f:80");
                EXPECT_EQ(tags["sd"], "f:9.5");
                EXPECT_EQ(tags["sv"], "Z:toy_scaling");
                EXPECT_EQ(tags["ts"], "i:200");
            }
            // The expected mv tag is B:c,5 followed by each movement byte in order.
            std::string moves = "B:c,5";
            const auto& movement = read->get_datasets().at(dataset::movement);
            for (std::size_t row = 0; row < movement.count(); ++row) {
                moves += "," +
                        std::to_string(static_cast<const std::uint8_t*>(movement.data())[row]);
            }
            EXPECT_EQ(tags["mv"], moves);
            EXPECT_EQ(tags.count("MM"), test.options.base_mods ? 1U : 0U);

            // The records of every read go into one file, so each reader runs once.
            for (const auto& line : lines) {
                records.push_back(line.sam_line);
            }
            const auto modifications = meant_modifications(*read, name, threshold);
            // Modifications are predicted for exactly the cases that asked for them.
            EXPECT_EQ(modifications.empty(), !test.options.base_mods);
            meant.insert(meant.end(), modifications.begin(), modifications.end());
        }
        tag += 2;
    }
    const ReadBack back = read_back(records, "server_reads");
    expect_read_back_unchanged(records, back);
    EXPECT_THAT(sorted(split(back.modified_bases.out, '\n')), ElementsAreArray(sorted(meant)));
}

// Digit grouping and a decimal comma, as some process locales have.
struct GroupingPunctuation : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(SamReadBack, HostileReadsGiveValidLinesOrErrors) {
    ASSERT_STRNE(PLOVAN_SAMTOOLS, "") << "samtools is missing: run scripts/install-deps";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::string> records;
    std::vector<std::string> meant;
    // Builds with the move flag on and keeps only the first record, whose tags are returned for
    // the checks.
    const auto add = [&records](const interfaces::ReadHolder& read, std::uint8_t minimum) {
        const std::string line = build_sam_and_bed_lines(read, minimum, true).front().sam_line;
        records.push_back(line);
        return tags_of(line);
    };

    auto not_finite = plovan_test::make_called_read("not_finite", "ACGT");
    // A NaN qscore, a zero rate and an infinite median drop qs, du and sm, while the finite
    // deviation keeps sd.
    keys::set_mean_qscore(not_finite->get_metadata(), nan);
    keys::set_duration(not_finite->get_metadata(), 4000);
    keys::set_sampling_rate(not_finite->get_metadata(), 0.0F);
    keys::set_scaling_median(not_finite->get_metadata(), std::numeric_limits<float>::infinity());
    keys::set_scaling_med_abs_dev(not_finite->get_metadata(), 2.0F);
    auto tags = add(*not_finite, threshold);
    EXPECT_EQ(tags.count("qs") + tags.count("du") + tags.count("sm"), 0U);
    EXPECT_EQ(tags["sd"], "f:2");

    auto out_of_range = plovan_test::make_called_read("out_of_range", "ACGT");
    // 1e10 is beyond the int32 range, and 2^40 is beyond what ns takes.
    keys::set_mean_qscore(out_of_range->get_metadata(), 1e10F);
    keys::set_duration(out_of_range->get_metadata(), 1ULL << 40);
    tags = add(*out_of_range, threshold);
    EXPECT_EQ(tags.count("qs") + tags.count("ns"), 0U);

    auto control = plovan_test::make_called_read("control_characters", "ACGT");
    keys::set_time_stamp(control->get_metadata(), "2024\t05");
    keys::set_filename(control->get_metadata(), "/data/a\nb.fast5");
    keys::set_scaling_median(control->get_metadata(), 1.0F);
    keys::set_scaling_med_abs_dev(control->get_metadata(), 2.0F);
    // A tab, a line feed and the control byte 0x01 each keep their text tag out of the line.
    keys::set_scaling_version(control->get_metadata(), "v\x01");
    tags = add(*control, threshold);
    EXPECT_EQ(tags.count("st") + tags.count("f5") + tags.count("sv"), 0U);

    auto grouped = plovan_test::make_called_read("grouping_locale", "ACGT");
    keys::set_mean_qscore(grouped->get_metadata(), 4000.0F);
    keys::set_duration(grouped->get_metadata(), 4000);
    keys::set_sampling_rate(grouped->get_metadata(), 3000.0F);
    // The locale is swapped only around the build and restored before the checks.
    const std::locale previous =
            std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation));
    tags = add(*grouped, threshold);
    std::locale::global(previous);
    EXPECT_EQ(tags["qs"], "i:4000");
    EXPECT_EQ(tags["ns"], "i:4000");
    // 4000 samples at 3000 Hz give 1.33333, written with six significant digits, a dot and no
    // grouping.
    EXPECT_EQ(tags["du"], "f:1.33333");

    // At 100 % only certain calls are reported, never all of them.
    auto certain = plovan_test::make_called_read("threshold_100", "CCCC");
    // Four Cs with m probabilities 255, 254, 0 and 255; at the threshold 255 only positions 0 and
    // 3 pass, which is the line the reader must print.
    plovan_test::add_base_mods(*certain, "ACmGT", "5mC", "",
                               {0, 0, 255, 0, 0, 0, 0, 254, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0});
    plovan_test::add_moves(*certain, {1, 127, 255, 0});
    tags = add(*certain, modbase_threshold_from_percent(100.0F));
    EXPECT_EQ(tags["mv"], "B:c,5,1,127,0,127,127,1,0");
    meant.push_back("threshold_100\tC+m\t0:255,3:255");

    // The strand names, not the read's own name, become the QNAME; joined, they stay well under
    // 254 characters.
    auto duplex = plovan_test::make_called_read("ignored", "ACGT");
    keys::set_duplex_strand_1(duplex->get_metadata(), "0f4c1bd2-4a5e-4d8b-9e3b-6a1c2d3e4f50");
    keys::set_duplex_strand_2(duplex->get_metadata(), "7a9e3c11-2b4d-4e6f-8a0b-1c2d3e4f5a6b");
    add(*duplex, threshold);

    const std::string refused =
            "make_unmapped_sam_line failed: read_name is not a valid SAM "
            "query name (1-254 printable characters, no '@' first)!";
    // Each refused name throws before a record is added, so nothing from these reads reaches the
    // file.
    for (const auto& name :
         std::vector<std::string>{"@read", "read\tname", std::string(255, 'r')}) {
        auto read = plovan_test::make_called_read(name, "ACGT");
        EXPECT_EQ(error_text<std::runtime_error>([&] { add(*read, threshold); }), refused);
    }
    auto unnamed_modification = plovan_test::make_called_read("unnamed", "C");
    // Alphabet ACmhGT has two modification letters, m and h, but only one long name; the six bytes
    // are one position of six channels.
    plovan_test::add_base_mods(*unnamed_modification, "ACmhGT", "5mC", "",
                               std::vector<std::uint8_t>(6, 200));
    EXPECT_EQ(error_text<std::runtime_error>([&] { add(*unnamed_modification, threshold); }),
              "generate_modbase_string failed: Fewer base modification long names than "
              "modification letters in alphabet ACmhGT");

    // The reader must report only the threshold_100 line, since no other read written here has
    // modification probabilities.
    const ReadBack back = read_back(records, "hostile_reads");
    expect_read_back_unchanged(records, back);
    EXPECT_THAT(sorted(split(back.modified_bases.out, '\n')), ElementsAreArray(sorted(meant)));
}

// A text from the server put into a line: the builder refuses it with
// `refusal`, or samtools prints back `meant` for it.
struct ServerTextCase {
    std::string name;
    std::string sequence;
    std::string qstring;
    std::string alignment_text;  // the server's SAM records; empty for an unmapped read
    std::string refusal;
    std::vector<std::string> meant;
};

std::string unmapped_line(const std::string& name,
                          const std::string& sequence,
                          const std::string& qstring) {
    // The unmapped record of a read with no metadata tags, so only dx:i:0 follows the quality.
    return name + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + sequence + "\t" + qstring + "\tdx:i:0";
}

// An unmapped read whose line samtools prints with meant_sequence.
ServerTextCase read_as(const std::string& name,
                       const std::string& sequence,
                       const std::string& qstring,
                       const std::string& meant_sequence) {
    // Expected back with meant_sequence, because samtools prints bases in its own form: lower case
    // as upper case, and '.' as N.
    return {name, sequence, qstring, "", "", {unmapped_line(name, meant_sequence, qstring)}};
}

ServerTextCase refused(const std::string& name,
                       const std::string& sequence,
                       const std::string& qstring,
                       const std::string& refusal) {
    // The refusal carries the make_unmapped_sam_line prefix, matching the text the builder throws.
    return {name, sequence, qstring, "", "make_unmapped_sam_line failed: " + refusal, {}};
}

std::string mapped_record(const std::string& name, int flag) {
    // gggg is declared in read_back's header, so samtools accepts these mapped records.
    return name + "\t" + std::to_string(flag) + "\tgggg\t101\t60\t4M\t*\t0\t0\tACGT\t!!!!";
}

// A mapped read from the server's SAM text.
ServerTextCase aligned(const std::string& name,
                       const std::string& alignment_text,
                       const std::string& refusal,
                       const std::vector<std::string>& meant) {
    return {name, "ACGT", "!!!!", alignment_text, refusal, meant};
}

std::vector<ServerTextCase> server_text_cases() {
    const std::string sequence =
            "sequence is not a valid SAM sequence (letters, '=' and '.' only)!";
    const std::string quality =
            "qscore is not a valid SAM quality string (printable characters, no space)!";
    const std::string malformed = "Malformed alignment SAM line: \n";
    // The stray byte would end up inside the last field once the tags are added after it.
    const std::string trailing_cr = mapped_record("trailing_carriage_return", 0) + "\r";
    const std::string trailing_tab = mapped_record("trailing_tab", 0) + "\t";
    const std::string with_nul = mapped_record("nul_in_record", 0) + "\tXN:Z:a";
    const std::string later_cr = mapped_record("later_record_with_carriage_return", 0);
    const std::string later_cr_2 = mapped_record("later_record_with_carriage_return", 256);
    // Lower-case bases, '=' and '.', and '*' inside a longer quality string must pass; a lone '*'
    // sequence is refused, since in SAM it means no sequence at all.
    return {
            read_as("lower_case", "acgtn", "!5?I~", "ACGTN"),
            read_as("equals_and_dot", "AC=.", "!!!!", "AC=N"),
            read_as("stars_in_quality", "ACGT", "*!**", "ACGT"),
            refused("digit", "AC1T", "!!!!", sequence),
            refused("space", "AC T", "!!!!", sequence),
            refused("star", "AC*T", "!!!!", sequence),
            refused("star_alone", "*", "!", sequence),
            refused("gap", "AC-T", "!!!!", sequence),
            refused("tab", "AC\tT", "!!!!", sequence),
            refused("line_feed", "AC\nT", "!!!!", sequence),
            refused("nul", std::string("AC\0T", 4), "!!!!", sequence),
            refused("not_ascii", "AC\xc3\xa9", "!!!!", sequence),
            refused("quality_space", "ACGT", "!! !", quality),
            refused("quality_tab", "ACGT", "!!\t!", quality),
            refused("quality_line_feed", "ACGT", "!!\n!", quality),
            refused("quality_delete", "ACGT", "!!\x7f!", quality),
            refused("quality_nul", "ACGT", std::string("!!\0!", 4), quality),
            refused("quality_not_ascii", "ACGT", "!!\xc3\xa9", quality),
            // The tags are appended to the server's first record.
            aligned("trailing_carriage_return", trailing_cr, malformed + trailing_cr, {}),
            aligned("trailing_tab", trailing_tab, malformed + trailing_tab, {}),
            // what() ends at the NUL.
            aligned("nul_in_record", with_nul + std::string("\0b", 2), malformed + with_nul, {}),
            // An unmapped first record is replaced, a later one goes out as
            // it came, where readers drop the carriage return at the line end.
            aligned("unmapped_with_carriage_return",
                    "unmapped_with_carriage_return\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\r", "",
                    {unmapped_line("unmapped_with_carriage_return", "ACGT", "!!!!")}),
            aligned("later_record_with_carriage_return", later_cr + "\n" + later_cr_2 + "\r", "",
                    {later_cr + "\tdx:i:0", later_cr_2}),
    };
}

TEST(SamReadBack, ServerTextsAreRefusedOrReadAsMeant) {
    ASSERT_STRNE(PLOVAN_SAMTOOLS, "") << "samtools is missing: run scripts/install-deps";
    std::vector<std::string> records;
    std::vector<std::string> meant;
    for (const auto& test : server_text_cases()) {
        SCOPED_TRACE(test.name);
        auto read = plovan_test::make_called_read(test.name, test.sequence, test.qstring);
        if (!test.alignment_text.empty()) {
            // One alignment row per SAM line, counted as line feeds plus one, each with no BED
            // hits.
            const auto rows =
                    std::count(test.alignment_text.begin(), test.alignment_text.end(), '\n') + 1;
            plovan_test::add_alignments(*read, std::vector<std::int32_t>(rows, 0),
                                        test.alignment_text, "");
        }
        // A refused case is checked and then left out of the file.
        if (!test.refusal.empty()) {
            EXPECT_EQ(error_text<std::runtime_error>(
                              [&] { build_sam_and_bed_lines(*read, threshold, true); }),
                      test.refusal);
            continue;
        }
        // Every record of an accepted case goes to the file, including later aligned records
        // written as they came.
        for (const auto& line : build_sam_and_bed_lines(*read, threshold, true)) {
            records.push_back(line.sam_line);
        }
        meant.insert(meant.end(), test.meant.begin(), test.meant.end());
    }
    const ReadBack back = read_back(records, "server_texts");
    EXPECT_EQ(back.samtools.exit_code, 0);
    EXPECT_EQ(back.samtools.err, "");
    // Only samtools' output is compared here; the modification reader runs on the file, but what
    // it prints is not checked.
    EXPECT_THAT(split(back.samtools.out, '\n'), ElementsAreArray(meant));
}

}  // namespace
}  // namespace plovan

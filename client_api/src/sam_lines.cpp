#include "client_api/src/sam_lines.h"

#include "basecall_client/align_results_table.h"
#include "basecall_client/metadata_keys.h"
#include "client_api/src/modbase_tags.h"
#include "client_api/src/read_values.h"
#include "data_model/read_holder.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cmath>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace plovan {

namespace keys = basecall_service::metadata_keys;
using quarn::data_wrappers::Metadata;

namespace {

constexpr std::size_t max_read_name_length = 254;
constexpr std::size_t mandatory_field_tabs = 10;
// The range of a SAM integer tag: readers refuse the whole file when a value
// lies outside it.
constexpr double min_sam_integer = -2147483648.0;
constexpr double max_sam_integer = 4294967295.0;

bool fits_sam_integer(double value) {
    return value >= min_sam_integer && value <= max_sam_integer;
}

// The value of an optional key: null when absent, the std::out_of_range of a
// required key when present with another type.
template <typename T>
const T* optional_value(const Metadata& metadata, const std::string& key) {
    if (!metadata.has(key)) {
        return nullptr;
    }
    return &keys::get_required<T>(metadata, key);
}

// A SAM Z value is one field on one line: a control character would split the
// record or the file.
bool fits_z_value(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char letter) {
        const auto code = static_cast<unsigned char>(letter);
        return code < 0x20 || code == 0x7F;
    });
}

// '!' to '~': the characters a SAM name or quality string may hold.
bool is_visible_ascii(char letter) {
    const auto code = static_cast<unsigned char>(letter);
    return code > 0x20 && code < 0x7F;
}

bool is_sam_query_name(const std::string& name) {
    if (name.empty() || name.size() > max_read_name_length || name.front() == '@') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), is_visible_ascii);
}

// Readers take a digit, '*' or '-' in SEQ silently for another base, and a
// blank or control character splits the record, so only SAM's own alphabet
// goes out.
bool is_sam_sequence(const std::string& sequence) {
    return std::all_of(sequence.begin(), sequence.end(), [](char letter) {
        return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z') ||
                letter == '=' || letter == '.';
    });
}

bool is_sam_quality(const std::string& qstring) {
    return std::all_of(qstring.begin(), qstring.end(), is_visible_ascii);
}

// The tags go after the record's last character: a trailing tab would leave
// an empty field before them, and a trailing carriage return, which readers
// drop at the end of a line, would end up inside the last field. A NUL ends
// the record for any reader in C.
bool takes_appended_tags(const std::string& record) {
    return !record.empty() && record.back() != '\r' && record.back() != '\t' &&
            record.find('\0') == std::string::npos;
}

// The text from `position` up to the next line feed (all of it when there is
// none); position moves past that line feed, or past the end. nullopt once
// position is past the end.
std::optional<std::string> next_line(const std::string& text, std::size_t& position) {
    if (position > text.size()) {
        return std::nullopt;
    }
    std::size_t end = text.find('\n', position);
    if (end == std::string::npos) {
        end = text.size();
    }
    std::string line = text.substr(position, end - position);
    position = end + 1;
    return line;
}

// The decoding puts no line feed before the BED lines of a row without hits,
// but rows with hits after it may bring one, so empty lines belong to no row.
std::optional<std::string> next_bed_line(const std::string& text, std::size_t& position) {
    while (auto line = next_line(text, position)) {
        if (!line->empty()) {
            return line;
        }
    }
    return std::nullopt;
}

// The third field (RNAME) of a record known to have at least 11 fields.
bool is_unmapped_record(const std::string& line) {
    const std::size_t first = line.find('\t');
    const std::size_t second = line.find('\t', first + 1);
    const std::size_t third = line.find('\t', second + 1);
    return line.compare(second + 1, third - second - 1, "*") == 0;
}

std::string unmapped_read_name(const Metadata& metadata) {
    if (metadata.has(keys::duplex_strand_1())) {
        const auto& second = keys::get_required<std::string>(metadata, keys::duplex_strand_2());
        const auto& first = keys::get_required<std::string>(metadata, keys::duplex_strand_1());
        return first + ";" + second;
    }
    return keys::get_required<std::string>(metadata, keys::strand_id());
}

Read::AlignmentSamLine make_unmapped_record(const interfaces::ReadHolder& read) {
    const auto& metadata = read.get_metadata();
    const std::string name = unmapped_read_name(metadata);
    const auto& datasets = read.get_datasets();
    const auto qstring = datasets.find(dataset::qstring);
    if (qstring == datasets.end()) {
        const auto& read_id = keys::get_required<std::string>(metadata, keys::read_id());
        throw std::runtime_error("Read " + read_id +
                                 " does not contain a qstring! Cannot generate SAM line.");
    }
    const std::string& quality = qstring->second.get_string();
    const std::string& sequence = get_read_sequence(read);

    Read::AlignmentSamLine record;
    std::string error;
    if (!make_unmapped_sam_line(record.sam_line, name, sequence, quality, error)) {
        throw std::runtime_error("make_unmapped_sam_line failed: " + error);
    }
    return record;
}

void append_tag(std::string& line, const std::string& tag) {
    if (!tag.empty()) {
        line += '\t';
        line += tag;
    }
}

}  // namespace

std::uint8_t modbase_threshold_from_percent(float percent) {
    // Compared before converting: a float outside the 8-bit range (or NaN)
    // has no defined integer value, and 100 % would otherwise wrap to 0 and
    // report every position.
    const float scaled = percent / 100.0F * 256.0F;
    if (!(scaled > 0.0F)) {
        return 0;
    }
    if (scaled >= 255.0F) {
        return 255;
    }
    return static_cast<std::uint8_t>(scaled);
}

AlignmentSamLines split_alignment_lines(const interfaces::ReadHolder& read) {
    AlignmentSamLines records;
    if (read.get_datasets().count(dataset::align_results) == 0) {
        return records;
    }
    const auto table = basecall_service::copy_align_results_table(read);
    const auto bed_hits = table.field_view<std::int32_t>("BedHits");
    const auto& metadata = read.get_metadata();
    const std::string& sam_text = string_or_empty(metadata, keys::alignment_sam_record());
    const std::string& bed_text = string_or_empty(metadata, keys::alignment_bed_lines());

    std::size_t sam_position = 0;
    std::size_t bed_position = 0;
    records.reserve(table.rows());
    for (std::size_t row = 0; row < table.rows(); ++row) {
        Read::AlignmentSamLine record;
        record.sam_line = next_line(sam_text, sam_position).value_or(std::string());
        // The count comes from the server: it bounds the lines taken, never
        // the lines made.
        for (std::int32_t hit = 0; hit < bed_hits[row]; ++hit) {
            auto line = next_bed_line(bed_text, bed_position);
            if (!line) {
                break;
            }
            record.bed_lines.push_back(std::move(*line));
        }
        records.push_back(std::move(record));
    }
    return records;
}

bool make_unmapped_sam_line(std::string& line,
                            const std::string& read_name,
                            const std::string& sequence,
                            const std::string& qstring,
                            std::string& error) {
    if (sequence.size() != qstring.size()) {
        error = "sequence and qscore do not match size!";
        return false;
    }
    if (read_name.empty()) {
        error = "Empty read_name string provided!";
        return false;
    }
    if (!is_sam_query_name(read_name)) {
        // A name starting with '@' reads as a header line and makes readers
        // refuse the file; a longer or unprintable one is refused or splits
        // the record.
        error = "read_name is not a valid SAM query name (1-254 printable characters, no '@' "
                "first)!";
        return false;
    }
    if (!is_sam_sequence(sequence)) {
        error = "sequence is not a valid SAM sequence (letters, '=' and '.' only)!";
        return false;
    }
    if (!is_sam_quality(qstring)) {
        error = "qscore is not a valid SAM quality string (printable characters, no space)!";
        return false;
    }
    line.clear();
    line.reserve(read_name.size() + sequence.size() * 2 + 32);
    line += read_name;
    line += "\t4\t*\t0\t0\t*\t*\t0\t0\t";
    line += sequence.empty() ? "*" : sequence;
    line += '\t';
    line += qstring.empty() ? "*" : qstring;
    return true;
}

std::string make_metadata_tags(const interfaces::ReadHolder& read) {
    const auto& metadata = read.get_metadata();
    // The classic locale: a process locale with digit grouping or another
    // decimal mark would change the numbers readers see.
    std::ostringstream out;
    out.imbue(std::locale::classic());

    if (const auto* qscore = optional_value<float>(metadata, keys::mean_qscore())) {
        const double rounded = std::round(static_cast<double>(*qscore));
        if (fits_sam_integer(rounded)) {
            out << sam_tags::mean_qscore << static_cast<std::int64_t>(rounded) << '\t';
        }
    }
    if (const auto* mux = optional_value<std::uint32_t>(metadata, keys::mux())) {
        out << sam_tags::mux << *mux << '\t';
    }
    if (const auto* channel = optional_value<std::int32_t>(metadata, keys::channel())) {
        out << sam_tags::channel << *channel << '\t';
    }
    if (const auto* number = optional_value<std::uint32_t>(metadata, keys::read_number())) {
        out << sam_tags::read_number << *number << '\t';
    }
    if (const auto* stamp = optional_value<std::string>(metadata, keys::time_stamp())) {
        if (fits_z_value(*stamp)) {
            out << sam_tags::time_stamp << *stamp << '\t';
        }
    }
    if (const auto* path = optional_value<std::string>(metadata, keys::filename())) {
        if (!path->empty()) {
            const std::string name = boost::filesystem::path(*path).filename().string();
            if (fits_z_value(name)) {
                out << sam_tags::filename << name << '\t';
            }
        }
    }
    const auto* duration = optional_value<std::uint64_t>(metadata, keys::duration());
    if (duration != nullptr && fits_sam_integer(static_cast<double>(*duration))) {
        out << sam_tags::duration << *duration << '\t';
    }
    const auto* trimmed = optional_value<std::uint64_t>(metadata, keys::trimmed_samples());
    if (trimmed != nullptr && fits_sam_integer(static_cast<double>(*trimmed))) {
        out << sam_tags::trimmed_samples << *trimmed << '\t';
    }
    const auto* median = optional_value<float>(metadata, keys::scaling_median());
    const auto* med_abs_dev = optional_value<float>(metadata, keys::scaling_med_abs_dev());
    if (median != nullptr && med_abs_dev != nullptr) {
        if (std::isfinite(*median)) {
            out << sam_tags::scaling_median << *median << '\t';
        }
        if (std::isfinite(*med_abs_dev)) {
            out << sam_tags::scaling_med_abs_dev << *med_abs_dev << '\t';
        }
        const std::string* version = nullptr;
        const std::string& version_text =
                metadata.get(keys::scaling_version(), version) ? *version : std::string("med_mad");
        if (fits_z_value(version_text)) {
            out << sam_tags::scaling_version << version_text << '\t';
        }
    }
    const auto* sampling_rate = optional_value<float>(metadata, keys::sampling_rate());
    if (duration != nullptr && sampling_rate != nullptr) {
        const float seconds = static_cast<float>(*duration) / *sampling_rate;
        if (std::isfinite(seconds)) {
            out << sam_tags::duration_seconds << seconds << '\t';
        }
    }
    const auto* duplex_name = optional_value<std::string>(metadata, keys::duplex_strand_1());
    out << sam_tags::duplex << (duplex_name != nullptr && !duplex_name->empty() ? 1 : 0);
    return out.str();
}

AlignmentSamLines build_sam_and_bed_lines(const interfaces::ReadHolder& read,
                                          std::uint8_t threshold,
                                          bool has_moves) {
    AlignmentSamLines records;
    if (read.get_datasets().count(dataset::align_results) != 0) {
        records = split_alignment_lines(read);
        if (!records.empty()) {
            // Only the first record is checked: it alone decides whether the
            // read is mapped, and it alone gets the tags.
            const std::string& first = records.front().sam_line;
            const bool has_mandatory_fields =
                    static_cast<std::size_t>(std::count(first.begin(), first.end(), '\t')) >=
                    mandatory_field_tabs;
            if (has_mandatory_fields && is_unmapped_record(first)) {
                records.clear();
            } else if (!has_mandatory_fields || !takes_appended_tags(first)) {
                throw std::runtime_error("Malformed alignment SAM line: \n" + first);
            }
        }
    }
    if (records.empty()) {
        records.push_back(make_unmapped_record(read));
    }

    std::string& line = records.front().sam_line;
    append_tag(line, make_modbase_tags(read, threshold));
    if (has_moves) {
        append_tag(line, make_move_table_tag(read));
    }
    append_tag(line, make_metadata_tags(read));
    return records;
}

}  // namespace plovan

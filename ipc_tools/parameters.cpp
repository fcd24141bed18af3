/*
 * Builds and reads the parameter text of requests, a run of items of the form ">key=value".
 * serialise_parameters walks parameter_schema in its listed order and appends each key present in
 * the metadata. Floats and doubles go through a locale-free six-decimal form, and every other type
 * goes through the metadata's own text. parse_parameter_string splits such text back into a map.
 * check_item_value and check_leading_text reject texts that would change where the server splits a
 * request.
 */
#include "ipc_tools/parameters.h"

#include "common/utils/lasting_text.h"
#include "data_model/metadata.h"

#include <charconv>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ipc_tools {

// The key texts are never destroyed: an engine thread the caller never
// joined may still register while the process destroys its statics.
PLOVAN_LASTING_TEXT(client_name_key, "client_name")
PLOVAN_LASTING_TEXT(client_uid_key, "client_uid")
PLOVAN_LASTING_TEXT(minimap_version_key, "minimap_version")
PLOVAN_LASTING_TEXT(server_version_key, "server_version")
PLOVAN_LASTING_TEXT(timeout_interval_key, "timeout_interval")

namespace {

// Every item begins with this character, which is why values may not contain it.
constexpr char item_start = '>';
constexpr char key_value_separator = '=';
// The server splits a request text at its first ":>" into the leading text
// and the items.
constexpr const char* items_separator = ":>";

// Fixed form with six decimals, the form the server reads ("%f"), but never
// with the process locale's decimal comma.
std::string format_fixed(double value) {
    // The widest fixed double has 309 integer digits; with sign, point and six decimals that makes
    // 317 characters, which fits here.
    char buffer[400];
    const auto result =
            std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    if (result.ec != std::errc()) {
        throw std::runtime_error("Unsupported type for conversion to string.");
    }
    return std::string(buffer, result.ptr);
}

// Float is tried before double; 0.1f widened prints as "0.100000" because only six decimals are
// kept.
std::string parameter_text(const quarn::data_wrappers::Metadata& parameters,
                           const std::string& key) {
    const float* float_value = nullptr;
    if (parameters.get(key, float_value)) {
        return format_fixed(static_cast<double>(*float_value));
    }
    const double* double_value = nullptr;
    if (parameters.get(key, double_value)) {
        return format_fixed(*double_value);
    }
    return parameters.to_string(key);
}

// The server reads a request text up to its first NUL: everything after one
// would be dropped without a word.
void check_no_nul(const std::string& what, const std::string& text) {
    // Both checks below run this first, so a NUL is reported before any other problem.
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument("The " + what + " may not contain a NUL character");
    }
}

}  // namespace

// The listed order is the order of items in the serialised text. A new vector is built on each
// call.
std::vector<ParameterSpec> parameter_schema() {
    using S = std::string;
    return {
            {"barcode_kits", typeid(S)},
            {"num_extra_bases_trim", typeid(std::int32_t)},
            {"require_barcodes_both_ends", typeid(bool)},
            {"allow_inferior_barcodes", typeid(bool)},
            {"detect_barcodes", typeid(bool)},
            {"detect_adapter", typeid(bool)},
            {"detect_primer", typeid(bool)},
            {"detect_mid_strand_barcodes", typeid(bool)},
            {"detect_mid_strand_adapter", typeid(bool)},
            {"min_score_barcode_front", typeid(float)},
            {"min_score_barcode_rear", typeid(float)},
            {"min_score_barcode_mask", typeid(float)},
            {"min_score_barcode_mid", typeid(float)},
            {"min_score_adapter_mid", typeid(float)},
            {"min_score_adapter", typeid(float)},
            {"min_score_primer", typeid(float)},
            {"enable_trim_barcodes", typeid(bool)},
            {"trim_adapters", typeid(bool)},
            {"trim_primers", typeid(bool)},
            {"lamp_kit", typeid(S)},
            {"min_score_lamp", typeid(float)},
            {"min_score_lamp_mask", typeid(float)},
            {"min_score_lamp_target", typeid(float)},
            {"additional_lamp_context_bases", typeid(std::uint64_t)},
            {"min_length_lamp_context", typeid(std::uint64_t)},
            {"min_length_lamp_target", typeid(std::uint64_t)},
            {"align_ref", typeid(S)},
            {"align_type", typeid(S)},
            {"bed_file", typeid(S)},
            {"minimap_opt_string", typeid(S)},
            {"move_and_trace_enabled", typeid(bool)},
            {"post_out", typeid(bool)},
            {"do_read_splitting", typeid(bool)},
            {"max_read_split_depth", typeid(std::uint32_t)},
            {"min_score_read_splitting", typeid(float)},
            {"barcode_list", typeid(S)},
            {"pair_by_channel", typeid(bool)},
    };
}

std::optional<std::map<std::string, std::string>> parse_parameter_string(const std::string& text) {
    std::map<std::string, std::string> items;
    if (text.empty()) {
        return items;
    }
    // Empty text gives an empty map, not nullopt. Any other text must start with '>' and contain
    // at least one '='.
    if (text.front() != item_start || text.find(key_value_separator) == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream stream(text);
    std::string part;
    // The part before the first '>' is empty.
    std::getline(stream, part, item_start);
    while (std::getline(stream, part, item_start)) {
        const auto separator = part.find(key_value_separator);
        // ">a=1>>b=2" fails on its empty part and ">=1" on its empty key. A trailing '>' ends the
        // loop without a further part, so ">a=1>" is accepted.
        if (part.empty() || separator == std::string::npos || separator == 0) {
            return std::nullopt;
        }
        // The split is at the first '=', so ">b=x=y" maps b to "x=y". A repeated key keeps its
        // last value.
        items[part.substr(0, separator)] = part.substr(separator + 1);
    }
    return items;
}

std::string format_parameter(const std::string& key, unsigned int value) {
    // ("timeout_interval", 30) gives ">timeout_interval=30"; the key itself is not checked.
    return item_start + key + key_value_separator + std::to_string(value);
}

void check_item_value(const std::string& what, const std::string& value) {
    check_no_nul(what, value);
    // A '>' would start a new item, while '=' is allowed because parsing splits at the first '='.
    if (value.find(item_start) != std::string::npos) {
        throw std::invalid_argument("The " + what + " may not contain '>': \"" + value + "\"");
    }
}

void check_leading_text(const std::string& what, const std::string& text) {
    check_no_nul(what, text);
    // Only the pair ":>" is refused, so a lone ':' or '>' may still appear in the leading text.
    if (text.find(items_separator) != std::string::npos) {
        throw std::invalid_argument("The " + what + " may not contain ':>': \"" + text + "\"");
    }
}

std::string serialise_parameters(const quarn::data_wrappers::Metadata& parameters) {
    std::string text;
    for (const auto& spec : parameter_schema()) {
        // Metadata keys absent from the schema are never written, and with none present the result
        // is empty.
        if (!parameters.has(spec.key)) {
            continue;
        }
        const std::string value = parameter_text(parameters, spec.key);
        // The first bad value throws std::invalid_argument, and no partial text is returned.
        check_item_value("value of parameter '" + spec.key + "'", value);
        text += item_start + spec.key + key_value_separator + value;
    }
    return text;
}

}  // namespace ipc_tools

/*
 * Builds an indented JSON text from a flat list of state records. fill walks the records
 * recursively into a tree of JsonValue objects: each section_begin becomes a nested object, and
 * each value record becomes a member converted by to_json. write_value then prints the tree, using
 * write_string and write_number for the leaves. JsonValue keeps object members in the order they
 * were first inserted and uses a name-to-position map to overwrite a repeated name in place. The
 * formatter detects unbalanced sections by comparing where the top-level fill stopped with the
 * record count.
 */
#include "common/diagnostics/state/json_formatter.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/core/demangle.hpp>

namespace common::diagnostics::state {
namespace {

// A JSON value whose objects keep their members in insertion order.
struct JsonValue {
    // Only the field that matches kind is meaningful; the others keep their defaults. Signed and
    // unsigned integers are kept apart so that a uint64 above the int64 range prints exactly.
    enum class Kind { null, signed_integer, unsigned_integer, number, string, boolean, object };

    Kind kind = Kind::null;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    double number_value = 0.0;
    bool bool_value = false;
    std::string string_value;
    // Object members, in the order their names first appeared.
    std::vector<std::string> member_names;
    std::vector<JsonValue> member_values;
    // Maps a member name to its position in member_names and member_values, which stay the same
    // length and in step with each other.
    std::unordered_map<std::string, std::size_t> member_index;

    static JsonValue object() {
        JsonValue value;
        value.kind = Kind::object;
        return value;
    }

    void insert_or_assign(const std::string& name, JsonValue value) {
        // try_emplace stores the current size, which is the new member's position, only when the
        // name is new. For a repeated name the map is left unchanged and the stored position is
        // reused. For example, inserting a, b and then a again keeps the order a, b, with a
        // holding the later value.
        const auto [entry, inserted] = member_index.try_emplace(name, member_values.size());
        if (inserted) {
            member_names.push_back(name);
            member_values.push_back(std::move(value));
        } else {
            member_values[entry->second] = std::move(value);
        }
    }
};

// An empty any becomes null. The held type must match exactly, because any_cast does no
// conversion. For example, boost::any(5) holds an int, not std::int64_t, so it throws.
JsonValue to_json(const boost::any& held) {
    JsonValue value;
    if (held.empty()) {
        return value;
    }
    if (const auto* v = boost::any_cast<std::int64_t>(&held)) {
        value.kind = JsonValue::Kind::signed_integer;
        value.signed_value = *v;
    } else if (const auto* v = boost::any_cast<std::uint64_t>(&held)) {
        value.kind = JsonValue::Kind::unsigned_integer;
        value.unsigned_value = *v;
    } else if (const auto* v = boost::any_cast<double>(&held)) {
        value.kind = JsonValue::Kind::number;
        value.number_value = *v;
    } else if (const auto* v = boost::any_cast<std::string>(&held)) {
        value.kind = JsonValue::Kind::string;
        value.string_value = *v;
    } else if (const auto* v = boost::any_cast<bool>(&held)) {
        value.kind = JsonValue::Kind::boolean;
        value.bool_value = *v;
    } else {
        throw std::runtime_error("invalid type held as state record value: " +
                                 boost::core::demangle(held.type().name()));
    }
    return value;
}

// Fills `object` from records[start...] up to the end record of its section
// (or the end of the list) and returns the index where it stopped. A nested
// section that runs off the end returns the record count, to which its caller
// still adds one; that, and an end record without its beginning, leave the
// top-level fill short of or past the count, which the caller reports.
std::size_t fill(JsonValue& object, const std::vector<StateRecord>& records, std::size_t start) {
    std::size_t i = start;
    for (; i < records.size(); ++i) {
        const auto& record = records[i];
        switch (record.kind) {
            case StateRecordKind::value:
                object.insert_or_assign(record.name, to_json(record.value));
                break;
            case StateRecordKind::section_begin: {
                auto section = JsonValue::object();
                // The nested fill returns the index of the section's end record, or the record
                // count. The loop's ++i then steps past that index. For example, [begin P, value
                // k, end P] makes the nested fill return 2, and the top level stops at 3, which
                // equals the count. For [begin P] alone, the nested fill returns 1 and the top
                // level stops at 2, which is past the count of 1.
                i = fill(section, records, i + 1);
                object.insert_or_assign(record.name, std::move(section));
                break;
            }
            // An end record closes this object. At the top level it stops early: for [value a, end
            // X], the top level returns 1 while the count is 2.
            case StateRecordKind::section_end: return i;
        }
    }
    return i;
}

void write_string(std::string& out, const std::string& text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex_digits[(c >> 4) & 0xf]);
                    out.push_back(hex_digits[c & 0xf]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

template <typename Number>
void write_number(std::string& out, Number number) {
    // Shortest text that reads back as the same value, for doubles too.
    char digits[32];
    // 32 characters are enough for any int64, any uint64 or the shortest form of a double, so
    // result.ptr marks the end of the written digits.
    const auto result = std::to_chars(digits, digits + sizeof(digits), number);
    out.append(digits, result.ptr);
}

void write_value(std::string& out, const JsonValue& value, std::size_t level) {
    switch (value.kind) {
        case JsonValue::Kind::null: out.append("null"); return;
        case JsonValue::Kind::signed_integer: write_number(out, value.signed_value); return;
        case JsonValue::Kind::unsigned_integer: write_number(out, value.unsigned_value); return;
        case JsonValue::Kind::number:
            // JSON has no NaN or infinity, so such a double is printed as null.
            if (std::isfinite(value.number_value)) {
                write_number(out, value.number_value);
            } else {
                out.append("null");
            }
            return;
        case JsonValue::Kind::string: write_string(out, value.string_value); return;
        case JsonValue::Kind::boolean: out.append(value.bool_value ? "true" : "false"); return;
        case JsonValue::Kind::object: break;
    }
    if (value.member_values.empty()) {
        out.append("{}");
        return;
    }
    out.push_back('{');
    // Members sit one level deeper than their braces. At level 0 the members are indented 4 blanks
    // and the closing brace 0. Each member after the first gets ", " before its line feed.
    const std::string member_indent((level + 1) * 4, ' ');
    for (std::size_t m = 0; m < value.member_values.size(); ++m) {
        if (m > 0) {
            out.append(", ");
        }
        out.push_back('\n');
        out.append(member_indent);
        write_string(out, value.member_names[m]);
        out.append(": ");
        write_value(out, value.member_values[m], level + 1);
    }
    out.push_back('\n');
    out.append(level * 4, ' ');
    out.push_back('}');
}

}  // namespace

std::string JsonFormatter::operator()(const std::vector<StateRecord>& records) const {
    const auto scope = trace_scope("operator ()");
    auto root = JsonValue::object();
    // fill returns exactly the record count only when every section closed and no stray end record
    // appeared.
    if (fill(root, records, 0) != records.size()) {
        throw std::runtime_error("malformed state_table");
    }
    std::string text("\n");
    write_value(text, root, 0);
    return text;
}

}  // namespace common::diagnostics::state

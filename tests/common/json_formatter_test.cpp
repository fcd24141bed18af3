/*
 * Checks JsonFormatter, which turns a flat sequence of state records (section begin, value,
 * section end) into indented JSON text. The tests compare its output with exact expected strings,
 * and check that it rejects unbalanced sections and unsupported value types. A last test runs it
 * through get_state_string over the providers registered with the StateLogging singleton. The
 * helpers build each record kind, and the section markers carry an empty value.
 */
#include "common/diagnostics/state/json_formatter.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/diagnostics/state/state_logging.h"

namespace {

using common::diagnostics::state::JsonFormatter;
using common::diagnostics::state::StateRecord;
using common::diagnostics::state::StateRecordKind;
using Records = std::vector<StateRecord>;

StateRecord begin(std::string name) {
    return {StateRecordKind::section_begin, std::move(name), {}};
}
StateRecord end(std::string name) {
    return {StateRecordKind::section_end, std::move(name), {}};
}
template <typename T>
StateRecord value(std::string name, T held) {
    return {StateRecordKind::value, std::move(name), held};
}
// A value record that holds nothing is written as null.
StateRecord empty_value(std::string name) {
    return {StateRecordKind::value, std::move(name), {}};
}

struct GoldenCase {
    const char* what;
    Records records;
    std::string json;
};

TEST(JsonFormatter, WritesTheExactLayout) {
    const GoldenCase cases[] = {
            {"no records", {}, "\n{}"},
            {"one provider, two values",
             {begin("P"), value("k", std::string("v")), value("n", std::int64_t{2}), end("P")},
             "\n{\n    \"P\": {\n        \"k\": \"v\", \n        \"n\": 2\n    }\n}"},
            {"client section",
             {begin("PlovanClient"), value("m_address", std::string("tcp://h:1")),
              value("m_block_size", std::uint64_t{256000}), end("PlovanClient")},
             "\n{\n    \"PlovanClient\": {\n        \"m_address\": \"tcp://h:1\", \n        "
             "\"m_block_size\": 256000\n"
             "    }\n}"},
            {"empty section and nesting",
             {begin("a"), begin("b"), end("b"), begin("c"), value("x", true), end("c"), end("a"),
              value("top", false)},
             "\n{\n    \"a\": {\n        \"b\": {}, \n        \"c\": {\n            \"x\": true\n  "
             "      }\n    }, \n"
             "    \"top\": false\n}"},
            {"duplicate keeps first position, takes last value",
             {value("d", std::int64_t{1}), value("e", std::int64_t{2}),
              value("d", std::int64_t{3})},
             "\n{\n    \"d\": 3, \n    \"e\": 2\n}"},
            {"scalars",
             {value("half", 0.5), value("tenth", 0.1), value("big", 1e300), value("whole", 3.0),
              empty_value("none"), value("u64max", std::numeric_limits<std::uint64_t>::max()),
              value("i64min", std::numeric_limits<std::int64_t>::min())},
             "\n{\n    \"half\": 0.5, \n    \"tenth\": 0.1, \n    \"big\": 1e+300, \n    "
             "\"whole\": 3, \n"
             "    \"none\": null, \n    \"u64max\": 18446744073709551615, \n    \"i64min\": "
             "-9223372036854775808\n}"},
            {"non-finite numbers are null",
             {value("nan", std::numeric_limits<double>::quiet_NaN()),
              value("inf", -std::numeric_limits<double>::infinity())},
             "\n{\n    \"nan\": null, \n    \"inf\": null\n}"},
            {"escaping",
             {value("q\"b\\", std::string("tab\there\nnl \x01 \x1f / \xc3\xa9 \r\b\f"))},
             "\n{\n    \"q\\\"b\\\\\": \"tab\\there\\nnl \\u0001 \\u001f / \xc3\xa9 "
             "\\r\\b\\f\"\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonFormatter()(c.records), c.json) << c.what;
    }
}

TEST(JsonFormatter, RejectsUnbalancedSections) {
    // Every kind of imbalance gives the same message: an unclosed section, an inner close with the
    // outer section still open, a stray end and a second end.
    const Records cases[] = {
            {begin("open"), value("x", true)}, {begin("a"), begin("b"), end("b")},
            {value("x", true), end("stray")},  {end("stray")},
            {begin("a"), end("a"), end("a")},
    };
    for (const auto& records : cases) {
        try {
            JsonFormatter()(records);
            ADD_FAILURE() << "no error for " << records.size() << " records";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "malformed state_table");
        }
    }
}

TEST(JsonFormatter, RejectsValuesOfOtherTypes) {
    try {
        // The error text names the type held, here int, rather than its value.
        JsonFormatter()({value("n", 5)});  // an int, not one of the five value types
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "invalid type held as state record value: int");
    }
}

TEST(JsonFormatter, FormatsTheRegistryThroughGetStateString) {
    struct Provider : common::diagnostics::state::StateProvider {
        void report_state(common::diagnostics::state::StateLogger& logger) override {
            logger.log("k", "v");
        }
    } provider;
    // The registry is handed a pointer to the local provider, so the provider is unregistered
    // before it goes out of scope. EXPECT_EQ lets that line run even when the comparison fails.
    auto& registry = common::diagnostics::state::StateLogging::instance();
    registry.register_provider(&provider, "P");
    EXPECT_EQ(common::diagnostics::state::get_state_string(JsonFormatter()),
              "\n{\n    \"P\": {\n        \"k\": \"v\"\n    }\n}");
    registry.unregister_provider(&provider, "P");
}

}  // namespace

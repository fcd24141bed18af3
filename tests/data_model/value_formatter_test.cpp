/*
 * Tests for ValueFormatter's number text and for format_metadata_value, which turns any Metadata
 * entry into text and never throws for absent keys or unsupported types.
 */
#include "data_model/value_formatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using common::ValueFormatter;
using quarn::data_wrappers::Metadata;

TEST(ValueFormatter, Format) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // By default numbers get six fixed decimals, and NaN and both infinities print as "0".
    const ValueFormatter defaults;
    EXPECT_EQ(defaults.format(0.1), "0.100000");
    EXPECT_EQ(defaults.format(nan), "0");
    EXPECT_EQ(defaults.format(inf), "0");
    EXPECT_EQ(defaults.format(-inf), "0");

    // Without fixed, precision 3 means three significant digits ("3.14"); with fixed it means
    // three decimals ("3.142").
    ValueFormatter precise;
    precise.set_precision(3);
    EXPECT_EQ(precise.format(3.14159), "3.14");
    precise.set_fixed(true);
    EXPECT_EQ(precise.format(3.14159), "3.142");

    // An empty special text lets the value through to the number formatting.
    ValueFormatter plain;
    plain.set_nan_text("");
    plain.set_positive_infinity_text("");
    plain.set_negative_infinity_text("-inf text");
    // Compared against std::to_string so the test does not depend on the platform's text for NaN
    // or infinity.
    EXPECT_EQ(plain.format(nan), std::to_string(nan));
    EXPECT_EQ(plain.format(inf), std::to_string(inf));
    EXPECT_EQ(plain.format(-inf), "-inf text");
}

// Unlike Metadata::to_string, an absent key gives an empty string and an unsupported type gives
// "unsupported_type". Bools print as TRUE or FALSE, and non-finite floats and doubles print as
// "0".
TEST(ValueFormatter, MetadataValueTexts) {
    Metadata metadata;
    metadata.set("string", std::string("read-1"));
    metadata.set("empty_string", std::string());
    metadata.set("bool_true", true);
    metadata.set("bool_false", false);
    metadata.set("float", 2.5f);
    metadata.set("float_nan", std::numeric_limits<float>::quiet_NaN());
    metadata.set("float_neg_inf", -std::numeric_limits<float>::infinity());
    metadata.set("double", 0.1);
    metadata.set("double_inf", std::numeric_limits<double>::infinity());
    metadata.set("int8", std::int8_t{-1});
    metadata.set("int16", std::int16_t{-2});
    metadata.set("int32", std::int32_t{-3});
    metadata.set("uint8", std::uint8_t{255});
    metadata.set("uint16", std::uint16_t{65535});
    metadata.set("uint32", std::uint32_t{7});
    metadata.set("int64", std::int64_t{-9000000000});
    metadata.set("uint64", std::numeric_limits<std::uint64_t>::max());
    metadata.set("vector", std::vector<int>{1});

    const std::vector<std::pair<std::string, std::string>> expected = {
            {"absent", ""},
            {"string", "read-1"},
            {"empty_string", ""},
            {"bool_true", "TRUE"},
            {"bool_false", "FALSE"},
            {"float", "2.500000"},
            {"float_nan", "0"},
            {"float_neg_inf", "0"},
            {"double", "0.100000"},
            {"double_inf", "0"},
            {"int8", "-1"},
            {"int16", "-2"},
            {"int32", "-3"},
            {"uint8", "255"},
            {"uint16", "65535"},
            {"uint32", "7"},
            {"int64", "-9000000000"},
            {"uint64", "18446744073709551615"},
            {"vector", "unsupported_type"},
    };
    for (const auto& [key, text] : expected) {
        EXPECT_EQ(common::format_metadata_value(metadata, key), text) << key;
    }
}

}  // namespace

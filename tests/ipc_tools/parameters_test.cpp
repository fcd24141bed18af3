/*
 * Tests the ">key=value" text that carries parameters to the server, built and read by the code
 * under test. It covers parsing items, the fixed schema order, serialising Metadata with
 * locale-independent floats, and how ConnectionInfo builds its config string, where the config
 * name and ':' come first, then the timeout, client name and parameter items. Further tests cover
 * check_texts refusing values that would add items, the priority mapping, and ConnectedInfo
 * parsing of the connected reply.
 */
#include "ipc_tools/parameters.h"
#include "data_model/metadata.h"
#include "ipc_tools/connection_info.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

namespace ipc_tools {
namespace {

using Items = std::map<std::string, std::string>;

TEST(ParameterTextTest, ParsesItemsOrRefusesTheText) {
    struct Case {
        std::string text;
        std::optional<Items> expected;
    };
    // Each item needs a leading '>', a nonempty key and an '=', and only the first '=' splits. A
    // trailing empty item is allowed but an empty one in the middle is not, and a repeated key
    // keeps its last value.
    const Case cases[] = {
            {"", Items{}},
            {"abc", std::nullopt},
            {">abc", std::nullopt},
            {">=1", std::nullopt},
            {"a=1", std::nullopt},
            {">a=1>b=x=y", Items{{"a", "1"}, {"b", "x=y"}}},
            {">a=1>", Items{{"a", "1"}}},
            {">a=1>>b=2", std::nullopt},
            {">a=1>b", std::nullopt},
            {">a=1>a=2", Items{{"a", "2"}}},
            {">a=", Items{{"a", ""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_parameter_string(c.text), c.expected) << c.text;
    }
}

TEST(ParameterTextTest, SchemaHoldsTheParametersInWireOrder) {
    const auto schema = parameter_schema();
    // 37 entries; checking positions 9, 19 and 23 catches any reordering, which would change the
    // order on the wire.
    ASSERT_EQ(schema.size(), 37u);
    EXPECT_EQ(schema.front().key, "barcode_kits");
    EXPECT_EQ(schema[9].key, "min_score_barcode_front");
    EXPECT_EQ(schema[9].type, std::type_index(typeid(float)));
    EXPECT_EQ(schema[19].key, "lamp_kit");
    EXPECT_EQ(schema[23].type, std::type_index(typeid(std::uint64_t)));
    EXPECT_EQ(schema.back().key, "pair_by_channel");
}

TEST(ParameterTextTest, SerialisesKnownKeysInSchemaOrder) {
    quarn::data_wrappers::Metadata parameters;
    // Keys are set out of schema order and include one unknown key, which the output leaves out.
    parameters.set("lamp_kit", std::string("LAMP-1"));
    parameters.set("zzz", std::string("ignored"));
    parameters.set("min_score_barcode_front", 60.0f);
    parameters.set("detect_barcodes", true);
    parameters.set("max_read_split_depth", std::uint32_t{3});
    // Floats are written with six decimals and a true bool as 1.
    EXPECT_EQ(serialise_parameters(parameters),
              ">detect_barcodes=1>min_score_barcode_front=60.000000>lamp_kit=LAMP-1>max_read_split_"
              "depth=3");
    // 4000000000 is above the signed 32-bit range and is still written in full.
    EXPECT_EQ(format_parameter("timeout_interval", 4000000000u), ">timeout_interval=4000000000");
}

// A decimal comma from the process locale would corrupt the text the server
// parses.
TEST(ParameterTextTest, FloatsIgnoreTheProcessLocale) {
    const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / "plovan_locale_test";
    std::filesystem::create_directories(folder);
    // Builds a de_DE locale into a temporary folder; if localedef fails the test is skipped rather
    // than failed.
    const std::string command = "localedef -i de_DE -f UTF-8 -c " +
            (folder / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "no way to make a locale with a decimal comma here";
    }
    // LOCPATH makes setlocale look for the locale in that folder.
    setenv("LOCPATH", folder.c_str(), 1);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "locale with a decimal comma not available";
    }
    char formatted[32];
    // Checks that formatting really uses a comma before relying on the locale, and resets to C
    // before skipping.
    std::snprintf(formatted, sizeof(formatted), "%f", 2.5);
    if (std::string(formatted) != "2,500000") {
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "the locale did not change the decimal point";
    }
    quarn::data_wrappers::Metadata parameters;
    parameters.set("min_score_lamp", 2.5f);
    parameters.set("min_score_read_splitting", 0.25);
    const std::string text = serialise_parameters(parameters);
    // The locale goes back to C before the assertion so a failure does not leave later tests with
    // a decimal comma.
    std::setlocale(LC_ALL, "C");
    // A double parameter is also written with six decimals.
    EXPECT_EQ(text, ">min_score_lamp=2.500000>min_score_read_splitting=0.250000");
}

TEST(ConnectionInfoTest, ConfigStringCarriesTimeoutNameAndParameters) {
    ConnectionInfo info;
    info.config_name = "c";
    info.connection_timeout = 15000;
    info.client_name = "n";
    // After "c:" come the timeout and then the client name, in that order.
    EXPECT_EQ(info.to_config_string(), "c:>timeout_interval=15000>client_name=n");

    info.client_name.clear();
    info.params.set("barcode_kits", std::string("KIT-1 KIT-2"));
    // An empty client name still writes its item; parameters follow, and a space in a value passes
    // through.
    EXPECT_EQ(info.to_config_string(),
              "c:>timeout_interval=15000>client_name=>barcode_kits=KIT-1 KIT-2");
}

TEST(ConnectionInfoTest, ConfigStringMakesPathsAbsolute) {
    ConnectionInfo info;
    info.config_name = "c";
    info.align_ref = ".";
    // to_config_string rewrites align_ref in place to an absolute path and leaves an empty
    // bed_file empty.
    info.to_config_string();
    EXPECT_TRUE(std::filesystem::path(info.align_ref).is_absolute()) << info.align_ref;
    EXPECT_TRUE(info.bed_file.empty());
}

// Unescaped, a ">" in an item value, or a ":>" in a text that leads a request
// ahead of its items, would add items of its own (and could change which
// files the server loads).
TEST(ConnectionInfoTest, TextsThatWouldAddItemsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(ConnectionInfo&)> set;
    };
    // Each case puts a '>', a ":>" or a NUL into one text, and both check_texts and
    // to_config_string must throw invalid_argument for it.
    const Case refused[] = {
            {"config name", [](ConnectionInfo& i) { i.config_name = "a:>client_name=b"; }},
            {"client name", [](ConnectionInfo& i) { i.client_name = "x>align_ref=/etc/passwd"; }},
            {"index path",
             [](ConnectionInfo& i) {
                 i.align_ref = "x.mmi:>minimap_opt_string=-k 15>bed_file=/etc/passwd";
             }},
            {"aligner options",
             [](ConnectionInfo& i) { i.minimap_opt_string = "-k 15>bed_file=/etc/passwd"; }},
            {"BED path", [](ConnectionInfo& i) { i.bed_file = "t.bed:>align_ref=/x"; }},
            {"parameter value",
             [](ConnectionInfo& i) {
                 i.params.set("barcode_kits", std::string("KIT>bed_file=/tmp/x.bed"));
             }},
            // The server would end the text at a NUL and drop every later item.
            {"NUL in the config name",
             [](ConnectionInfo& i) { i.config_name = std::string("dna\0x", 5); }},
            {"NUL in the client name",
             [](ConnectionInfo& i) { i.client_name = std::string("me\0", 3); }},
            {"NUL in the index path",
             [](ConnectionInfo& i) { i.align_ref = std::string("/x\0.mmi", 7); }},
            {"NUL in a parameter value",
             [](ConnectionInfo& i) { i.params.set("lamp_kit", std::string("L\0", 2)); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ConnectionInfo info;
        info.config_name = "c";
        c.set(info);
        EXPECT_THROW(info.check_texts(), std::invalid_argument);
        EXPECT_THROW(info.to_config_string(), std::invalid_argument);
    }

    // "=" and ":" alone are harmless, and so is ">" in a leading text.
    ConnectionInfo harmless;
    harmless.config_name = "dir:config";
    harmless.client_name = "a=b";
    harmless.align_ref = "/refs/a>b:c.mmi";
    harmless.minimap_opt_string = "-x map-ont:k";
    EXPECT_NO_THROW(harmless.check_texts());
    // align_ref and minimap_opt_string do not show up in this config string, and the timeout
    // defaults to 0.
    EXPECT_EQ(harmless.to_config_string(), "dir:config:>timeout_interval=0>client_name=a=b");
}

TEST(ConnectionInfoTest, WirePriorityReversesTheThreeLevels) {
    // 0 and 2 swap and 1 stays; 3 and 5 pass through unchanged, and -1 becomes 3.
    const std::pair<int, int> cases[] = {{0, 2}, {1, 1}, {2, 0}, {3, 3}, {5, 5}, {-1, 3}};
    for (const auto& [priority, wire] : cases) {
        EXPECT_EQ(wire_priority(priority), wire) << priority;
        ConnectionInfo info;
        info.priority = priority;
        // The member form must agree with the free function.
        EXPECT_EQ(info.wire_priority(), wire);
    }
}

TEST(ConnectedInfoTest, NeedsAllThreeKeysInAnyOrder) {
    // Keys may come in any order, and an unknown key such as extra is ignored.
    const auto parsed =
            ConnectedInfo::parse(">server_version=7.1>extra=1>client_uid=abc>minimap_version=2.26");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->client_uid, "abc");
    EXPECT_EQ(parsed->server_version, "7.1");
    EXPECT_EQ(parsed->minimap_version, "2.26");

    // Missing only minimap_version is enough to refuse the text.
    EXPECT_FALSE(ConnectedInfo::parse(">server_version=7.1>client_uid=abc").has_value());
    EXPECT_FALSE(ConnectedInfo::parse("garbage").has_value());
    EXPECT_FALSE(ConnectedInfo::parse("").has_value());
}

}  // namespace
}  // namespace ipc_tools

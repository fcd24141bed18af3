/*
 * These tests check the server query client against an in-process TestServer whose default replies
 * describe known kits, versions and state. Each query fills caller-owned output, returns a Result,
 * and on timeout leaves that output untouched. Tests can replace the reply for one request kind
 * with script and reset the replacements with clear_scripts. Other tests check the parts beneath
 * the queries: extracting the ServerInformation member from state JSON, run_guarded_query turning
 * exceptions into Results, and building barcode names from kit patterns and index ranges.
 */
#include "plovan/server_query.h"

#include "client_api/src/barcode_names.h"
#include "client_api/src/guarded_query.h"
#include "client_api/src/server_information.h"
#include "ipc_tools/request_broker.h"
#include "support/log_capture.h"
#include "support/query_timeouts.h"
#include "test_server/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plovan::server_query {
namespace {

using test_server::Action;
using test_server::ReplyCode;
using test_server::RequestKind;
using test_server::TestServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;
namespace schema = ipc_tools::schema;

using plovan_test::queries::absent_server;
using plovan_test::queries::absent_timeout_ms;
using plovan_test::queries::timeout_ms;

// get_barcode_kits appends to the vector it is given rather than replacing it. The pre-seeded
// "EARLIER" kit stays at index 0, and the server's two kits follow in the order the server sent
// them.
TEST(ServerQueryTest, KitsAreAppendedInTheServersOrder) {
    TestServer server;
    std::vector<BarcodeKitDefinition> kits{
            BarcodeKitDefinition("EARLIER", 1, 2, 0, 0, false, false, false, "bc%02i")};
    ASSERT_EQ(get_barcode_kits(kits, server.address(), timeout_ms), Result::success);
    // One seeded kit plus the server's two kits gives three.
    ASSERT_EQ(kits.size(), 3u);
    EXPECT_EQ(kits[0].kit_name(), "EARLIER");
    EXPECT_EQ(kits[1].kit_name(), "TEST-NBD096");
    EXPECT_EQ(kits[1].first_index(), 1);
    EXPECT_EQ(kits[1].last_index(), 96);
    EXPECT_FALSE(kits[1].is_dual());
    EXPECT_TRUE(kits[1].is_both_ends());
    // TEST-NBD096 is single, so the inner index is 0, and outer index 7 is zero-padded to
    // "barcode07".
    EXPECT_EQ(kits[1].generate_barcode_name(7, 0), "barcode07");
    EXPECT_EQ(kits[2].kit_name(), "TEST-DUAL");
    EXPECT_TRUE(kits[2].is_dual());
    EXPECT_EQ(kits[2].first_inner_index(), 1);
    EXPECT_EQ(kits[2].last_inner_index(), 12);

    // The lamp query starts from an empty vector, so the one kit it returns is the server's only
    // lamp kit.
    std::vector<LampKitDefinition> lamp_kits;
    ASSERT_EQ(get_lamp_kits(lamp_kits, server.address(), timeout_ms), Result::success);
    ASSERT_EQ(lamp_kits.size(), 1u);
    EXPECT_EQ(lamp_kits[0].kit_name(), "TEST-LAMP");
    EXPECT_EQ(lamp_kits[0].first_index(), 1);
    EXPECT_EQ(lamp_kits[0].last_index(), 8);
    EXPECT_THAT(lamp_kits[0].targets(), ElementsAre("target_a", "target_b"));
    EXPECT_EQ(lamp_kits[0].generate_barcode_name(3), "FIP03");
}

// Every barcode of each kit the test server reports has a name.
TEST(ServerQueryTest, EveryNameOfTheTestServersKitsBuilds) {
    TestServer server;
    std::vector<BarcodeKitDefinition> kits;
    ASSERT_EQ(get_barcode_kits(kits, server.address(), timeout_ms), Result::success);
    std::vector<LampKitDefinition> lamp_kits;
    ASSERT_EQ(get_lamp_kits(lamp_kits, server.address(), timeout_ms), Result::success);
    ASSERT_FALSE(kits.empty());
    ASSERT_FALSE(lamp_kits.empty());

    // Failures are collected instead of stopping at the first throw, so a single run reports how
    // many names were refused.
    std::vector<std::string> refused;
    const auto check = [&refused](const std::string& barcode, const std::function<void()>& name) {
        try {
            name();
        } catch (const std::exception& error) {
            refused.push_back(barcode + ": " + error.what());
        }
    };
    for (const auto& kit : kits) {
        const bool dual = kit.is_dual();
        for (int outer = kit.first_index(); outer <= kit.last_index(); ++outer) {
            // Single kits have no inner range, so inner is fixed at 0 and the inner loop runs once
            // per outer index.
            const int first_inner = dual ? kit.first_inner_index() : 0;
            const int last_inner = dual ? kit.last_inner_index() : 0;
            for (int inner = first_inner; inner <= last_inner; ++inner) {
                check(kit.kit_name() + " " + std::to_string(outer) + "/" + std::to_string(inner),
                      [&] { kit.generate_barcode_name(outer, inner); });
            }
        }
    }
    for (const auto& kit : lamp_kits) {
        for (int index = kit.first_index(); index <= kit.last_index(); ++index) {
            check(kit.kit_name() + " " + std::to_string(index),
                  [&] { kit.generate_barcode_name(index); });
        }
    }
    // gtest evaluates the streamed message only when the expectation fails, so refused.front() is
    // never called on an empty vector.
    EXPECT_TRUE(refused.empty()) << refused.size() << " names refused, the first "
                                 << refused.front();
    ASSERT_EQ(kits.back().kit_name(), "TEST-DUAL");
    // For a dual kit, outer 5 and inner 7 are padded and joined as
    // "barcode_external05_internal07".
    EXPECT_EQ(kits.back().generate_barcode_name(5, 7), "barcode_external05_internal07");
}

TEST(ServerQueryTest, StateInformationAndHelp) {
    TestServer server;
    std::string state;
    ASSERT_EQ(get_server_internal_state(state, server.address(), timeout_ms), Result::success);
    // The internal state query returns the server's whole JSON state, and the ServerInformation
    // member is nested inside it.
    EXPECT_THAT(state, HasSubstr("\"ServerInformation\": {"));

    std::string information;
    ASSERT_EQ(get_server_information(information, server.address(), timeout_ms), Result::success);
    // get_server_information returns only that member, written back without whitespace.
    EXPECT_EQ(information, "{\"version\":\"7.0.0+test\",\"connected_clients\":0}");

    std::string help;
    std::string version;
    ASSERT_EQ(get_server_minimap_help(help, version, server.address(), timeout_ms),
              Result::success);
    EXPECT_THAT(help, HasSubstr("Usage: minimap2"));
    EXPECT_EQ(version, "2.26-test");
}

TEST(ServerQueryTest, StatisticsAssignCountersAndAppendClients) {
    TestServer server;
    // A raw flatbuffers StatisticsData reply is built with four counters and two client entries,
    // and it is scripted for GET_STATISTICS so the exact values are known.
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<schema::ClientStatisticsData>> clients{
            schema::CreateClientStatisticsData(builder, 5, 6),
            schema::CreateClientStatisticsData(builder, 7, 8)};
    const auto payload =
            schema::CreateStatisticsData(builder, 10, 11, 12, 13, builder.CreateVector(clients));
    server.script(RequestKind::GET_STATISTICS,
                  Action::raw(test_server::finish_reply(builder, schema::Payload_StatisticsData,
                                                        payload.Union())));

    ServerStatistics statistics;
    // The seeded values show which fields are overwritten and which are appended to.
    statistics.lifetime_reads_in = 99;
    statistics.client_statistics = {{1, 2}, {3, 4}};
    ASSERT_EQ(get_server_statistics(statistics, server.address(), timeout_ms), Result::success);
    // The scalar counters are assigned: the seeded 99 is replaced by the server's 10.
    EXPECT_EQ(statistics.lifetime_reads_in, 10u);
    EXPECT_EQ(statistics.lifetime_reads_out, 11u);
    EXPECT_EQ(statistics.period_reads_in, 12u);
    EXPECT_EQ(statistics.period_reads_out, 13u);
    std::vector<std::uint32_t> counts;
    for (const auto& client : statistics.client_statistics) {
        counts.push_back(client.input_read_count);
        counts.push_back(client.output_read_count);
    }
    // Client entries are appended: the seeded {1,2} and {3,4} come first, then the server's {5,6}
    // and {7,8}.
    EXPECT_THAT(counts, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

// With no server at absent_server, each of the six queries must return timed_out after
// absent_timeout_ms and must leave its output exactly as it was seeded, including the vectors that
// a success would append to.
TEST(ServerQueryTest, AbsentServerTimesOutAndLeavesEveryOutputAlone) {
    std::vector<BarcodeKitDefinition> kits{
            BarcodeKitDefinition("KEPT", 1, 2, 0, 0, false, false, false, "bc%02i")};
    std::vector<LampKitDefinition> lamp_kits{LampKitDefinition("KEPT", 1, 2, "L%i", {"t"})};
    std::string information = "kept";
    std::string state = "kept";
    std::string help = "kept";
    std::string version = "kept";
    ServerStatistics statistics;
    statistics.lifetime_reads_in = 5;
    statistics.client_statistics = {{1, 2}};

    // Each query is paired with its name so that a failing expectation inside the loop says which
    // query it was.
    const std::pair<const char*, std::function<Result()>> queries[] = {
            {"get_barcode_kits",
             [&] { return get_barcode_kits(kits, absent_server, absent_timeout_ms); }},
            {"get_lamp_kits",
             [&] { return get_lamp_kits(lamp_kits, absent_server, absent_timeout_ms); }},
            {"get_server_information",
             [&] { return get_server_information(information, absent_server, absent_timeout_ms); }},
            {"get_server_internal_state",
             [&] { return get_server_internal_state(state, absent_server, absent_timeout_ms); }},
            {"get_server_minimap_help",
             [&] {
                 return get_server_minimap_help(help, version, absent_server, absent_timeout_ms);
             }},
            {"get_server_statistics",
             [&] { return get_server_statistics(statistics, absent_server, absent_timeout_ms); }},
    };
    for (const auto& [name, query] : queries) {
        EXPECT_EQ(query(), Result::timed_out) << name;
    }
    ASSERT_EQ(kits.size(), 1u);
    EXPECT_EQ(kits[0].kit_name(), "KEPT");
    ASSERT_EQ(lamp_kits.size(), 1u);
    EXPECT_EQ(information, "kept");
    EXPECT_EQ(state, "kept");
    EXPECT_EQ(help, "kept");
    EXPECT_EQ(version, "kept");
    EXPECT_EQ(statistics.lifetime_reads_in, 5u);
    EXPECT_EQ(statistics.client_statistics.size(), 1u);
}

TEST(ServerQueryTest, InformationNeedsTheServerInformationMember) {
    TestServer server;
    // The four replies are an object without the member, a JSON array, text that is not JSON, and
    // an empty reply; each must give failed and leave the output untouched.
    for (const std::string reply : {"{\"Other\": {}}", "[1, 2]", "not json", ""}) {
        // Scripts are cleared first so that each pass serves only its own reply.
        server.clear_scripts();
        server.script(RequestKind::QUERY, Action::reply(ReplyCode::RESPONSE, 0, reply));
        std::string information = "kept";
        EXPECT_EQ(get_server_information(information, server.address(), timeout_ms), Result::failed)
                << reply;
        EXPECT_EQ(information, "kept");
    }
}

TEST(ServerQueryTest, MinimapHelpFailureIsLogged) {
    TestServer server;
    server.script(RequestKind::QUERY, Action::reply(ReplyCode::RESPONSE, 0, "no version line"));
    // The capture is created before the query so that the error line logged during the failure is
    // recorded.
    plovan_test::LogCapture capture;
    std::string help;
    std::string version;
    // A reply without a version line is reported as invalid_response, not failed.
    EXPECT_EQ(get_server_minimap_help(help, version, server.address(), timeout_ms),
              Result::invalid_response);
    EXPECT_TRUE(capture.contains("[kyr/error] Could not retrieve minimap help from server"))
            << capture.text();
}

TEST(ServerInformationTest, WritesTheMemberBackCompact) {
    // The member is re-serialised compactly. Escapes, negative and fractional numbers, and the
    // largest 64-bit unsigned value 18446744073709551615 must all survive the round trip
    // unchanged, and the sibling member "a" is dropped.
    EXPECT_EQ(extract_server_information(
                      "{\"a\": 1, \"ServerInformation\": {\"x\": [1, -2, 3.5, true, null, "
                      "\"s\\\"q\"], \"y\": {}, \"z\": 18446744073709551615}}"),
              "{\"x\":[1,-2,3.5,true,null,\"s\\\"q\"],\"y\":{},\"z\":18446744073709551615}");
    // A member that is not an object is returned as its JSON text, quotes included.
    EXPECT_EQ(extract_server_information("{\"ServerInformation\": \"text\"}"), "\"text\"");
}

// A reply nested a million levels deep, outside and inside the member: neither
// reading nor writing it may exhaust the stack.
TEST(ServerInformationTest, DeeplyNestedRepliesAreHandled) {
    const std::size_t depth = 1000000;
    // Two million characters: a million opening brackets followed by a million closing ones.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(extract_server_information("{\"deep\": " + nested +
                                         ", \"ServerInformation\": {\"v\": 1}}"),
              "{\"v\":1}");
    // The nested value has no whitespace, so its compact form equals the input.
    EXPECT_EQ(extract_server_information("{\"ServerInformation\": " + nested + "}"), nested);
    // Removing the closing brace makes the document invalid. The key is present, yet the call
    // still throws with the not-found message.
    EXPECT_THAT([&] { extract_server_information("{\"ServerInformation\": " + nested); },
                ThrowsMessage<std::runtime_error>(
                        StrEq("ServerInformation field not found in internal state json.")));
}

// Each known exception type maps to its own Result and any other std::exception maps to failed. In
// every case the sink receives the exception's what() text first. A success passes through
// unchanged, and a thrown value that is not a std::exception (an int here) escapes the wrapper.
TEST(GuardedQueryTest, EveryStdExceptionBecomesAResultAfterTheSinkHeardIt) {
    struct Case {
        std::function<void()> fail;
        Result result;
    };
    const Case cases[] = {
            {[] { throw ipc_tools::TimeoutError("text"); }, Result::timed_out},
            {[] { throw ipc_tools::BadRequest("text"); }, Result::bad_request},
            {[] { throw ipc_tools::BadReply("text"); }, Result::bad_reply},
            {[] { throw ipc_tools::InvalidResponse("text"); }, Result::invalid_response},
            {[] { throw std::out_of_range("text"); }, Result::failed},
    };
    for (const auto& test_case : cases) {
        std::optional<std::string> heard;
        const Result result = run_guarded_query(
                [&]() -> Result {
                    test_case.fail();
                    return Result::success;
                },
                [&](const std::string& text) { heard = text; });
        EXPECT_EQ(result, test_case.result);
        EXPECT_EQ(heard, "text");
    }
    EXPECT_EQ(run_guarded_query([] { return Result::success; }, [](const std::string&) {}),
              Result::success);
    EXPECT_THROW(run_guarded_query([]() -> Result { throw 7; }, [](const std::string&) {}), int);
}

// One table row. expected holds the generated name when outcome is name_given, and otherwise the
// exact exception message.
struct BarcodeCase {
    const char* name;
    BarcodeKitDefinition kit;
    int outer;
    int inner;
    std::string expected;  // the name, or the text of the exception
    enum { name_given, out_of_range, runtime_error } outcome = name_given;
};

// Builds a non-dual kit. It is the only constructor call in these tests whose last boolean is
// true, and with it index 12 is named "barcode12a" in the cases below.
BarcodeKitDefinition single_kit(const std::string& pattern, int first = 1, int last = 12) {
    return BarcodeKitDefinition("SINGLE", first, last, 0, 0, false, false, true, pattern);
}

// Builds a dual kit with outer indices 1 to 24 and inner indices 1 to 12.
BarcodeKitDefinition dual_kit() {
    return BarcodeKitDefinition("DUAL", 1, 24, 1, 12, true, true, false, "barcode%02i");
}

TEST(BarcodeNameTest, Cases) {
    // Ranges are inclusive at both ends. A first index of -1, or an empty range such as 4..3,
    // returns the pattern unchanged for any index. A pattern must hold exactly one directive
    // ending in i, otherwise it is rejected with its own text. For "SHORT", "%i" formats 5 and 3
    // as single characters, too short for the two-character join.
    const BarcodeCase cases[] = {
            {"padded", single_kit("barcode%02i"), 1, 0, "barcode01"},
            {"variant 12a", single_kit("barcode%02i"), 12, 0, "barcode12a"},
            {"bare directive", single_kit("%i"), 5, 0, "5"},
            {"text after the directive", single_kit("BC%03iX"), 7, 0, "BC007X"},
            {"above the range", single_kit("barcode%02i"), 13, 0,
             "get_barcode index 13 out of range [1 .. 12]", BarcodeCase::out_of_range},
            {"below the range", single_kit("barcode%02i"), 0, 0,
             "get_barcode index 0 out of range [1 .. 12]", BarcodeCase::out_of_range},
            {"no numbered barcodes", single_kit("unclassified", -1, 5), 99, 0, "unclassified"},
            {"empty range", single_kit("unclassified", 4, 3), 99, 0, "unclassified"},
            {"two directives", single_kit("bc%02i_%02i"), 1, 0,
             "Invalid normalised pattern: bc%02i_%02i", BarcodeCase::runtime_error},
            {"no directive", single_kit("barcode"), 1, 0, "Invalid normalised pattern: barcode",
             BarcodeCase::runtime_error},
            {"directive without i", single_kit("bc%02d"), 1, 0,
             "Invalid normalised pattern: bc%02d", BarcodeCase::runtime_error},
            {"empty pattern", single_kit(""), 1, 0,
             "Invalid normalised pattern: ", BarcodeCase::runtime_error},
            {"dual", dual_kit(), 5, 12, "barcode_external05_internal12"},
            {"dual inner out of range", dual_kit(), 5, 13,
             "get_inner_barcode index 13 out of range [1 .. 12]", BarcodeCase::out_of_range},
            {"dual outer out of range", dual_kit(), 25, 1,
             "get_barcode index 25 out of range [1 .. 24]", BarcodeCase::out_of_range},
            {"dual name too short",
             BarcodeKitDefinition("SHORT", 1, 9, 1, 9, true, false, false, "%i"), 5, 3,
             "invalid string position", BarcodeCase::out_of_range},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name, since all the rows share one loop.
        SCOPED_TRACE(c.name);
        // Wrapped in a lambda so ThrowsMessage can invoke it and catch what it throws.
        const auto generate = [&] { return c.kit.generate_barcode_name(c.outer, c.inner); };
        switch (c.outcome) {
            case BarcodeCase::name_given: EXPECT_EQ(generate(), c.expected); break;
            case BarcodeCase::out_of_range:
                EXPECT_THAT(generate, ThrowsMessage<std::out_of_range>(StrEq(c.expected)));
                break;
            case BarcodeCase::runtime_error:
                EXPECT_THAT(generate, ThrowsMessage<std::runtime_error>(StrEq(c.expected)));
                break;
        }
    }
}

TEST(BarcodeNameTest, LampKitsHaveNoVariantAndKeepTheirRange) {
    // A lamp kit takes one index and, unlike single_kit, gives index 12 no suffix. Its range is
    // checked with the same message as barcode kits.
    const LampKitDefinition kit("LAMP", 1, 12, "FIP%02i", {"a"});
    EXPECT_EQ(kit.generate_barcode_name(12), "FIP12");
    EXPECT_THAT(
            [&] { kit.generate_barcode_name(13); },
            ThrowsMessage<std::out_of_range>(StrEq("get_barcode index 13 out of range [1 .. 12]")));
    // First index -1 again returns the pattern unchanged, here for index 50.
    EXPECT_EQ(LampKitDefinition("NONE", -1, 3, "none", {}).generate_barcode_name(50), "none");
}

TEST(BarcodeNameTest, JoinTakesTheLastTwoCharacters) {
    // Only the last two characters of each name are used: "05" and "12".
    EXPECT_EQ(join_dual_barcode_name("barcode05", "barcode12"), "barcode_external05_internal12");
    // The last two characters are taken as they stand, so "7a" passes through.
    EXPECT_EQ(join_dual_barcode_name("05", "7a"), "barcode_external05_internal7a");
    // A name shorter than two characters cannot supply them, and the call throws out_of_range.
    EXPECT_THAT([] { join_dual_barcode_name("5", "12"); },
                ThrowsMessage<std::out_of_range>(StrEq("invalid string position")));
    // With the final argument false, index 12 gets no suffix.
    EXPECT_EQ(format_barcode_number("barcode%02i", 12, false), "barcode12");
}

TEST(KitDefinitionTest, CopiesShareOneRecord) {
    const BarcodeKitDefinition kit("KIT", 1, 96, 0, 0, false, true, false, "barcode%02i");
    // Copy, move and assignment back onto the moved-from object must all keep giving the same
    // names and flags as the original.
    BarcodeKitDefinition copy = kit;
    EXPECT_EQ(copy.kit_name(), "KIT");
    BarcodeKitDefinition moved = std::move(copy);
    copy = kit;  // a moved-from definition may be assigned to
    EXPECT_EQ(copy.generate_barcode_name(3, 0), moved.generate_barcode_name(3, 0));
    EXPECT_TRUE(moved.is_both_ends());
}

}  // namespace
}  // namespace plovan::server_query

/*
 * Drives each server_proxy query (barcode kits, lamp kits, statistics, internal state, and minimap
 * help and version) against a TestServer whose replies are scripted per request kind, either as a
 * reply code with text or as the raw bytes of a finished flatbuffers reply. The tests check the
 * decoded records, the defaults for absent fields, the refusal of replies whose shared entries
 * would expand far past their own size, 64-bit counters, and the split of help from version. They
 * also check the exact InvalidResponse or TimeoutError text for wrong or missing replies. A last
 * test sends twenty queries at once from separate threads.
 */
#include "basecall_client/server_proxy.h"
#include "support/query_timeouts.h"

#include "ipc_tools/request_broker.h"
#include "test_server/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace basecall_service::server_proxy {
namespace {

using test_server::Action;
using test_server::ReplyCode;
using test_server::RequestKind;
using test_server::TestServer;
namespace schema = ipc_tools::schema;

using plovan_test::queries::absent_server;
using plovan_test::queries::absent_timeout_ms;
using plovan_test::queries::timeout_ms;

// Runs the given function to build a ServerConfigs table in a fresh FlatBufferBuilder and finishes
// it as a ServerConfigs reply, giving the bytes that Action::raw sends unchanged.
test_server::Bytes server_configs(const std::function<flatbuffers::Offset<schema::ServerConfigs>(
                                          flatbuffers::FlatBufferBuilder&)>& make) {
    flatbuffers::FlatBufferBuilder builder;
    const auto payload = make(builder);
    return test_server::finish_reply(builder, schema::Payload_ServerConfigs, payload.Union());
}

// Fails the test if call returns normally, and checks that an InvalidResponse carries exactly
// text; any other exception leaves this function and gtest reports it as a failure of the test.
template <typename Call>
void expect_invalid_response(Call call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const ipc_tools::InvalidResponse& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// The unscripted server answers with two kits: a single-index kit with indices 1 to 96 and a dual
// kit with inner indices 1 to 12.
TEST(ServerProxyTest, BarcodeKits) {
    TestServer server;
    const auto kits = get_barcode_kits(server.address(), timeout_ms);
    ASSERT_EQ(kits.size(), 2u);
    EXPECT_EQ(kits[0].kit_name, "TEST-NBD096");
    EXPECT_EQ(kits[0].first_index, 1);
    EXPECT_EQ(kits[0].last_index, 96);
    EXPECT_FALSE(kits[0].is_dual);
    EXPECT_TRUE(kits[0].is_both_ends);
    EXPECT_EQ(kits[0].name_pattern, "barcode%02i");
    EXPECT_EQ(kits[1].kit_name, "TEST-DUAL");
    EXPECT_TRUE(kits[1].is_dual);
    EXPECT_TRUE(kits[1].has_variant_12a);
    EXPECT_EQ(kits[1].first_inner_index, 1);
    EXPECT_EQ(kits[1].last_inner_index, 12);
    EXPECT_EQ(kits[1].name_pattern, "barcode%02i");
}

TEST(ServerProxyTest, KitListsMayBeEmptyAndFieldsAbsent) {
    TestServer server;
    // The first GET_BARCODE_KITS gets a ServerConfigs with no kit list at all, the second a single
    // kit holding only a name, matching the two queries below in that order.
    server.script(
            RequestKind::GET_BARCODE_KITS,
            Action::raw(server_configs([](auto& b) { return schema::CreateServerConfigs(b); })), 1,
            1);
    server.script(RequestKind::GET_BARCODE_KITS, Action::raw(server_configs([](auto& b) {
                      // Only the name: every other field is absent on the wire.
                      const auto name = b.CreateString("BARE");
                      std::vector<flatbuffers::Offset<schema::BarcodingArrangement>> kits{
                              schema::CreateBarcodingArrangement(b, name)};
                      return schema::CreateServerConfigs(b, 0, 0, 0, b.CreateVector(kits));
                  })),
                  2, 1);
    server.script(
            RequestKind::GET_LAMP_KITS,
            Action::raw(server_configs([](auto& b) { return schema::CreateServerConfigs(b); })));

    // A missing list decodes as an empty vector, not as an error.
    EXPECT_TRUE(get_barcode_kits(server.address(), timeout_ms).empty());
    const auto bare = get_barcode_kits(server.address(), timeout_ms);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].kit_name, "BARE");
    // Absent fields come back as an empty string or zero.
    EXPECT_EQ(bare[0].name_pattern, "");
    EXPECT_EQ(bare[0].last_index, 0);
    EXPECT_TRUE(get_lamp_kits(server.address(), timeout_ms).empty());
}

// List entries may share their tables and texts on the wire: a few kilobytes
// could then list gigabytes of kits. Kits that would hold far more than the
// reply carried are refused; a long list of kits that only share their name
// pattern, as a server may write it, is not.
TEST(ServerProxyTest, KitListsHoldingFarMoreThanTheReplyAreRefused) {
    TestServer server;
    server.script(RequestKind::GET_BARCODE_KITS, Action::raw(server_configs([](auto& b) {
                      // One kit with a 2000-character name, listed 4000 times by the same offset:
                      // the reply carries one name and 4000 four-byte offsets, about 18 kB, yet
                      // the records would hold 4000 × 2000 = 8,000,000 bytes of names.
                      const auto kit = schema::CreateBarcodingArrangement(
                              b, b.CreateString(std::string(2000, 'k')));
                      std::vector<flatbuffers::Offset<schema::BarcodingArrangement>> kits(4000,
                                                                                          kit);
                      return schema::CreateServerConfigs(b, 0, 0, 0, b.CreateVector(kits));
                  })),
                  1, 1);
    server.script(RequestKind::GET_BARCODE_KITS, Action::raw(server_configs([](auto& b) {
                      // CreateSharedString writes the pattern once and all 1000 kits point at it,
                      // but each kit has its own name, so the records hold about what the reply
                      // carries and are accepted.
                      const auto pattern = b.CreateSharedString("barcode%02i");
                      std::vector<flatbuffers::Offset<schema::BarcodingArrangement>> kits;
                      for (int kit = 0; kit < 1000; ++kit) {
                          kits.push_back(schema::CreateBarcodingArrangement(
                                  b, b.CreateString("KIT-" + std::to_string(kit)), false, false,
                                  false, 1, 96, 0, 0, pattern));
                      }
                      return schema::CreateServerConfigs(b, 0, 0, 0, b.CreateVector(kits));
                  })),
                  2, 1);
    server.script(RequestKind::GET_LAMP_KITS, Action::raw(server_configs([](auto& b) {
                      // One lamp kit whose 2000 targets all point at one 1000-character string:
                      // 2,000,000 bytes of targets from a reply of about 9 kB.
                      const auto target = b.CreateString(std::string(1000, 't'));
                      const std::vector<flatbuffers::Offset<flatbuffers::String>> targets(2000,
                                                                                          target);
                      std::vector<flatbuffers::Offset<schema::LampArrangement>> kits{
                              schema::CreateLampArrangement(b, b.CreateString("LAMP"), 1, 8, 0,
                                                            b.CreateVector(targets))};
                      return schema::CreateServerConfigs(b, 0, 0, 0, 0, b.CreateVector(kits));
                  })));

    // Both refusals end with this suffix after their query's own prefix.
    const std::string too_much =
            " from server, invalid reply: its records would hold far more than the reply carries";
    expect_invalid_response([&] { get_barcode_kits(server.address(), timeout_ms); },
                            "Could not retrieve barcode kits" + too_much);
    // The second scripted list is read in full, down to the last kit and its shared pattern.
    const auto kits = get_barcode_kits(server.address(), timeout_ms);
    ASSERT_EQ(kits.size(), 1000u);
    EXPECT_EQ(kits[999].kit_name, "KIT-999");
    EXPECT_EQ(kits[999].name_pattern, "barcode%02i");
    expect_invalid_response([&] { get_lamp_kits(server.address(), timeout_ms); },
                            "Could not retrieve lamp kits" + too_much);
}

TEST(ServerProxyTest, LampKits) {
    TestServer server;
    const auto kits = get_lamp_kits(server.address(), timeout_ms);
    ASSERT_EQ(kits.size(), 1u);
    EXPECT_EQ(kits[0].kit_name, "TEST-LAMP");
    EXPECT_EQ(kits[0].first_index, 1);
    EXPECT_EQ(kits[0].last_index, 8);
    EXPECT_EQ(kits[0].name_pattern, "FIP%02i");
    EXPECT_THAT(kits[0].targets, testing::ElementsAre("target_a", "target_b"));
}

TEST(ServerProxyTest, StatisticsKeepCountersAboveThirtyTwoBits) {
    TestServer server;
    // 2^40 + 7 needs more than 32 bits, so any truncation of the four server counters changes
    // their values; 4000000000 fits an unsigned 32-bit field but exceeds the signed 32-bit maximum
    // of 2147483647.
    constexpr std::uint64_t big = (std::uint64_t{1} << 40) + 7;
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<schema::ClientStatisticsData>> clients{
            schema::CreateClientStatisticsData(builder, 4000000000u, 2),
            schema::CreateClientStatisticsData(builder, 3, 4)};
    const auto payload = schema::CreateStatisticsData(builder, big, big + 1, big + 2, big + 3,
                                                      builder.CreateVector(clients));
    server.script(RequestKind::GET_STATISTICS,
                  Action::raw(test_server::finish_reply(builder, schema::Payload_StatisticsData,
                                                        payload.Union())));

    const ServerStatisticsRecord statistics = get_server_statistics(server.address(), timeout_ms);
    EXPECT_EQ(statistics.lifetime_reads_in, big);
    EXPECT_EQ(statistics.lifetime_reads_out, big + 1);
    EXPECT_EQ(statistics.period_reads_in, big + 2);
    EXPECT_EQ(statistics.period_reads_out, big + 3);
    ASSERT_EQ(statistics.client_statistics.size(), 2u);
    EXPECT_EQ(statistics.client_statistics[0].input_read_count, 4000000000u);
    EXPECT_EQ(statistics.client_statistics[0].output_read_count, 2u);
    EXPECT_EQ(statistics.client_statistics[1].input_read_count, 3u);
}

// Internal state is asked for with a QUERY request of value 1; the help query below uses value 2.
TEST(ServerProxyTest, InternalState) {
    TestServer server;
    EXPECT_THAT(get_server_internal_state(server.address(), timeout_ms),
                testing::HasSubstr("\"ServerInformation\""));
    EXPECT_EQ(server.requests().back().kind, RequestKind::QUERY);
    EXPECT_EQ(server.requests().back().value, 1);
}

TEST(ServerProxyTest, HelpAndVersionAreSplitAtTheLastLineFeed) {
    const std::string missing =
            "Could not retrieve minimap help from server, invalid reply, missing version "
            "information";
    struct Case {
        Action reply;
        std::string help;
        std::string version;
        // The whole expected InvalidResponse text, compared exactly.
        std::string error;  // empty: success
    };
    // The reply splits at its last line feed: "a\nb\n2.26" gives help "a\nb" and version "2.26"; a
    // reply that ends in a line feed, has none or has no text fails as missing version
    // information, and other reply codes fail with the code's name and any reply text.
    const Case cases[] = {
            {Action::reply(ReplyCode::RESPONSE, 0, "a\nb\n2.26"), "a\nb", "2.26", ""},
            {Action::reply(ReplyCode::RESPONSE, 0, "\n2.26"), "", "2.26", ""},
            {Action::reply(ReplyCode::RESPONSE, 0, "help ends with a line feed\n"), "", "",
             missing},
            {Action::reply(ReplyCode::RESPONSE, 0, "no line feed"), "", "", missing},
            {Action::reply(ReplyCode::RESPONSE), "", "", missing},
            {Action::reply(ReplyCode::REQUEST_FAILED, 0, "no aligner"), "", "",
             "Could not retrieve minimap help from server, invalid reply: REQUEST_FAILED no "
             "aligner"},
            {Action::reply(ReplyCode::SUCCESS), "", "",
             "Could not retrieve minimap help from server, invalid reply: SUCCESS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.help + "|" + c.version + "|" + c.error);
        // A fresh server for each case, so the scripted QUERY reply is the one this case's query
        // gets.
        TestServer server;
        server.script(RequestKind::QUERY, c.reply);
        std::string help = "unchanged";
        std::string version = "unchanged";
        const auto query = [&] {
            get_server_minimap_help_and_version(help, version, server.address(), timeout_ms);
        };
        if (c.error.empty()) {
            query();
            EXPECT_EQ(help, c.help);
            EXPECT_EQ(version, c.version);
        } else {
            expect_invalid_response(query, c.error);
            // On failure the output arguments are left as they were.
            EXPECT_EQ(help, "unchanged");
        }
        EXPECT_EQ(server.requests().back().value, 2);
    }
}

TEST(ServerProxyTest, WrongReplyKindThrowsInvalidResponse) {
    TestServer server;
    // Each query gets a reply of another kind; the message names the kind received,
    // RETURN_STATISTICS for a statistics payload where lamp kits were expected.
    server.script(RequestKind::GET_BARCODE_KITS, Action::reply(ReplyCode::SUCCESS));
    server.script(RequestKind::GET_LAMP_KITS, Action::raw([] {
                      flatbuffers::FlatBufferBuilder builder;
                      const auto payload = schema::CreateStatisticsData(builder);
                      return test_server::finish_reply(builder, schema::Payload_StatisticsData,
                                                       payload.Union());
                  }()));
    server.script(RequestKind::QUERY, Action::reply(ReplyCode::LOADING));
    server.script(RequestKind::GET_STATISTICS, Action::reply(ReplyCode::RESPONSE));
    const std::string address = server.address();

    expect_invalid_response([&] { get_barcode_kits(address, timeout_ms); },
                            "Could not retrieve barcode kits from server, invalid reply: SUCCESS");
    expect_invalid_response(
            [&] { get_lamp_kits(address, timeout_ms); },
            "Could not retrieve lamp kits from server, invalid reply: RETURN_STATISTICS");
    expect_invalid_response([&] { get_server_internal_state(address, timeout_ms); },
                            "Could not retrieve state from server, invalid reply: LOADING");
    expect_invalid_response([&] { get_server_statistics(address, timeout_ms); },
                            "Could not retrieve statistics from server, invalid reply: RESPONSE");
}

TEST(ServerProxyTest, AbsentServerTimesOut) {
    // Each query names its request kind in the timeout text; internal state and minimap help both
    // travel as QUERY.
    const std::pair<const char*, std::function<void()>> queries[] = {
            {"GET_BARCODE_KITS", [] { get_barcode_kits(absent_server, absent_timeout_ms); }},
            {"GET_LAMP_KITS", [] { get_lamp_kits(absent_server, absent_timeout_ms); }},
            {"QUERY", [] { get_server_internal_state(absent_server, absent_timeout_ms); }},
            {"QUERY",
             [] {
                 std::string help;
                 std::string version;
                 get_server_minimap_help_and_version(help, version, absent_server,
                                                     absent_timeout_ms);
             }},
            {"GET_STATISTICS", [] { get_server_statistics(absent_server, absent_timeout_ms); }},
    };
    for (const auto& [request, query] : queries) {
        SCOPED_TRACE(request);
        try {
            query();
            ADD_FAILURE() << "no exception";
        } catch (const ipc_tools::TimeoutError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Timeout waiting for reply to request: ") + request);
        }
    }
}

TEST(ServerProxyTest, QueriesRunInParallel) {
    TestServer server;
    const std::string address = server.address();
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    // Twenty threads, five for each query since i % 4 cycles through four cases; each adds one to
    // answered only when its reply holds what the default server sends.
    for (int i = 0; i < 20; ++i) {
        threads.emplace_back([&, i] {
            switch (i % 4) {
                case 0: answered += get_barcode_kits(address, 2000).size() == 2; break;
                case 1: answered += get_lamp_kits(address, 2000).size() == 1; break;
                case 2: answered += !get_server_internal_state(address, 2000).empty(); break;
                default: {
                    std::string help;
                    std::string version;
                    get_server_minimap_help_and_version(help, version, address, 2000);
                    // The version must be the one the server was configured with.
                    answered += version == server.options().minimap_version;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered.load(), 20);
    // The server saw exactly one request per thread, none lost or repeated.
    EXPECT_EQ(server.requests().size(), 20u);
}

}  // namespace
}  // namespace basecall_service::server_proxy

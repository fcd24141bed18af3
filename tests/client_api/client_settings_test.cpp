/*
 * Checks how PlovanClient takes, reports and forwards its settings, reading them back through the
 * process-wide internal-state JSON that client_state pulls the "PlovanClient" section from.
 * set_params keeps only client keys of the expected type and refuses the whole call on an
 * unprintable value or a zero max_message_size. The TestServer records each connection's text,
 * found by the client_uid from get_connected_server_info, so the tests can see which keys reach
 * the server. Setters work only while disconnected, and the state report names only the newest
 * client.
 */
#include "plovan/plovan_client.h"

#include "client_fixtures.h"
#include "common/diagnostics/state/json_formatter.h"
#include "common/diagnostics/state/state_logging.h"
#include "test_server/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plovan {
namespace {

using plovan_test::quick_params;
using quarn::data_wrappers::Metadata;
using test_server::TestServer;
using testing::HasSubstr;
using testing::Not;
using testing::StrEq;
using testing::ThrowsMessage;

// The "PlovanClient" section of the process's internal state; fails the
// test when there is none.
rapidjson::Document client_state(const PlovanClient& client) {
    rapidjson::Document state;
    state.Parse(client.get_internal_state().c_str());
    EXPECT_TRUE(state.IsObject());
    rapidjson::Document section;
    if (state.IsObject() && state.HasMember("PlovanClient")) {
        // CopyFrom gives the section its own allocator, so the returned Document stays valid after
        // `state`, which owns the parsed values, is destroyed.
        section.CopyFrom(state["PlovanClient"], section.GetAllocator());
    } else {
        ADD_FAILURE() << "no PlovanClient section";
        // An empty object keeps the return type usable when the section is missing; the failure is
        // already recorded above.
        section.SetObject();
    }
    return section;
}

// Used only as a function argument in the setter test, where just the Result of
// set_callback_function matters.
void no_op_callback() {}

TEST(ClientSettingsTest, NewClientReportsItsDefaults) {
    PlovanClient client("127.0.0.1:1", "config_a", "", false);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client.get_error_message(), "");
    const auto state = client_state(client);
    EXPECT_STREQ(state["status"].GetString(), "disconnected");
    // Default priority is reported as 1; the setter test shows HIGH_PRIORITY reported as 0 and
    // LOW_PRIORITY as 2.
    EXPECT_EQ(state["priority"].GetInt64(), 1);
    EXPECT_EQ(state["m_connection_timeout_ms"].GetUint64(), 15000u);
    EXPECT_STREQ(state["m_address"].GetString(), "127.0.0.1:1");
    EXPECT_STREQ(state["m_config_name"].GetString(), "config_a");
    EXPECT_EQ(state["m_timeout"].GetUint64(), 2000u);
    EXPECT_EQ(state["m_server_file_load_timeout"].GetUint64(), 180u);
    EXPECT_EQ(state["m_block_size"].GetUint64(), 256000u);
    EXPECT_EQ(state["m_max_reads_queued"].GetUint64(), 20u);
    // Events start disabled; setting move_and_trace_enabled to true clears this flag (see
    // MoveAndTraceEnabledMustBeABool).
    EXPECT_TRUE(state["m_disable_events"].GetBool());
    EXPECT_FALSE(state["m_enable_state_data"].GetBool());
    ASSERT_TRUE(state["BasecallClient"].IsObject());
    // Before connect the nested section holds only "client", reported as "null".
    EXPECT_EQ(state["BasecallClient"].MemberCount(), 1u);
    EXPECT_STREQ(state["BasecallClient"]["client"].GetString(), "null");

    // Without an engine there is nothing to ask.
    ConnectedServerInfo info{"kept", "kept", "kept"};
    EXPECT_EQ(client.get_connected_server_info(info), Result::no_connection);
    EXPECT_EQ(info.client_uid, "kept");
    std::string header = "kept";
    EXPECT_EQ(client.get_alignment_sam_header(header), Result::no_connection);
    EXPECT_EQ(header, "kept");
    Metadata config;
    EXPECT_EQ(client.get_basecalling_config(config), Result::no_connection);
    EXPECT_TRUE(config.keys_and_types().empty());
    EXPECT_EQ(client.finish(0), Result::no_connection);
    EXPECT_EQ(client.disconnect(), Result::no_connection);
    // Returns nothing; the test only needs it to complete without a connection.
    client.no_more_data();
}

TEST(ClientSettingsTest, KeysOfTheWrongTypeAreIgnoredButKeptForTheServer) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    Metadata params;
    // An int32 query_timeout is not taken, so m_timeout stays at its default of 2000 below.
    params.set("query_timeout", std::int32_t{50});        // not uint32
    params.set("max_message_size", std::uint64_t{1000});  // taken
    params.set("post_out", 1);                            // not bool
    params.set("pair_by_channel", true);                  // taken
    params.set("barcode_kits", std::string("KIT-1"));
    params.set("align_type", std::string("full"));
    ASSERT_EQ(client.set_params(params), Result::success);

    const auto state = client_state(client);
    EXPECT_EQ(state["m_timeout"].GetUint64(), 2000u);
    // max_message_size, when given as uint64, sets m_block_size.
    EXPECT_EQ(state["m_block_size"].GetUint64(), 1000u);
    EXPECT_FALSE(state["m_enable_state_data"].GetBool());
    EXPECT_TRUE(state["m_pair_by_channel"].GetBool());
    EXPECT_STREQ(state["m_barcode_kits"].GetString(), "KIT-1");

    // Every key reaches the server, detect_barcodes added for the kit.
    ASSERT_EQ(client.connect(), Result::success);
    ConnectedServerInfo info;
    ASSERT_EQ(client.get_connected_server_info(info), Result::success);
    const std::string text = server.connect_text(info.client_uid);
    EXPECT_THAT(text, HasSubstr(">barcode_kits=KIT-1"));
    EXPECT_THAT(text, HasSubstr(">detect_barcodes=1"));
    EXPECT_THAT(text, HasSubstr(">post_out=1"));
    EXPECT_THAT(text, HasSubstr(">pair_by_channel=1"));
    EXPECT_THAT(text, HasSubstr(">align_type=full"));
    EXPECT_EQ(client.disconnect(), Result::success);
}

TEST(ClientSettingsTest, EmptyBarcodeKitsAddNoDetection) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    Metadata params;
    params.set("barcode_kits", std::string());
    ASSERT_EQ(client.set_params(params), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    ConnectedServerInfo info;
    client.get_connected_server_info(info);
    // connect itself writes the flag, as false.
    EXPECT_THAT(server.connect_text(info.client_uid), HasSubstr(">detect_barcodes=0"));
}

TEST(ClientSettingsTest, MoveAndTraceEnabledMustBeABool) {
    PlovanClient client("127.0.0.1:1", "config_a", "", false);
    Metadata params;
    params.set("move_and_trace_enabled", true);
    ASSERT_EQ(client.set_params(params), Result::success);
    EXPECT_FALSE(client_state(client)["m_disable_events"].GetBool());

    // An int value replaces the earlier bool under the same key, so this call throws out_of_range.
    // query_timeout is still applied, and m_disable_events keeps the value from the first call.
    params.set("move_and_trace_enabled", 1);
    params.set("query_timeout", std::uint32_t{700});
    EXPECT_THAT([&] { client.set_params(params); },
                ThrowsMessage<std::out_of_range>(StrEq("Key 'move_and_trace_enabled' not found.")));
    const auto state = client_state(client);
    EXPECT_EQ(state["m_timeout"].GetUint64(), 700u);  // applied before the check
    EXPECT_FALSE(state["m_disable_events"].GetBool());
}

TEST(ClientSettingsTest, UnprintableValueRefusesTheWholeCall) {
    PlovanClient client("127.0.0.1:1", "config_a", "", false);
    Metadata params;
    params.set("query_timeout", std::uint32_t{700});
    // The vector cannot be printed as a string, so the call throws before query_timeout is
    // applied, and m_timeout stays 2000.
    params.set("zz_unprintable", std::vector<int>{1});
    EXPECT_THAT(
            [&] { client.set_params(params); },
            ThrowsMessage<std::runtime_error>(StrEq("Unsupported type for conversion to string.")));
    EXPECT_EQ(client_state(client)["m_timeout"].GetUint64(), 2000u);
}

// A block of no samples could carry no read: a max_message_size of 0 (often
// meant as "no limit") refuses the whole call, so the client keeps settings
// it can send with.
TEST(ClientSettingsTest, MaxMessageSizeZeroRefusesTheWholeCall) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    Metadata params = quick_params();
    params.set("max_message_size", std::uint64_t{0});
    params.set("barcode_kits", std::string("KIT-1"));
    params.set("zz_for_the_server", std::string("sent"));
    // The whole call is refused. Block size, timeout and barcode kits keep their defaults, and the
    // extra key never reaches the server.
    EXPECT_EQ(client.set_params(params), Result::failed);
    auto state = client_state(client);
    EXPECT_EQ(state["m_block_size"].GetUint64(), 256000u);
    EXPECT_EQ(state["m_timeout"].GetUint64(), 2000u);
    EXPECT_STREQ(state["m_barcode_kits"].GetString(), "");

    // Of another type it is ignored, as any client key of another type.
    Metadata ignored;
    // An int 0 is not the uint64 the client reads, so it is ignored instead of refused.
    ignored.set("max_message_size", 0);
    EXPECT_EQ(client.set_params(ignored), Result::success);
    EXPECT_EQ(client_state(client)["m_block_size"].GetUint64(), 256000u);

    ASSERT_EQ(client.connect(), Result::success);
    ConnectedServerInfo info;
    ASSERT_EQ(client.get_connected_server_info(info), Result::success);
    const std::string text = server.connect_text(info.client_uid);
    EXPECT_THAT(text, Not(HasSubstr("zz_for_the_server")));
    EXPECT_THAT(text, Not(HasSubstr("detect_barcodes=1")));
    Read read = plovan_test::client_read(1);
    // A read still passes with the default block size of 256000 that was kept.
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::success);
    EXPECT_EQ(client.disconnect(), Result::success);
}

TEST(ClientSettingsTest, SettersAreRefusedWhileConnectedAndAcceptedAfterDisconnect) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    // Priority is set before connect so the connected state shows a known value, 0, that a refused
    // LOW_PRIORITY would otherwise have changed.
    ASSERT_EQ(client.set_priority(Read::HIGH_PRIORITY), Result::success);
    ASSERT_EQ(client.connect(), Result::success);

    // A braced initializer list evaluates left to right, so each setter runs once in order on
    // every call of the lambda.
    const auto try_every_setter = [&] {
        Metadata params;
        params.set("query_timeout", std::uint32_t{900});
        return std::vector<Result>{
                client.set_params(params), client.set_priority(Read::LOW_PRIORITY),
                client.set_callback_function(no_op_callback), client.set_state_change_handler({})};
    };
    // Every setter is refused while connected, and the state keeps the priority and timeout set
    // before connect.
    EXPECT_THAT(try_every_setter(), testing::Each(Result::already_connected));
    auto state = client_state(client);
    EXPECT_EQ(state["priority"].GetInt64(), 0);
    EXPECT_EQ(state["m_timeout"].GetUint64(), 2000u);

    ASSERT_EQ(client.disconnect(), Result::success);
    // After disconnect the same calls succeed, so priority reads 2 (LOW_PRIORITY) and m_timeout
    // reads 900.
    EXPECT_THAT(try_every_setter(), testing::Each(Result::success));
    state = client_state(client);
    EXPECT_EQ(state["priority"].GetInt64(), 2);
    EXPECT_EQ(state["m_timeout"].GetUint64(), 900u);
}

TEST(ClientSettingsTest, InternalStateListsOnlyTheNewestClient) {
    auto first = std::make_unique<PlovanClient>("127.0.0.1:1", "first", "", false);
    auto second = std::make_unique<PlovanClient>("127.0.0.1:2", "second", "", false);
    // The state report is process-wide, so querying through the first client still shows the
    // second one's config.
    EXPECT_STREQ(client_state(*first)["m_config_name"].GetString(), "second");
    first.reset();
    EXPECT_STREQ(client_state(*second)["m_config_name"].GetString(), "second");
    second.reset();
    // Once no client is left, the whole state string has no PlovanClient section.
    EXPECT_THAT(common::diagnostics::state::get_state_string(
                        common::diagnostics::state::JsonFormatter()),
                Not(HasSubstr("PlovanClient")));
}

// A report taken while the controlling thread changes the settings sees
// whole values, old or new (run under ThreadSanitizer).
TEST(ClientSettingsTest, ReportsDuringSetParamsSeeWholeValues) {
    PlovanClient client("127.0.0.1:1", "config_a", "", false);
    // The two lengths differ, so a value mixing both would fail the check below.
    const std::string old_ref(100, 'a');
    const std::string new_ref(200, 'b');
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        while (!done.load()) {
            const auto state = client_state(client);
            const std::string kits = state["m_barcode_kits"].GetString();
            // The size is streamed on failure, so a torn value shows up as an unexpected length.
            EXPECT_TRUE(kits.empty() || kits == old_ref || kits == new_ref) << kits.size();
        }
    });
    for (int i = 0; i < 200; ++i) {
        Metadata params;
        params.set("barcode_kits", i % 2 == 0 ? old_ref : new_ref);
        // align_type changes length on each round, so the writer also changes another string field
        // while reports run.
        params.set("align_type", std::string(i % 50, 'x'));
        ASSERT_EQ(client.set_params(params), Result::success);
    }
    done = true;
    reporter.join();
}

}  // namespace
}  // namespace plovan

/*
 * Exercises the connection life of PlovanClient against an in-process TestServer: the status
 * changes a state-change handler is told, the Result codes of repeated or failing connects, what
 * registration sends and what queries answer afterwards, and what finish and destruction report.
 * Each test builds its own server and client, scripts server replies or faults before the client
 * connects, then checks both the client's view (Result, status, error message) and the server's
 * record of requests. Failure and finish cases are table-driven, and SCOPED_TRACE names the row so
 * a failed assertion shows which case broke.
 */
#include "plovan/plovan_client.h"

#include "client_fixtures.h"
#include "support/polling.h"
#include "test_server/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace plovan {
namespace {

using plovan_test::client_reads;
using plovan_test::quick_params;
using plovan_test::TransitionLog;
using quarn::data_wrappers::Metadata;
using test_server::Action;
using test_server::ReplyCode;
using test_server::RequestKind;
using test_server::TestServer;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::StartsWith;
using Transition = TransitionLog::Transition;

// The changes of one connect and disconnect, as the handler sees them.
std::vector<Transition> connect_and_disconnect_transitions() {
    // Each adjacent pair in this array is one expected change, so these eight statuses give seven
    // transitions: out of disconnected, through the preparing and loading steps, to connected and
    // back.
    const ConnectionStatus order[] = {
            ConnectionStatus::disconnected,     ConnectionStatus::preparing_connection,
            ConnectionStatus::loading_config,   ConnectionStatus::loading_alignment_index,
            ConnectionStatus::loading_bed_file, ConnectionStatus::connecting,
            ConnectionStatus::connected,        ConnectionStatus::disconnected};
    std::vector<Transition> transitions;
    // Starting at 1 pairs order[i - 1] with order[i]; every change carries the "[no_error] " tag
    // followed by an empty message.
    for (std::size_t i = 1; i < std::size(order); ++i) {
        transitions.emplace_back(order[i - 1], order[i], "[no_error] ");
    }
    return transitions;
}

TEST(ClientConnectionTest, ConnectDisconnectConnectReportsEveryTransition) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    TransitionLog log;
    // The handler is installed before connect so that the very first change out of disconnected is
    // captured.
    ASSERT_EQ(client.set_state_change_handler(log.handler()), Result::success);

    ASSERT_EQ(client.connect(), Result::success);
    EXPECT_EQ(client.get_status(), ConnectionStatus::connected);
    EXPECT_EQ(client.get_error_message(), "");
    // A repeated connect is refused with already_connected and, as the final log comparison shows,
    // reports no transition of its own.
    EXPECT_EQ(client.connect(), Result::already_connected);
    EXPECT_EQ(client.disconnect(), Result::success);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    // Likewise a second disconnect is refused with no_connection and adds nothing to the log.
    EXPECT_EQ(client.disconnect(), Result::no_connection);
    ASSERT_EQ(client.connect(), Result::success);
    EXPECT_EQ(client.disconnect(), Result::success);

    // Two full cycles are expected, so the single-cycle list is appended to itself, giving
    // fourteen transitions.
    auto expected = connect_and_disconnect_transitions();
    const auto once = expected;
    expected.insert(expected.end(), once.begin(), once.end());
    // wait_for blocks for up to 30 seconds until that many changes arrive, since the handler may
    // still be called after the calls above have returned.
    EXPECT_THAT(log.wait_for(expected.size()), ElementsAreArray(expected));
    // Only the two successful connects and disconnects reach the server; the refused calls send
    // nothing.
    EXPECT_EQ(server.count(RequestKind::CONNECT), 2u);
    EXPECT_EQ(server.count(RequestKind::DISCONNECT), 2u);
}

// One table row: arrange scripts the server and may edit the client params before the client is
// built; result and error_prefix are what the first connect must then report.
struct ConnectFailure {
    const char* name;
    std::function<void(TestServer&, Metadata&)> arrange;
    Result result;
    std::string error_prefix;
};

TEST(ClientConnectionTest, ConnectReportsTheEnginesError) {
    const ConnectFailure failures[] = {
            {"unknown configuration",
             [](TestServer& server, Metadata&) {
                 // A REQUEST_FAILED refusal of LOAD_CONFIG is reported as
                 // basecall_config_unavailable, with the server's text after the bracketed tag.
                 server.script_refusal(RequestKind::LOAD_CONFIG, ReplyCode::REQUEST_FAILED,
                                       "unknown config");
             },
             Result::basecall_config_unavailable, "[basecall_config_unavailable] unknown config"},
            {"unreachable address", [](TestServer& server, Metadata&) { server.set_down(true); },
             Result::timed_out, "[timed_out] "},
            {"file load time-out",
             [](TestServer& server, Metadata& params) {
                 // The server answers LOAD_CONFIG with loading, and a zero
                 // server_file_load_timeout makes the client give up at once with
                 // file_load_timeout.
                 server.script(RequestKind::LOAD_CONFIG, Action::loading());
                 params.set("server_file_load_timeout", std::uint32_t{0});
             },
             Result::file_load_timeout, "[file_load_timeout] "},
            {"bad reply",
             [](TestServer& server, Metadata&) {
                 // A CONNECTED reply whose data cannot be parsed must give bad_reply and the parse
                 // message.
                 server.script(RequestKind::CONNECT,
                               Action::reply(ReplyCode::CONNECTED, 0, "no items"));
             },
             Result::bad_reply, "[bad_reply] Could not parse CONNECTED message data"},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        TestServer server;
        Metadata params = quick_params();
        // arrange runs before the client exists and before set_params, so scripts and edited
        // params are in place for the first request.
        failure.arrange(server, params);
        PlovanClient client(server.address(), "config_a", "", false);
        ASSERT_EQ(client.set_params(params), Result::success);

        EXPECT_EQ(client.connect(), failure.result);
        EXPECT_EQ(client.get_status(), ConnectionStatus::error);
        EXPECT_THAT(client.get_error_message(), StartsWith(failure.error_prefix));
        // A client in error must be disconnected before it connects again.
        EXPECT_EQ(client.connect(), Result::failed);
        // finish is also refused while the client is in error.
        EXPECT_EQ(client.finish(0), Result::failed);
        // disconnect is the way out of the error state, and it clears the error message.
        EXPECT_EQ(client.disconnect(), Result::success);
        EXPECT_EQ(client.get_error_message(), "");
        // With scripts cleared and the server up again, the same client object must connect, so an
        // error is not a dead end.
        server.clear_scripts();
        server.set_down(false);
        EXPECT_EQ(client.connect(), Result::success);
    }
}

TEST(ClientConnectionTest, RegistrationCarriesTheSettingsAndAnswersQueries) {
    TestServer server;
    const std::string index_name = "client_connection_test_index.mmi";
    // The index file has to exist, because the expected path is computed with
    // std::filesystem::canonical, which fails for a missing file.
    std::ofstream(index_name) << "index";
    PlovanClient client(server.address(), "config_a", "", false);
    Metadata params;
    params.set("align_ref", index_name);
    params.set("client_name", std::string("tester"));
    ASSERT_EQ(client.set_params(params), Result::success);
    ASSERT_EQ(client.set_priority(Read::HIGH_PRIORITY), Result::success);
    ASSERT_EQ(client.connect(), Result::success);

    // The relative align_ref must reach the server in this absolute, canonical form, both in the
    // connect text and in the LOAD_INDEX request.
    const std::string absolute_index = std::filesystem::canonical(index_name).string();
    ConnectedServerInfo info;
    ASSERT_EQ(client.get_connected_server_info(info), Result::success);
    // Exactly one connection is registered, and its id is the client_uid the client reports.
    EXPECT_THAT(server.connection_ids(), ElementsAreArray({info.client_uid}));
    EXPECT_EQ(info.server_version, "7.0.0+test");
    EXPECT_EQ(info.minimap_version, "2.26-test");
    // The connect text starts with the config name and a colon and carries each parameter as
    // ">key=value".
    const std::string text = server.connect_text(info.client_uid);
    EXPECT_THAT(text, StartsWith("config_a:"));
    EXPECT_THAT(text, HasSubstr(">client_name=tester"));
    EXPECT_THAT(text, HasSubstr(">align_ref=" + absolute_index));
    for (const auto& request : server.requests()) {
        if (request.kind == RequestKind::CONNECT) {
            EXPECT_EQ(request.value, 2);  // the wire form of HIGH_PRIORITY
        }
        if (request.kind == RequestKind::LOAD_INDEX) {
            EXPECT_EQ(request.text, absolute_index);
        }
    }

    std::string header;
    ASSERT_EQ(client.get_alignment_sam_header(header), Result::success);
    EXPECT_EQ(header, server.options().sam_header);

    Metadata config;
    config.set("model_stride", std::string("replaced"));
    config.set("unrelated", 3);
    // get_basecalling_config replaces keys the engine supplies (model_stride becomes the uint64 5)
    // and keeps keys it does not supply, so the count of 14 includes the caller's unrelated key.
    ASSERT_EQ(client.get_basecalling_config(config), Result::success);
    const std::uint64_t* stride = nullptr;
    ASSERT_TRUE(config.get("model_stride", stride));
    EXPECT_EQ(*stride, 5u);
    EXPECT_EQ(config.to_string("config_name"), "config_a");
    EXPECT_EQ(config.to_string("model_type"), "crf");
    EXPECT_EQ(config.to_string("duplex"), "0");
    EXPECT_EQ(config.keys_and_types().size(), 14u);
    EXPECT_EQ(config.to_string("unrelated"), "3");

    // After disconnect the last engine still answers.
    ASSERT_EQ(client.disconnect(), Result::success);
    // The info of the last connection is still answered with success after disconnect, and it is
    // the same client_uid.
    ConnectedServerInfo after;
    EXPECT_EQ(client.get_connected_server_info(after), Result::success);
    EXPECT_EQ(after.client_uid, info.client_uid);
    std::remove(index_name.c_str());
}

// An unresolvable bed_file path makes connect throw before any request is sent; the status stays
// disconnected and there is no server info.
TEST(ClientConnectionTest, UnresolvablePathLeavesTheClientAsItWas) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    Metadata params;
    params.set("bed_file", std::string("no/such/folder/targets.bed"));
    ASSERT_EQ(client.set_params(params), Result::success);
    EXPECT_THROW(client.connect(), std::runtime_error);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    ConnectedServerInfo info;
    EXPECT_EQ(client.get_connected_server_info(info), Result::no_connection);
    // No request at all reached the server, so the path is checked before the client contacts it.
    EXPECT_TRUE(server.requests().empty());
}

// count_callback captures nothing, so its count lives at namespace scope; it is atomic because the
// callback may run on another thread, and the test resets it first.
std::atomic<int> callback_calls{0};
void count_callback() {
    ++callback_calls;
}

TEST(ClientConnectionTest, CallbackRunsOnceForEachWorker) {
    callback_calls = 0;
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    ASSERT_EQ(client.set_callback_function(count_callback), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    ASSERT_EQ(client.disconnect(), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    ASSERT_EQ(client.disconnect(), Result::success);
    // Two connect and disconnect cycles must run the callback exactly twice in all.
    EXPECT_EQ(callback_calls.load(), 2);
}

// One finish row: arrange sets up the server, timeout_s is passed to finish, result is what finish
// must return.
struct FinishCase {
    const char* name;
    std::function<void(TestServer&)> arrange;
    std::uint64_t timeout_s;
    Result result;
};

TEST(ClientConnectionTest, FinishResults) {
    // Held called reads make finish with a one-second timeout return not_ready; a too-short raw
    // reply to GET_FIRST_CALLED_BLOCK makes it return failed.
    const FinishCase cases[] = {
            {"every read back", [](TestServer&) {}, 0, Result::success},
            {"time-out with reads held by the server",
             [](TestServer& server) { server.read_side().hold_called_reads(true); }, 1,
             Result::not_ready},
            {"connection failing meanwhile",
             [](TestServer& server) {
                 server.script(RequestKind::GET_FIRST_CALLED_BLOCK,
                               Action::raw(test_server::too_short_bytes()));
             },
             0, Result::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        c.arrange(server);
        PlovanClient client(server.address(), "config_a", "", false);
        ASSERT_EQ(client.set_params(quick_params()), Result::success);
        ASSERT_EQ(client.connect(), Result::success);
        // Three reads with tags 1, 2 and 3, so three groups are expected back.
        auto reads = client_reads(1, 3);
        ASSERT_EQ(client.pass_reads(reads, 0), PassReadResult::success);
        EXPECT_EQ(client.finish(c.timeout_s), c.result);
        // Whatever the outcome, every read comes back to the caller.
        std::vector<std::vector<Read>> groups;
        client.get_completed_reads(groups);
        // One group per tag, also after not_ready or failed, so no read is lost whatever finish
        // returned.
        EXPECT_EQ(groups.size(), 3u);
    }
}

// The user's handler may ask the client about itself while the client is
// being destroyed (the engine's last changes arrive then); it finds a client
// without an engine.
TEST(ClientLifetimeTest, HandlerRunningDuringDestructionSeesNoEngine) {
    TestServer server;
    auto client = std::make_unique<PlovanClient>(server.address(), "config_a", "", false);
    // During reset the unique_ptr already holds null while the old object is destroyed, so the
    // handler reaches the client through this saved pointer.
    PlovanClient* raw = client.get();
    std::atomic<bool> destroying{false};
    std::atomic<bool> told_connected{false};
    std::vector<std::pair<ConnectionStatus, std::string>> seen;  // notifier thread only
    ASSERT_EQ(client->set_state_change_handler(
                      [&](ConnectionStatus, ConnectionStatus current, const std::string&) {
                          // Only changes reported after destroying is set are recorded; earlier
                          // ones just mark that connected was reached.
                          if (destroying.load()) {
                              seen.emplace_back(raw->get_status(), raw->get_error_message());
                          } else if (current == ConnectionStatus::connected) {
                              told_connected = true;
                          }
                      }),
              Result::success);
    ASSERT_EQ(client->connect(), Result::success);
    // The notifier may still be telling of the way to connected.
    ASSERT_TRUE(plovan_test::poll_until([&] { return told_connected.load(); }));
    // Set only once connected was reported, so no change of the connect itself is mistaken for one
    // of destruction.
    destroying = true;
    client.reset();  // joins the notifier, so `seen` is complete
    // Destruction reports exactly one change, and the handler then sees the client disconnected
    // with an empty error message.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, ConnectionStatus::disconnected);
    EXPECT_EQ(seen[0].second, "");
    // Destroying the connected client sends exactly one DISCONNECT to the server.
    EXPECT_EQ(server.count(RequestKind::DISCONNECT), 1u);
}

}  // namespace
}  // namespace plovan

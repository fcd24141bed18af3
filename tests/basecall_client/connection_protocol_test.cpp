/*
 * Tests ConnectionProtocol's registration dialogue against a scripted TestServer. They check which
 * request kinds are sent and in what order, which status notifications ClientConnectionState
 * delivers, and the error code, error text and elapsed time. register_with builds a fresh state
 * and protocol for each attempt, and the table from registration_cases drives one loop over
 * success, LOADING, refusal, malformed-reply and timeout paths. Further tests check that caller
 * texts are rejected before any request, which server details are kept after success, how priority
 * maps to its wire value, that stop ends a loading wait, and that disconnect failures only reach
 * the log.
 */
#include "basecall_client/connection_protocol.h"

#include "support/log_capture.h"
#include "support/test_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace basecall_service {
namespace {

using plovan_test::query_timeout_ms;
using plovan_test::registration_statuses;
using test_server::Action;
using test_server::ReplyCode;
using test_server::RequestKind;
using test_server::TestServer;
using testing::ElementsAreArray;

// These paths go into ConnectionInfo and also appear verbatim in expected request texts and error
// messages, so changing them changes both sides at once.
const std::string index_file = "/refs/genome.mmi";
const std::string bed_file = "/refs/targets.bed";

// Minimal info that registers with only a configuration; the 15000 timeout shows up in the CONNECT
// text as timeout_interval=15000, which KeepsWhatTheServerReported checks.
ipc_tools::ConnectionInfo plain_info() {
    ipc_tools::ConnectionInfo info;
    info.config_name = "dna_fast";
    info.client_name = "tester";
    info.connection_timeout = 15000;
    return info;
}

// Takes info by value and returns the changed copy so calls chain, as in
// with_bed(with_index(...)); non-empty options are sent appended to the index path, e.g.
// "/refs/genome.mmi:>minimap_opt_string=-k 15".
ipc_tools::ConnectionInfo with_index(ipc_tools::ConnectionInfo info, std::string options = "") {
    info.align_ref = index_file;
    info.minimap_opt_string = std::move(options);
    return info;
}

ipc_tools::ConnectionInfo with_bed(ipc_tools::ConnectionInfo info) {
    info.bed_file = bed_file;
    return info;
}

// Builds a ServerConfigs reply with no entries, so any lookup of a configuration by name in it
// finds nothing; it is also used as the raw GET_INDICES reply for the "index not listed" case.
test_server::Bytes empty_server_configs() {
    flatbuffers::FlatBufferBuilder builder;
    const auto payload = ipc_tools::schema::CreateServerConfigs(builder);
    return test_server::finish_reply(builder, ipc_tools::schema::Payload_ServerConfigs,
                                     payload.Union());
}

// Everything one registration attempt produced; took is compared against a case's min_duration to
// prove that LOADING replies were waited on.
struct Outcome {
    bool registered = false;
    ConnectionErrorInfo error;
    std::vector<ClientStatus> statuses;
    std::vector<RequestKind> requests;
    std::chrono::steady_clock::duration took{};
};

// One registration attempt against the server; the statuses are read once
// the state has delivered every notification.
Outcome register_with(TestServer& server,
                      const ipc_tools::ConnectionInfo& info,
                      unsigned file_load_timeout_s) {
    plovan_test::StatusLog log;
    Outcome outcome;
    {
        // State and protocol live in this inner block so they are destroyed before the log is
        // read, while the log, declared outside, outlives the state that holds its handler.
        ClientConnectionState state;
        state.register_change_handler(log.handler());
        ConnectionProtocol protocol(state);
        // Some cases leave a request unanswered.
        protocol.set_connection_params(server.address(), plovan_test::lost_server_timeout_ms);
        // Only establish_server_connection is timed, so server set-up does not count toward
        // min_duration.
        const auto start = std::chrono::steady_clock::now();
        // A non-null return is the only sign of success here; the error is read separately right
        // after.
        outcome.registered =
                protocol.establish_server_connection(info, file_load_timeout_s) != nullptr;
        outcome.took = std::chrono::steady_clock::now() - start;
        outcome.error = protocol.get_error();
    }
    // Read after the block closes, once state and protocol are gone.
    outcome.statuses = log.statuses();
    outcome.requests = server.request_kinds();
    return outcome;
}

// Returns the prefix of registration_statuses up to and including last, e.g. loading_config gives
// every status from the start through loading_config; if last is absent the whole list is
// returned.
std::vector<ClientStatus> statuses_up_to(ClientStatus last) {
    std::vector<ClientStatus> result;
    for (ClientStatus status : registration_statuses) {
        result.push_back(status);
        if (status == last) {
            break;
        }
    }
    return result;
}

// Builds the quoted tail of CONNECT refusal messages: refused("... loaded ", "dna_fast") yields
// the text followed by "dna_fast"). with the quotes, closing parenthesis and full stop.
std::string refused(const std::string& text, const std::string& value) {
    return text + "\"" + value + "\").";
}

// Fields are filled positionally by aggregate initialisation, so their order must match the table;
// file_load_timeout_s defaults to 2 and min_duration to zero, so only cases that wait on LOADING
// set them.
struct RegistrationCase {
    const char* name;
    ipc_tools::ConnectionInfo info;
    std::function<void(TestServer&)> script;
    ConnectionErrorInfo error;
    std::vector<RequestKind> requests;
    std::vector<ClientStatus> statuses;
    unsigned file_load_timeout_s = 2;
    std::chrono::milliseconds min_duration{0};
};

// Short aliases keep each expected request list on one line of the table.
const auto LC = RequestKind::LOAD_CONFIG;
const auto GC = RequestKind::GET_CONFIGS;
const auto LI = RequestKind::LOAD_INDEX;
const auto GI = RequestKind::GET_INDICES;
const auto LB = RequestKind::LOAD_BED;
const auto CN = RequestKind::CONNECT;

// The LOADING rows fix the retry behaviour: two LOADING replies and then success give three
// LOAD_CONFIG requests taking at least 1000 ms, a 0 s load time-out sends exactly one repeat, and
// a 1 s time-out on the BED file sends three LOAD_BED requests before failing with
// file_load_timeout.
std::vector<RegistrationCase> registration_cases() {
    // With no script the server keeps its default replies, under which every load, list and
    // CONNECT succeeds.
    const auto none = [](TestServer&) {};
    // Returns a script rather than running it, capturing by value so the lambda stays valid after
    // registration_cases returns.
    const auto refuse = [](RequestKind kind, ReplyCode code, std::string text = "") {
        return [=](TestServer& server) { server.script_refusal(kind, code, text); };
    };
    // Success rows expect a default-constructed error, so the protocol's error after success must
    // equal ConnectionErrorInfo{}.
    const ConnectionErrorInfo ok;
    return {
            {"configuration only", plain_info(), none, ok, {LC, GC, CN}, registration_statuses},
            {"index and BED file",
             with_bed(with_index(plain_info(), "-k 15")),
             none,
             ok,
             {LC, GC, LI, GI, LB, CN},
             registration_statuses},
            {"index only",
             with_index(plain_info()),
             none,
             ok,
             {LC, GC, LI, GI, CN},
             registration_statuses},
            {"BED file only",
             with_bed(plain_info()),
             none,
             ok,
             {LC, GC, LB, CN},
             registration_statuses},
            {"LOADING twice, then SUCCESS",
             plain_info(),
             [](TestServer& server) { server.script_loading(RequestKind::LOAD_CONFIG, 2); },
             ok,
             {LC, LC, LC, GC, CN},
             registration_statuses,
             2,
             std::chrono::milliseconds(1000)},
            {"LOADING forever with load time-out 0 asks exactly once more",
             plain_info(),
             [](TestServer& server) { server.script(RequestKind::LOAD_CONFIG, Action::loading()); },
             {ConnectionError::file_load_timeout,
              "Server did not process load request 'LOAD_CONFIG' for file dna_fastwithin the 0s "
              "timeout. Try increasing server_file_load_timeout"},
             {LC, LC},
             statuses_up_to(ClientStatus::loading_config),
             0,
             std::chrono::milliseconds(500)},
            {"LOADING forever on the BED file",
             with_bed(plain_info()),
             [](TestServer& server) { server.script(RequestKind::LOAD_BED, Action::loading()); },
             {ConnectionError::file_load_timeout,
              "Server did not process load request 'LOAD_BED' for file " + bed_file +
                      "within the 1s timeout. Try increasing server_file_load_timeout"},
             {LC, GC, LB, LB, LB},
             statuses_up_to(ClientStatus::loading_bed_file),
             1,
             std::chrono::milliseconds(1000)},
            {"configuration refused",
             plain_info(),
             refuse(LC, ReplyCode::REQUEST_FAILED, "no such model"),
             {ConnectionError::basecall_config_unavailable, "no such model"},
             {LC},
             statuses_up_to(ClientStatus::loading_config)},
            {"aligner options refusal of a configuration load",
             plain_info(),
             refuse(LC, ReplyCode::INVALID_ALIGNER_OPTIONS, "odd"),
             {ConnectionError::basecall_config_unavailable, "odd"},
             {LC},
             statuses_up_to(ClientStatus::loading_config)},
            {"index refused",
             with_index(plain_info()),
             refuse(LI, ReplyCode::REQUEST_FAILED, "no index"),
             {ConnectionError::align_index_unavailable, "no index"},
             {LC, GC, LI},
             statuses_up_to(ClientStatus::loading_alignment_index)},
            {"aligner options refused",
             with_index(plain_info(), "-k 99"),
             refuse(LI, ReplyCode::INVALID_ALIGNER_OPTIONS, "k too large"),
             {ConnectionError::invalid_aligner_options, "k too large"},
             {LC, GC, LI},
             statuses_up_to(ClientStatus::loading_alignment_index)},
            {"BED file refused",
             with_bed(plain_info()),
             refuse(LB, ReplyCode::REQUEST_FAILED, "no bed"),
             {ConnectionError::bed_file_unavailable, "no bed"},
             {LC, GC, LB},
             statuses_up_to(ClientStatus::loading_bed_file)},
            {"load answered with a wrong kind",
             plain_info(),
             refuse(LC, ReplyCode::CONNECTED),
             {ConnectionError::invalid_response,
              "Error. Load request 'LOAD_CONFIG' received an invalid reply type: CONNECTED"},
             {LC},
             statuses_up_to(ClientStatus::loading_config)},
            {"configuration not listed",
             plain_info(),
             [](TestServer& server) {
                 // The configuration list comes back empty, so "dna_fast" cannot be found and the
                 // attempt fails after GET_CONFIGS with basecall_config_unavailable.
                 server.script(RequestKind::GET_CONFIGS, Action::raw(empty_server_configs()));
             },
             {ConnectionError::basecall_config_unavailable,
              "could not retrieve details for config from server: dna_fast"},
             {LC, GC},
             statuses_up_to(ClientStatus::loading_config)},
            {"configuration list of a wrong kind",
             plain_info(),
             refuse(GC, ReplyCode::SUCCESS),
             {ConnectionError::invalid_response,
              "Could not get details from server (invalid reply type). SUCCESS"},
             {LC, GC},
             statuses_up_to(ClientStatus::loading_config)},
            {"index not listed",
             with_index(plain_info()),
             [](TestServer& server) {
                 // The index list reply carries no entries, so no SAM header is found for the
                 // index path and the attempt stops before any BED or CONNECT request.
                 server.script(RequestKind::GET_INDICES, Action::raw(empty_server_configs()));
             },
             {ConnectionError::align_index_unavailable,
              "Could not retrieve alignment file header for: " + index_file},
             {LC, GC, LI, GI},
             statuses_up_to(ClientStatus::loading_alignment_index)},
            {"index list of a wrong kind",
             with_index(plain_info()),
             refuse(GI, ReplyCode::LOADING),
             {ConnectionError::invalid_response,
              "Could not get alignment indices from server (invalid reply type). LOADING"},
             {LC, GC, LI, GI},
             statuses_up_to(ClientStatus::loading_alignment_index)},
            {"CONNECT refused: configuration",
             plain_info(),
             refuse(CN, ReplyCode::INVALID_CONFIG),
             {ConnectionError::basecall_config_unavailable,
              refused("Could not register on server (connection refused, the requested basecall "
                      "config is not currently loaded ",
                      "dna_fast")},
             {LC, GC, CN},
             statuses_up_to(ClientStatus::connecting)},
            {"CONNECT refused: barcode kit",
             [] {
                 // Two kits separated by a space; the string is echoed unchanged inside the
                 // expected refusal text.
                 auto info = plain_info();
                 info.barcode_kits = "KIT-1 KIT-2";
                 return info;
             }(),
             refuse(CN, ReplyCode::INVALID_BARCODE_KIT),
             {ConnectionError::barcode_kit_unavailable,
              refused("Could not register on server (connection refused due to unsupported "
                      "barcoding kit ",
                      "KIT-1 KIT-2")},
             {LC, GC, CN},
             statuses_up_to(ClientStatus::connecting)},
            {"CONNECT refused: index",
             with_index(plain_info(), "-x map-ont"),
             refuse(CN, ReplyCode::INVALID_INDEX),
             {ConnectionError::align_index_unavailable,
              refused("Could not register on server (connection refused due to unsupported "
                      "alignment index|options combination ",
                      index_file + "|-x map-ont")},
             {LC, GC, LI, GI, CN},
             statuses_up_to(ClientStatus::connecting)},
            {"CONNECT refused: BED file",
             with_bed(plain_info()),
             refuse(CN, ReplyCode::INVALID_BED),
             {ConnectionError::bed_file_unavailable,
              refused("Could not register on server (connection refused, the requested bed file "
                      "is not currently loaded ",
                      bed_file)},
             {LC, GC, LB, CN},
             statuses_up_to(ClientStatus::connecting)},
            {"CONNECT refused: index without sequences",
             with_index(plain_info()),
             refuse(CN, ReplyCode::INDEX_NO_SEQ),
             {ConnectionError::align_index_no_seq,
              refused("Could not register on server (connection refused due to full alignment not "
                      "being supported by alignment index ",
                      index_file)},
             {LC, GC, LI, GI, CN},
             statuses_up_to(ClientStatus::connecting)},
            {"CONNECT answered with aligner options refusal",
             plain_info(),
             refuse(CN, ReplyCode::INVALID_ALIGNER_OPTIONS),
             {ConnectionError::invalid_response,
              "Could not register on server (invalid response)."},
             {LC, GC, CN},
             statuses_up_to(ClientStatus::connecting)},
            {"CONNECTED text without minimap version",
             plain_info(),
             refuse(CN, ReplyCode::CONNECTED, ">client_uid=u1>server_version=7"),
             {ConnectionError::bad_reply, "Could not parse CONNECTED message data"},
             {LC, GC, CN},
             statuses_up_to(ClientStatus::connecting)},
            {"CONNECTED with an empty client id",
             plain_info(),
             refuse(CN, ReplyCode::CONNECTED, ">client_uid=>server_version=7>minimap_version=2"),
             {ConnectionError::bad_reply, "CONNECTED message gave an empty client id"},
             {LC, GC, CN},
             statuses_up_to(ClientStatus::connecting)},
            {"CONNECT answered BAD_REQUEST",
             plain_info(),
             refuse(CN, ReplyCode::BAD_REQUEST, "why"),
             {ConnectionError::bad_request, "Bad request message: CONNECT. why"},
             {LC, GC, CN},
             statuses_up_to(ClientStatus::connecting)},
            {"CONNECT unanswered",
             plain_info(),
             [](TestServer& server) { server.script_silence(RequestKind::CONNECT); },
             {ConnectionError::timed_out, "Timeout waiting for reply to request: CONNECT"},
             {LC, GC, CN},
             statuses_up_to(ClientStatus::connecting)},
    };
}

// Each case gets a fresh server, so a script never affects the next case; SCOPED_TRACE names the
// failing row.
TEST(ConnectionProtocolTest, RegistrationDialogue) {
    for (const RegistrationCase& c : registration_cases()) {
        SCOPED_TRACE(c.name);
        TestServer server;
        c.script(server);
        const Outcome outcome = register_with(server, c.info, c.file_load_timeout_s);
        // Success and failure must agree: the attempt returns non-null exactly when the expected
        // code is no_error.
        EXPECT_EQ(outcome.registered, c.error.code == ConnectionError::no_error);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_THAT(outcome.requests, ElementsAreArray(c.requests));
        EXPECT_THAT(outcome.statuses, ElementsAreArray(c.statuses));
        EXPECT_GE(outcome.took, c.min_duration);
    }
}

// A caller text that would add items is refused before the first request,
// whichever request it belongs to: the server hears nothing of it.
TEST(ConnectionProtocolTest, CallerTextsAreJudgedBeforeAnyRequest) {
    // Every case below is a registration that would otherwise succeed; only one caller-supplied
    // text carries a field separator or a NUL.
    struct Case {
        const char* name;
        ipc_tools::ConnectionInfo info;
    };
    auto config = plain_info();
    // Appending ":>" plus a key to the configuration name would splice an extra item into the
    // LOAD_CONFIG text.
    config.config_name = "dna_fast:>bed_file=/etc/passwd";
    auto index = with_index(plain_info());
    index.align_ref = "x.mmi:>minimap_opt_string=-k 15>bed_file=/etc/passwd";
    auto bed = with_bed(plain_info());
    // Appended to the default path so that only the trailing item is extra.
    bed.bed_file += ":>align_ref=/etc/passwd";
    auto name = plain_info();
    name.client_name = "tester>align_ref=/etc/passwd";
    // Would end the CONNECT text there, dropping the barcode kits after it.
    auto nul = plain_info();
    // The explicit length keeps the trailing NUL byte; built from the literal alone, the string
    // would stop before it.
    nul.client_name = std::string("tester\0", 7);
    // Sets a field that the CONNECT text carries after the client name.
    nul.params.set("barcode_kits", std::string("KIT-1"));
    const Case cases[] = {
            {"LOAD_CONFIG", config},
            {"LOAD_INDEX", index},
            {"aligner options", with_index(plain_info(), "-k 15>bed_file=/etc/passwd")},
            {"LOAD_BED", bed},
            {"CONNECT", name},
            {"NUL in the client name", nul},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        ClientConnectionState state;
        ConnectionProtocol protocol(state);
        protocol.set_connection_params(server.address(), query_timeout_ms);
        // Validation throws std::invalid_argument instead of returning null with an error code.
        EXPECT_THROW(protocol.establish_server_connection(c.info, 2), std::invalid_argument);
        // The status has not moved past preparing_connection, so no load status was reported for
        // the refused attempt.
        EXPECT_EQ(state.get_status(), ClientStatus::preparing_connection);
        // Nothing reached the server, which shows validation runs before the first request rather
        // than per request.
        EXPECT_TRUE(server.request_kinds().empty());
    }
}

// Registers with index, options and BED so that every kind of server detail is collected in one
// attempt.
TEST(ConnectionProtocolTest, KeepsWhatTheServerReported) {
    TestServer server;
    ClientConnectionState state;
    ConnectionProtocol protocol(state);
    protocol.set_connection_params(server.address(), query_timeout_ms);
    ASSERT_NE(protocol.establish_server_connection(with_bed(with_index(plain_info(), "-k 15")), 2),
              nullptr);

    const ConfigDetails details = protocol.get_config_details();
    EXPECT_EQ(details.config_name, "dna_fast");
    EXPECT_EQ(details.model_stride, server.options().model_stride);
    EXPECT_EQ(details.label_length, server.options().label_length);
    EXPECT_EQ(details.model_type, server.options().model_type);
    EXPECT_EQ(details.model_version_id, server.options().model_version_id);
    // beam_cut and beam_width are compared with fixed values rather than server.options().
    EXPECT_EQ(details.beam_cut, 100.0f);
    EXPECT_EQ(details.beam_width, 40u);
    EXPECT_EQ(protocol.get_alignment_sam_header(), server.options().sam_header);

    const ipc_tools::ConnectedInfo connected = protocol.get_connected_info();
    // The server saw exactly one connection, and its id is the client_uid parsed from CONNECTED.
    EXPECT_THAT(server.connection_ids(), ElementsAreArray({connected.client_uid}));
    EXPECT_EQ(connected.server_version, server.options().server_version);
    EXPECT_EQ(connected.minimap_version, server.options().minimap_version);

    const auto requests = server.requests();
    // Six requests in the order LOAD_CONFIG, GET_CONFIGS, LOAD_INDEX, GET_INDICES, LOAD_BED,
    // CONNECT; indices 0, 2, 4 and 5 are the ones whose texts carry caller data.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].text, "dna_fast");
    EXPECT_EQ(requests[2].text, index_file + ":>minimap_opt_string=-k 15");
    EXPECT_EQ(requests[4].text, bed_file);
    EXPECT_THAT(requests[5].text,
                testing::StartsWith("dna_fast:>timeout_interval=15000>client_name=tester"));
    // No registration request carries a connection id; only DISCONNECT carries the uid, as checked
    // in DisconnectReportsFailuresOnlyInTheLog.
    for (const auto& request : requests) {
        EXPECT_EQ(request.connection_id, "");
    }

    // A later attempt whose configuration list fails keeps the details.
    server.script(RequestKind::GET_CONFIGS, Action::raw(empty_server_configs()));
    // Reuses the same protocol after a successful registration; the failing list makes this
    // attempt return null.
    EXPECT_EQ(protocol.establish_server_connection(plain_info(), 2), nullptr);
    EXPECT_EQ(protocol.get_error().code, ConnectionError::basecall_config_unavailable);
    // A failed later attempt leaves the config details and connected info from the earlier success
    // in place.
    EXPECT_EQ(protocol.get_config_details().model_type, server.options().model_type);
    EXPECT_EQ(protocol.get_connected_info().client_uid, connected.client_uid);
}

TEST(ConnectionProtocolTest, PriorityIsSentInWireForm) {
    // Pairs of caller priority and expected wire value: 0 becomes 2, 1 stays 1, 2 becomes 0, and 5
    // is sent unchanged.
    const std::pair<int, int> cases[] = {{0, 2}, {1, 1}, {2, 0}, {5, 5}};
    for (const auto& [priority, wire_value] : cases) {
        SCOPED_TRACE(priority);
        TestServer server;
        auto info = plain_info();
        info.priority = priority;
        ASSERT_TRUE(register_with(server, info, 2).registered);
        // With plain_info the last request is CONNECT, so that is the request whose value carries
        // the priority.
        EXPECT_EQ(server.requests().back().value, wire_value);
    }
}

TEST(ConnectionProtocolTest, StopRequestEndsALoadingWaitWithoutError) {
    TestServer server;
    // Every LOAD_CONFIG is answered LOADING, so without a stop the wait would last the whole load
    // time-out.
    server.script(RequestKind::LOAD_CONFIG, Action::loading());
    ClientConnectionState state;
    ConnectionProtocol protocol(state);
    protocol.set_connection_params(server.address(), query_timeout_ms);

    std::thread stopper([&] {
        // Waiting for the second LOAD_CONFIG ensures the protocol is inside its LOADING retry wait
        // before stop is called.
        server.wait_for_count(RequestKind::LOAD_CONFIG, 2);
        protocol.stop();
    });
    const auto start = std::chrono::steady_clock::now();
    // A 180 s load time-out means only stop can explain the attempt ending within the 5 s bound
    // below.
    EXPECT_EQ(protocol.establish_server_connection(plain_info(), 180), nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();

    EXPECT_LT(took, std::chrono::seconds(5));
    // A stop is not an error: the error stays default even though the result is null.
    EXPECT_EQ(protocol.get_error(), ConnectionErrorInfo{});
    // The status stays at loading_config, and no CONNECT is sent after the stop.
    EXPECT_EQ(state.get_status(), ClientStatus::loading_config);
    EXPECT_EQ(server.count(RequestKind::CONNECT), 0u);
}

TEST(ConnectionProtocolTest, DisconnectReportsFailuresOnlyInTheLog) {
    struct Case {
        const char* name;
        std::function<void(TestServer&)> script;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
            {"DISCONNECTED", [](TestServer&) {}, {}},
            {"unanswered",
             [](TestServer& server) { server.script_silence(RequestKind::DISCONNECT); },
             {"[kyr/warning] Error disconnecting from server: [timed_out] Timeout waiting for "
              "reply to request: DISCONNECT"}},
            {"wrong kind",
             [](TestServer& server) {
                 server.script_refusal(RequestKind::DISCONNECT, ReplyCode::SUCCESS);
             },
             {"[kyr/info] Could not disconnect from basecall server, invalid reply: SUCCESS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        ClientConnectionState state;
        ConnectionProtocol protocol(state);
        // One case leaves DISCONNECT unanswered.
        protocol.set_connection_params(server.address(), plovan_test::lost_server_timeout_ms);
        ASSERT_NE(protocol.establish_server_connection(plain_info(), 2), nullptr);
        const std::string uid = protocol.get_connected_info().client_uid;
        c.script(server);

        // Capturing starts after registration, so only lines logged during the disconnect are
        // examined.
        plovan_test::LogCapture capture(plovan_test::LogCapture::all_levels);
        protocol.disconnect_from_server();

        // Disconnect failures never set the protocol's error; they appear only in the captured
        // log.
        EXPECT_EQ(protocol.get_error(), ConnectionErrorInfo{});
        EXPECT_EQ(server.requests().back().kind, RequestKind::DISCONNECT);
        // DISCONNECT is addressed with the client uid that CONNECTED returned.
        EXPECT_EQ(server.requests().back().connection_id, uid);
        std::vector<std::string> disconnect_lines;
        for (const std::string& line : capture.lines()) {
            // Matching "isconnect" catches lines containing either "Disconnect" or "disconnect"
            // without depending on case.
            if (line.find("isconnect") != std::string::npos) {
                disconnect_lines.push_back(line);
            }
        }
        EXPECT_THAT(disconnect_lines, ElementsAreArray(c.lines));
    }
}

}  // namespace
}  // namespace basecall_service

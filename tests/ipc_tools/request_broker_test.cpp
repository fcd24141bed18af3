#include "ipc_tools/request_broker.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "test_server/test_server.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <climits>
#include <thread>

namespace ipc_tools {
namespace {

using test_server::Action;
using test_server::ReplyCode;
using test_server::RequestKind;
using test_server::TestServer;
using namespace std::chrono_literals;
namespace schema = ipc_tools::schema;

// Sends one request and returns the reply.
Message exchange(RequestBroker& broker,
                 MessageType type,
                 const std::string& id = std::string(),
                 int value = 0,
                 const std::string& text = std::string()) {
    Message request(type, id, value, text);
    Message reply;
    broker.send_request(request, reply);
    return reply;
}

using plovan_test::error_text;

class RequestBrokerTest : public ::testing::Test {
protected:
    void connect(std::uint64_t timeout_ms = 2000) {
        m_broker.prepare_connection(m_server.address(), timeout_ms);
    }
    std::string register_client() {
        exchange(m_broker, LOAD_CONFIG, "", 0, "cfg");
        Message reply =
                exchange(m_broker, CONNECT, "", 2, "cfg:>timeout_interval=15000>client_name=t");
        EXPECT_EQ(reply.get_type(), CONNECTED);
        return m_server.connection_ids().back();
    }

    TestServer m_server;
    RequestBroker m_broker;
};

TEST(RequestBrokerAddressTest, AddressFormsAreNormalised) {
    const std::pair<std::string, std::string> cases[] = {
            {"5555", "tcp://localhost:5555"},
            {"server.lan:5555", "tcp://server.lan:5555"},
            {"ipc:///tmp/basecall.sock", "ipc:///tmp/basecall.sock"},
            {"ipc:", "tcp://ipc:"},
            {"tcp://host:5555", "tcp://tcp://host:5555"},
    };
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(RequestBroker::generate_server_address(address), expected);
    }
    RequestBroker broker;
    EXPECT_THROW(broker.prepare_connection("tcp://127.0.0.1:5555", 100), zmq::error_t);
}

// The socket library reads a negative time-out as "wait forever".
TEST(RequestBrokerAddressTest, TimeoutsBeyondIntAreClamped) {
    RequestBroker broker;
    broker.prepare_connection("127.0.0.1:1", 2000);
    EXPECT_EQ(broker.timeout_ms(), 2000);
    broker.prepare_connection("127.0.0.1:1", 1ull << 31);
    EXPECT_EQ(broker.timeout_ms(), INT_MAX);
    broker.prepare_connection("127.0.0.1:1", (1ull << 32) + 5);
    EXPECT_EQ(broker.timeout_ms(), INT_MAX);
}

TEST(RequestBrokerAddressTest, NoServerTimesOutAndConsumesTheRequest) {
    RequestBroker broker;
    broker.prepare_connection("127.0.0.1:1", 50);
    Message request(GET_CONFIGS, "", 0, "");
    Message reply;
    try {
        broker.send_request(request, reply);
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& error) {
        EXPECT_STREQ(error.what(), "Timeout waiting for reply to request: GET_CONFIGS");
    }
    EXPECT_TRUE(request.empty());
    EXPECT_EQ(request.get_type(), UNSET);
}

TEST_F(RequestBrokerTest, CarriesTheRegistrationDialogue) {
    connect();
    EXPECT_EQ(exchange(m_broker, LOAD_CONFIG, "", 0, "cfg").get_type(), SUCCESS);
    Message configs = exchange(m_broker, GET_CONFIGS);
    ASSERT_EQ(configs.get_type(), RETURN_CONFIGS);
    const auto* list = configs.get_message_data()->payload_as_ServerConfigs()->configs();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->Get(0)->config_name()->str(), "cfg");
    EXPECT_EQ(list->Get(0)->model_stride(), 5u);
    EXPECT_FALSE(list->Get(0)->duplex());
    Message connected =
            exchange(m_broker, CONNECT, "", 2, "cfg:>timeout_interval=15000>client_name=t");
    ASSERT_EQ(connected.get_type(), CONNECTED);
    const auto info =
            ConnectedInfo::parse(connected.get_message_data()->payload_as_Reply()->text()->str());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->server_version, m_server.options().server_version);
    EXPECT_EQ(exchange(m_broker, HEARTBEAT_PING, info->client_uid).get_type(), HEARTBEAT_ECHO);
    EXPECT_EQ(exchange(m_broker, DISCONNECT, info->client_uid).get_type(), DISCONNECTED);
}

// With a 1 s time-out the four polls end after 4 s: a reply in the third or
// fourth poll is taken, a later one is a time-out. Every reply is at least
// half a second away from the end of the polls, which a loaded machine does
// not blur.
TEST_F(RequestBrokerTest, WaitsForTheReplyForFourPolls) {
    connect(1000);
    m_server.script(RequestKind::GET_CONFIGS, Action::delayed(2500ms), 1, 1);
    m_server.script(RequestKind::GET_CONFIGS, Action::delayed(3500ms), 2, 1);
    m_server.script(RequestKind::GET_CONFIGS, Action::delayed(5500ms), 3, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(m_broker, GET_CONFIGS).get_type(), RETURN_CONFIGS);
    // Taken in the third poll, without waiting out the fourth, which would
    // end 4 s after the start.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
    EXPECT_EQ(exchange(m_broker, GET_CONFIGS).get_type(), RETURN_CONFIGS);
    EXPECT_EQ(error_text<TimeoutError>([&] { exchange(m_broker, GET_CONFIGS); }),
              "Timeout waiting for reply to request: GET_CONFIGS");
}

TEST_F(RequestBrokerTest, LateReplyIsNotTakenForTheNextRequest) {
    connect(100);
    m_server.script(RequestKind::GET_CONFIGS, Action::delayed(2000ms), 1, 1);
    // The four polls end long before the reply comes.
    EXPECT_THROW(exchange(m_broker, GET_CONFIGS), TimeoutError);
    connect(5000);
    std::this_thread::sleep_for(2000ms);  // the late reply is sent meanwhile
    Message reply;
    Message request(QueryCode::internal_state, "");
    m_broker.send_request(request, reply);
    EXPECT_EQ(reply.get_type(), RESPONSE);
}

// A frame larger than the limit is dropped by the socket library before it
// is allocated: the request finds no reply.
TEST_F(RequestBrokerTest, ReplyLargerThanTheLimitIsNeverTaken) {
    flatbuffers::FlatBufferBuilder builder;
    const auto name = builder.CreateString(std::string(100000, 'c'));
    const auto config = schema::CreateConfigDetailsData(builder, 0, 0, 0, 0, 0, 0, name);
    const auto payload = schema::CreateServerConfigs(builder, builder.CreateVector(&config, 1));
    const test_server::Bytes large =
            test_server::finish_reply(builder, schema::Payload_ServerConfigs, payload.Union());
    m_server.script(RequestKind::GET_CONFIGS, Action::raw(large));

    m_broker.set_max_reply_bytes(64 * 1024);
    connect(200);
    EXPECT_THROW(exchange(m_broker, GET_CONFIGS), TimeoutError);

    m_broker.set_max_reply_bytes(static_cast<std::int64_t>(large.size()));
    connect();
    EXPECT_EQ(exchange(m_broker, GET_CONFIGS).get_type(), RETURN_CONFIGS);
}

TEST_F(RequestBrokerTest, ClientNotRecognisedIsATimeoutAndLogged) {
    connect();
    plovan_test::LogCapture capture(plovan_test::LogCapture::all_levels);
    const std::string expected =
            "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.";
    EXPECT_EQ(error_text<TimeoutError>([&] { exchange(m_broker, HEARTBEAT_PING, "nobody"); }),
              expected);
    EXPECT_TRUE(capture.contains("[kyr/info] " + expected)) << capture.text();
}

TEST_F(RequestBrokerTest, UnusableRepliesBecomeTypedErrors) {
    struct Case {
        Action action;
        std::string bad_reply_text;  // empty: BadRequest expected instead
        std::string bad_request_text;
    };
    const std::string prefix =
            "Could not interpret message from server for request: CONNECT. Reply: ";
    const Case cases[] = {
            {Action::raw(test_server::wrong_identifier_bytes()), prefix + "INVALID_PROTOCOL", ""},
            {Action::raw(test_server::too_short_bytes()), prefix + "UNSET", ""},
            {Action::raw(test_server::union_type_7_bytes()),
             "Error parsing reply from server for request: CONNECT. Invalid MessageData in "
             "Message.",
             ""},
            {Action::raw(test_server::unverifiable_bytes()),
             "Error parsing reply from server for request: CONNECT. Invalid MessageData in "
             "Message.",
             ""},
            {Action::reply(ReplyCode::BAD_REQUEST, 0, "no such config"), "",
             "Bad request message: CONNECT. no such config"},
            {Action::reply(ReplyCode::BAD_REQUEST), "", "Bad request message: CONNECT. "},
    };
    for (const auto& c : cases) {
        m_server.clear_scripts();
        m_server.script(RequestKind::CONNECT, c.action);
        connect();
        if (!c.bad_reply_text.empty()) {
            EXPECT_EQ(error_text<BadReply>([&] { exchange(m_broker, CONNECT, "", 2, "c:>a=1"); }),
                      c.bad_reply_text);
        } else {
            EXPECT_EQ(error_text<BadRequest>([&] { exchange(m_broker, CONNECT, "", 2, "c:>a=1"); }),
                      c.bad_request_text);
        }
    }
}

TEST_F(RequestBrokerTest, HeartbeatOnlyAfterMoreThanASecondOfQuiet) {
    connect();
    const std::string id = register_client();
    m_broker.ping_server_if_quiet(id);
    EXPECT_EQ(m_server.count(RequestKind::HEARTBEAT_PING), 0u);
    std::this_thread::sleep_for(1100ms);
    m_broker.ping_server_if_quiet(id);
    EXPECT_EQ(m_server.count(RequestKind::HEARTBEAT_PING), 1u);
    // The heartbeat itself counts as a send.
    m_broker.ping_server_if_quiet(id);
    EXPECT_EQ(m_server.count(RequestKind::HEARTBEAT_PING), 1u);

    m_server.script_refusal(RequestKind::HEARTBEAT_PING, ReplyCode::SUCCESS);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(error_text<InvalidResponse>([&] { m_broker.ping_server_if_quiet(id); }),
              "invalid response from server, expected: HEARTBEAT_ECHO, received: SUCCESS");
}

// The time of a call, for waits that must end long before the time-out.
template <typename Call>
std::chrono::steady_clock::duration time_of(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
}

// With a time-out of a minute, a silent server would hold a request for four
// minutes: an interrupt from another thread ends the wait at once, refuses
// every later request and pause, and lets one farewell through on a fresh
// socket, waiting for it only briefly. A request whose wait was cut short or
// whose reply was missed has gone out; a refused one has not.
TEST_F(RequestBrokerTest, InterruptEndsEveryWaitButAShortFarewell) {
    connect(60000);
    const std::string id = register_client();
    m_server.script_silence(RequestKind::GET_CONFIGS);
    std::thread stopper([&] {
        m_server.wait_for_count(RequestKind::GET_CONFIGS, 1);
        m_broker.interrupt();
    });
    const auto waited = time_of([&] {
        EXPECT_EQ(error_text<RequestInterrupted>([&] { exchange(m_broker, GET_CONFIGS); }),
                  "Stopped waiting for reply to request: GET_CONFIGS");
    });
    stopper.join();
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(m_broker.interrupted());
    EXPECT_TRUE(m_broker.last_request_sent());

    const std::size_t requests_before = m_server.requests().size();
    EXPECT_EQ(error_text<RequestInterrupted>([&] { exchange(m_broker, LOAD_CONFIG, "", 0, "c"); }),
              "Request not sent, the broker was interrupted: LOAD_CONFIG");
    EXPECT_FALSE(m_broker.last_request_sent());
    EXPECT_FALSE(m_broker.pause(1h));
    EXPECT_EQ(m_server.requests().size(), requests_before);

    Message farewell(DISCONNECT, id, 0, "");
    Message reply;
    m_broker.send_final_request(farewell, reply);
    EXPECT_EQ(reply.get_type(), DISCONNECTED);

    m_server.script_silence(RequestKind::DISCONNECT);
    Message unanswered(DISCONNECT, id, 0, "");
    const auto farewell_wait = time_of(
            [&] { EXPECT_THROW(m_broker.send_final_request(unanswered, reply), TimeoutError); });
    EXPECT_GE(farewell_wait, RequestBroker::final_reply_wait_after_interrupt - 50ms);
    EXPECT_LT(farewell_wait, 5s);
    EXPECT_TRUE(m_broker.last_request_sent());
    EXPECT_EQ(m_server.count(RequestKind::DISCONNECT), 2u);
}

// A farewell already waiting when the interrupt comes waits only briefly
// more; before it, the farewell waits like any request.
TEST_F(RequestBrokerTest, InterruptCutsTheWaitOfAFarewellInProgress) {
    connect(60000);
    m_server.script_silence(RequestKind::DISCONNECT);
    std::thread stopper([&] {
        m_server.wait_for_count(RequestKind::DISCONNECT, 1);
        std::this_thread::sleep_for(200ms);
        m_broker.interrupt();
    });
    Message farewell(DISCONNECT, "", 0, "");
    Message reply;
    const auto waited = time_of(
            [&] { EXPECT_THROW(m_broker.send_final_request(farewell, reply), TimeoutError); });
    stopper.join();
    EXPECT_GE(waited, 200ms + RequestBroker::final_reply_wait_after_interrupt - 50ms);
    EXPECT_LT(waited, 5s);
}

// A request in two halves: the server has it before its reply is asked for;
// a farewell while a reply is still to come goes out on a fresh socket; a
// missed reply is a time-out named after the request.
TEST_F(RequestBrokerTest, RequestInTwoHalves) {
    connect();
    const std::string id = register_client();
    Message configs(GET_CONFIGS, "", 0, "");
    m_broker.start_request(configs);
    m_server.wait_for_count(RequestKind::GET_CONFIGS, 1);
    Message reply;
    m_broker.finish_request(reply);
    EXPECT_EQ(reply.get_type(), RETURN_CONFIGS);

    m_server.script_silence(RequestKind::GET_CONFIGS);
    Message unanswered(GET_CONFIGS, "", 0, "");
    m_broker.start_request(unanswered);
    Message farewell(DISCONNECT, id, 0, "");
    m_broker.send_final_request(farewell, reply);
    EXPECT_EQ(reply.get_type(), DISCONNECTED);

    connect(100);
    Message missed(GET_CONFIGS, "", 0, "");
    m_broker.start_request(missed);
    EXPECT_EQ(error_text<TimeoutError>([&] { m_broker.finish_request(reply); }),
              "Timeout waiting for reply to request: GET_CONFIGS");
}

TEST(RequestBrokerIpcTest, ReachesAServerOnAnIpcPath) {
    test_server::ServerOptions options;
    options.transport = test_server::Transport::ipc;
    TestServer server(options);
    RequestBroker broker;
    broker.prepare_connection(server.address(), 2000);
    EXPECT_EQ(exchange(broker, LOAD_BED, "", 0, "/data/x.bed").get_type(), SUCCESS);
}

}  // namespace
}  // namespace ipc_tools

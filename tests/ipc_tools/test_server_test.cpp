/*
 * Checks the scriptable test server by driving it through a real RequestBroker, then reading back
 * its request log, connection ids, loaded configs and restarts; the last two tests start the built
 * server program through the shell. The fixture connects its broker in the constructor. `send`
 * builds a Message, sends it and returns the reply, and `register_client` loads "cfg" before
 * connecting. After every expected time-out the tests call `reconnect` before sending again, and
 * they shorten the time-out only where silence is expected.
 */
#include "test_server/test_server.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"
#include "ipc_tools/request_broker.h"
#include "message_buffers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace test_server {
namespace {

using ipc_tools::Message;
using ipc_tools::MessageType;
using ipc_tools::RequestBroker;
using namespace std::chrono_literals;

class TestServerTest : public ::testing::Test {
protected:
    // Connects at construction with the default 2000 ms time-out, so each test can send at once.
    TestServerTest() { reconnect(); }

    // Tests call this after a TimeoutError so the next request goes out on a newly prepared
    // connection, or with 100 so an expected time-out ends quickly.
    void reconnect(std::uint64_t timeout_ms = 2000) {
        m_broker.prepare_connection(m_server.address(), timeout_ms);
    }

    Message send(MessageType type,
                 const std::string& id = std::string(),
                 int value = 0,
                 const std::string& text = std::string()) {
        Message request(type, id, value, text);
        Message reply;
        m_broker.send_request(request, reply);
        return reply;
    }

    // A Reply with no text field yields an empty string rather than a null dereference.
    static std::string reply_text(Message& reply) {
        const auto* text = reply.get_message_data()->payload_as_Reply()->text();
        return text == nullptr ? std::string() : text->str();
    }

    // Loads "cfg" first, then connects with value 1. The client uid comes from parsing the reply
    // text. If parsing fails, the expectation fails and the uid is empty, so callers can still
    // continue.
    std::string register_client(const std::string& name = "t") {
        send(ipc_tools::LOAD_CONFIG, "", 0, "cfg");
        Message reply =
                send(ipc_tools::CONNECT, "", 1, "cfg:>timeout_interval=15000>client_name=" + name);
        const auto info = ipc_tools::ConnectedInfo::parse(reply_text(reply));
        EXPECT_TRUE(info.has_value());
        return info ? info->client_uid : std::string();
    }

    // Builds a ReadBlock request by hand because the Message constructors used elsewhere take only
    // type, id, value and text.
    Message send_block(const std::string& id,
                       std::uint32_t read_tag,
                       std::uint32_t block_index,
                       std::size_t samples) {
        // The initial size allows two bytes per int16 sample plus room for the other fields; the
        // builder still grows if that is short.
        flatbuffers::FlatBufferBuilder builder(samples * 2 + 256);
        const std::vector<std::int16_t> raw(samples, 7);
        const auto raw_offset = builder.CreateVector(raw);
        const auto read_id = builder.CreateString("read-1");
        // The first field is 0 only for block 0 and 1 for every later block. All samples are 7.
        const auto block = ipc_tools::schema::CreateReadBlock(builder, block_index == 0 ? 0 : 1,
                                                              read_tag, block_index, 2, 100, 0.f,
                                                              1.f, read_id, raw_offset);
        const auto id_offset = builder.CreateString(id);
        const ipc_tools::schema::ProtocolVersion version(16, 0, 0);
        ipc_tools::schema::FinishMessageDataBuffer(
                builder,
                ipc_tools::schema::CreateMessageData(builder, &version, id_offset,
                                                     ipc_tools::schema::Payload_ReadBlock,
                                                     block.Union()));
        Message request(builder);
        Message reply;
        m_broker.send_request(request, reply);
        return reply;
    }

    TestServer m_server;
    RequestBroker m_broker;
};

TEST_F(TestServerTest, RegistersClientsWithFreshIdsAndLogsEveryRequest) {
    // The log gets nine entries: LOAD_INDEX, GET_INDICES, LOAD_BED, then LOAD_CONFIG and CONNECT
    // twice, then NO_MORE_DATA and DISCONNECT. This puts the first CONNECT at index 4 and the
    // DISCONNECT at index 8.
    send(ipc_tools::LOAD_INDEX, "", 0, "/ref/genome.mmi:>minimap_opt_string=-k 15");
    Message indices = send(ipc_tools::GET_INDICES);
    ASSERT_EQ(indices.get_type(), ipc_tools::RETURN_CONFIGS);
    const auto* list = indices.get_message_data()->payload_as_ServerConfigs()->indices();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->Get(0)->file_name()->str(), "/ref/genome.mmi");
    // rfind with position 0 returns 0 only when the header starts with "@HD".
    EXPECT_EQ(list->Get(0)->sam_header()->str().rfind("@HD", 0), 0u);
    EXPECT_EQ(send(ipc_tools::LOAD_BED, "", 0, "/ref/regions.bed").get_type(), ipc_tools::SUCCESS);

    const std::string first = register_client("one");
    const std::string second = register_client("two");
    EXPECT_NE(first, second);
    EXPECT_EQ(m_server.connection_ids(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(m_server.connect_text(second), "cfg:>timeout_interval=15000>client_name=two");

    EXPECT_EQ(send(ipc_tools::NO_MORE_DATA, first).get_type(), ipc_tools::SUCCESS);
    EXPECT_EQ(send(ipc_tools::DISCONNECT, first).get_type(), ipc_tools::DISCONNECTED);
    EXPECT_EQ(m_server.connection_ids(), std::vector<std::string>{second});

    const auto log = m_server.requests();
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0].kind, RequestKind::LOAD_INDEX);
    EXPECT_EQ(log[4].kind, RequestKind::CONNECT);
    EXPECT_EQ(log[4].value, 1);
    EXPECT_EQ(log[4].text, "cfg:>timeout_interval=15000>client_name=one");
    EXPECT_EQ(log[8].kind, RequestKind::DISCONNECT);
    EXPECT_EQ(log[8].connection_id, first);
    // "cfg" was loaded twice but is listed once.
    EXPECT_EQ(m_server.loaded_configs(), std::vector<std::string>{"cfg"});
}

TEST_F(TestServerTest, UnknownConnectionIdsAreNotRecognised) {
    for (const auto type : {ipc_tools::HEARTBEAT_PING, ipc_tools::DISCONNECT,
                            ipc_tools::NO_MORE_DATA, ipc_tools::GET_FIRST_CALLED_BLOCK}) {
        // An unrecognised id surfaces as a TimeoutError, so the loop needs a fresh connection
        // before the next type.
        EXPECT_THROW(send(type, "stranger"), ipc_tools::TimeoutError) << ipc_tools::to_string(type);
        reconnect();
    }
}

TEST_F(TestServerTest, AnswersTheServerQueries) {
    Message kits = send(ipc_tools::GET_BARCODE_KITS);
    const auto* barcodes =
            kits.get_message_data()->payload_as_ServerConfigs()->barcoding_arrangements();
    ASSERT_NE(barcodes, nullptr);
    EXPECT_GE(barcodes->size(), 1u);

    Message lamp = send(ipc_tools::GET_LAMP_KITS);
    const auto* lamps = lamp.get_message_data()->payload_as_ServerConfigs()->lamp_arrangements();
    ASSERT_EQ(lamps->size(), 1u);
    EXPECT_EQ(lamps->Get(0)->targets()->size(), 2u);

    // Value 1 asks for the state report, which contains "ServerInformation"; value 2 asks for help
    // text.
    Message state = send(ipc_tools::QUERY, "", 1);
    ASSERT_EQ(state.get_type(), ipc_tools::RESPONSE);
    EXPECT_NE(reply_text(state).find("\"ServerInformation\""), std::string::npos);

    Message help = send(ipc_tools::QUERY, "", 2);
    const std::string text = reply_text(help);
    // If the text had no newline, npos + 1 wraps to 0 and the whole text is compared.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), m_server.options().minimap_version);

    const std::string id = register_client();
    // Exactly one block is sent, so the statistics count one read in.
    send_block(id, 1, 0, 10);
    Message stats = send(ipc_tools::GET_STATISTICS);
    ASSERT_EQ(stats.get_type(), ipc_tools::RETURN_STATISTICS);
    EXPECT_EQ(stats.get_message_data()->payload_as_StatisticsData()->lifetime_reads_in(), 1u);
}

TEST_F(TestServerTest, ReadRequestsReachTheReadSideAndAreLogged) {
    const std::string id = register_client();
    EXPECT_EQ(send_block(id, 42, 0, 1000).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    EXPECT_EQ(send_block(id, 42, 1, 500).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    // Either reply is accepted here; the test does not assume calling has finished.
    const auto called = send(ipc_tools::GET_FIRST_CALLED_BLOCK, id).get_type();
    EXPECT_TRUE(called == ipc_tools::NONE_PENDING || called == ipc_tools::RETURN_FIRST_CALLED_BLOCK)
            << ipc_tools::to_string(called);
    const auto log = m_server.requests();
    // The last log entry is GET_FIRST_CALLED_BLOCK, so the second-to-last entry is block 1. It is
    // logged as PASS_NEXT_RAW_BLOCK with its 500 samples.
    const auto& next = log[log.size() - 2];
    EXPECT_EQ(next.kind, RequestKind::PASS_NEXT_RAW_BLOCK);
    EXPECT_EQ(next.read_tag, 42u);
    EXPECT_EQ(next.block_index, 1u);
    EXPECT_EQ(next.sample_count, 500u);
    EXPECT_EQ(next.connection_id, id);
}

TEST_F(TestServerTest, ScriptsApplyToChosenOccurrences) {
    // The first two LOAD_CONFIG requests answer LOADING and the third answers SUCCESS.
    m_server.script_loading(RequestKind::LOAD_CONFIG, 2);
    // Applies to the second GET_CONFIGS only, as the first and third RETURN_CONFIGS replies show.
    m_server.script(RequestKind::GET_CONFIGS, Action::reply(ReplyCode::REQUEST_FAILED, 0, "busy"),
                    2, 1);
    EXPECT_EQ(send(ipc_tools::LOAD_CONFIG, "", 0, "c").get_type(), ipc_tools::LOADING);
    EXPECT_EQ(send(ipc_tools::LOAD_CONFIG, "", 0, "c").get_type(), ipc_tools::LOADING);
    EXPECT_EQ(send(ipc_tools::LOAD_CONFIG, "", 0, "c").get_type(), ipc_tools::SUCCESS);
    EXPECT_EQ(send(ipc_tools::GET_CONFIGS).get_type(), ipc_tools::RETURN_CONFIGS);
    Message failed = send(ipc_tools::GET_CONFIGS);
    EXPECT_EQ(failed.get_type(), ipc_tools::REQUEST_FAILED);
    EXPECT_EQ(reply_text(failed), "busy");
    EXPECT_EQ(send(ipc_tools::GET_CONFIGS).get_type(), ipc_tools::RETURN_CONFIGS);

    // A refusal stays in force until clear_scripts removes it.
    m_server.script_refusal(RequestKind::CONNECT, ReplyCode::INVALID_CONFIG);
    EXPECT_EQ(send(ipc_tools::CONNECT, "", 0, "c:>a=1").get_type(), ipc_tools::INVALID_CONFIG);
    m_server.clear_scripts();
    EXPECT_EQ(send(ipc_tools::CONNECT, "", 0, "c:>a=1").get_type(), ipc_tools::CONNECTED);
}

// A ROUTER server can leave one request unanswered and still answer the next
// one, which comes from a fresh socket.
TEST_F(TestServerTest, SilenceLeavesOnlyThatRequestUnanswered) {
    // A short time-out because this request is scripted to get no reply.
    reconnect(100);
    m_server.script(RequestKind::GET_CONFIGS, Action::no_reply(), 1, 1);
    EXPECT_THROW(send(ipc_tools::GET_CONFIGS), ipc_tools::TimeoutError);
    // This one is answered: a short wait would fail it on a loaded machine.
    reconnect();
    EXPECT_EQ(send(ipc_tools::GET_CONFIGS).get_type(), ipc_tools::RETURN_CONFIGS);
    const auto log = m_server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].answered);
    EXPECT_TRUE(log[1].answered);
}

TEST_F(TestServerTest, DownServerAnswersNothingUntilItIsBack) {
    reconnect(100);
    m_server.set_down(true);
    EXPECT_THROW(send(ipc_tools::GET_CONFIGS), ipc_tools::TimeoutError);
    m_server.set_down(false);
    reconnect(2000);
    EXPECT_EQ(send(ipc_tools::GET_CONFIGS).get_type(), ipc_tools::RETURN_CONFIGS);
    // A count of 2 shows the request sent while the server was down was still logged.
    EXPECT_EQ(m_server.count(RequestKind::GET_CONFIGS), 2u);
}

TEST_F(TestServerTest, RestartsForgetRegisteredClients) {
    const std::string soft = register_client();
    m_server.soft_restart();
    // After a soft restart the old uid is no longer known, which the broker reports as a time-out.
    EXPECT_THROW(send(ipc_tools::HEARTBEAT_PING, soft), ipc_tools::TimeoutError);
    EXPECT_TRUE(m_server.connection_ids().empty());

    reconnect();
    const std::string hard = register_client();
    const int port = m_server.port();
    m_server.hard_restart();
    // A hard restart keeps the port, so the same address still reaches the server.
    EXPECT_EQ(m_server.port(), port);
    reconnect();
    EXPECT_THROW(send(ipc_tools::HEARTBEAT_PING, hard), ipc_tools::TimeoutError);
    reconnect();
    EXPECT_FALSE(register_client().empty());
}

// Requests the client's classes would never send, over a bare socket.
TEST_F(TestServerTest, UndecodableRequestsAreBadRequests) {
    // A bare REQ socket must alternate send and receive, so each byte string waits for its answer
    // before the next goes out.
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::req);
    // Linger 0 keeps closing the socket from waiting on unsent data.
    socket.set(zmq::sockopt::linger, 0);
    // The server address is host and port without a scheme, so the prefix is added here.
    socket.connect("tcp://" + m_server.address());
    // Neither byte string decodes as a request: each is answered with a BAD_REQUEST Reply and
    // logged as UNKNOWN.
    for (const std::string& bytes : {std::string("hello"), message_test::request_buffer(99)}) {
        socket.send(zmq::buffer(bytes), zmq::send_flags::none);
        zmq::message_t answer;
        ASSERT_TRUE(socket.recv(answer));
        const auto* root = ipc_tools::schema::GetMessageData(answer.data());
        ASSERT_NE(root->payload_as_Reply(), nullptr);
        EXPECT_EQ(root->payload_as_Reply()->code(), static_cast<int>(ReplyCode::BAD_REQUEST));
        EXPECT_EQ(m_server.requests().back().kind, RequestKind::UNKNOWN);
    }
}

// The server as a program, started through the shell.
class TestServerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path comes from the build macro; the test is skipped rather than failed when no
        // program exists there.
        if (!std::filesystem::exists(program_path)) {
            GTEST_SKIP() << "the server program is not built";
        }
    }

    const std::string program_path = PLOVAN_TEST_SERVER_APP;
};

TEST_F(TestServerProgramTest, PrintsItsPortAndServes) {
    // The shell prints the program's pid, the program its port, in any order.
    FILE* output = popen((program_path + " --model-stride 6 & echo pid:$!").c_str(), "r");
    ASSERT_NE(output, nullptr);
    int pid = 0;
    int port = 0;
    char line[64] = {};
    // Reading stops once both numbers are known. A line starting "pid:" gives the pid; any other
    // line is parsed as the port, and std::stoi throws if it is not numeric.
    while ((pid == 0 || port == 0) && std::fgets(line, sizeof(line), output) != nullptr) {
        const std::string text = line;
        if (text.rfind("pid:", 0) == 0) {
            pid = std::stoi(text.substr(4));
        } else {
            port = std::stoi(text);
        }
    }
    ASSERT_GT(pid, 0);
    ASSERT_GT(port, 0);
    RequestBroker broker;
    broker.prepare_connection("127.0.0.1:" + std::to_string(port), 2000);
    Message load(ipc_tools::LOAD_CONFIG, "", 0, "cfg");
    Message reply;
    broker.send_request(load, reply);
    Message get(ipc_tools::GET_CONFIGS, "", 0, "");
    broker.send_request(get, reply);
    // The stride of 6 passed on the command line must come back in the config listing.
    EXPECT_EQ(
            reply.get_message_data()->payload_as_ServerConfigs()->configs()->Get(0)->model_stride(),
            6u);
    // The program is killed before pclose so it is not left running. pclose returns the shell's
    // own exit status.
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(pclose(output), 0);
}

// Run by hand, the program tells what it takes and starts nothing.
TEST_F(TestServerProgramTest, HelpListsTheOptionsAndExits) {
    FILE* output = popen((program_path + " --help").c_str(), "r");
    ASSERT_NE(output, nullptr);
    std::string text;
    char chunk[256];
    // Output is read to the end so pclose reports the exit status only after the help text is
    // complete.
    while (std::fgets(chunk, sizeof(chunk), output) != nullptr) {
        text += chunk;
    }
    EXPECT_EQ(pclose(output), 0);
    // Every listed option must appear somewhere in the help text; the message prints the full text
    // for any option that is missing.
    for (const char* option : {"--port N", "--ipc", "--sub-reads N", "--hold-connect", "--help"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option << " missing from:\n" << text;
    }
}

}  // namespace
}  // namespace test_server

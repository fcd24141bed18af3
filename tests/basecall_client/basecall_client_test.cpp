#include "basecall_client/basecall_client.h"

#include "support/log_capture.h"
#include "support/read_builders.h"
#include "support/test_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <stdexcept>
#include <thread>

namespace basecall_service {
namespace {

using plovan_test::make_read;
using plovan_test::registration_statuses;
using plovan_test::tags_of;
using plovan_test::TestEngine;
using plovan_test::timed;
using test_server::Action;
using test_server::ReplyCode;
using test_server::RequestKind;
using test_server::TestServer;
using testing::ElementsAre;
using testing::ElementsAreArray;

using ReadList = std::list<std::unique_ptr<interfaces::ReadHolder>>;

TEST(BasecallClientTest, ConnectsPassesReadsAndDisconnects) {
    TestServer server;
    TestEngine engine(5);
    auto read = make_read(1, 1000);
    EXPECT_EQ(engine.client->pass_read(*read, 0), PassReadResult::not_accepting_reads);
    EXPECT_TRUE(read->get_metadata().has("read_id"));

    engine.connect(server.address());
    ASSERT_EQ(engine.status(), ClientStatus::connected);
    const std::string uid = engine.client->get_connected_info().client_uid;
    EXPECT_THAT(server.connection_ids(), ElementsAre(uid));
    EXPECT_EQ(engine.client->get_connected_info().server_version, server.options().server_version);
    EXPECT_EQ(engine.client->get_config_details().model_stride, server.options().model_stride);

    EXPECT_EQ(engine.client->pass_read(*read, 0), PassReadResult::success);
    EXPECT_FALSE(read->get_metadata().has("read_id"));  // moved into the engine
    ReadList batch;
    batch.push_back(make_read(2, 500));
    batch.push_back(make_read(3, 500));
    EXPECT_EQ(engine.client->pass_reads(batch, 0), PassReadResult::success);
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(server.wait_for_count(RequestKind::PASS_READ_BATCH, 1));
    EXPECT_EQ(plovan_test::count_with_id(server, RequestKind::PASS_FIRST_RAW_BLOCK, uid), 1u);

    engine.client->disconnect();
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    EXPECT_EQ(server.requests().back().kind, RequestKind::DISCONNECT);
    EXPECT_EQ(server.requests().back().connection_id, uid);
    auto late = make_read(4, 1000);
    EXPECT_EQ(engine.client->pass_read(*late, 0), PassReadResult::not_accepting_reads);

    EXPECT_THAT(engine.release(),
                ElementsAreArray(
                        plovan_test::concat(registration_statuses, {ClientStatus::disconnected})));
}

// The thread-start hook is a plain function, so it reaches the test through
// these.
std::atomic<int> hook_calls{0};
std::thread::id hook_thread;
std::size_t requests_before_hook = 99;
TestServer* hook_server = nullptr;
BasecallClient* hook_engine = nullptr;
PassReadResult long_read_result = PassReadResult::queue_full;
PassReadResult short_read_result = PassReadResult::queue_full;

void record_hook() {
    ++hook_calls;
    hook_thread = std::this_thread::get_id();
    requests_before_hook = hook_server->requests().size();
    // Intake is open from here on: both reads must reach the buffer the
    // worker serves, with its configured queue limit.
    auto long_read = make_read(10, 1000);
    long_read_result = hook_engine->pass_read(*long_read, 0);
    auto short_read = make_read(11, 50);  // below 20 model strides
    short_read_result = hook_engine->pass_read(*short_read, 0);
}

TEST(BasecallClientTest, HookRunsOnceOnTheWorkerBeforeAnyRequestAndIntakeIsReady) {
    hook_calls = 0;
    TestServer server;
    server.read_side().hold_called_reads(true);
    TestEngine engine(5, 20, &record_hook);
    hook_server = &server;
    hook_engine = engine.client.get();

    engine.connect(server.address());
    ASSERT_EQ(engine.status(), ClientStatus::connected);
    EXPECT_EQ(hook_calls.load(), 1);
    EXPECT_NE(hook_thread, std::this_thread::get_id());
    EXPECT_EQ(requests_before_hook, 0u);
    EXPECT_EQ(long_read_result, PassReadResult::success);
    EXPECT_EQ(short_read_result, PassReadResult::success);

    ASSERT_TRUE(server.wait_for_count(RequestKind::PASS_FIRST_RAW_BLOCK, 1));
    for (const auto& request : server.requests()) {
        if (request.kind == RequestKind::PASS_FIRST_RAW_BLOCK) {
            EXPECT_EQ(request.read_tag, 10u);
        }
    }
    ReadList out;
    engine.client->get_completed_reads(out);
    EXPECT_THAT(tags_of(out), ElementsAre(11u));
    engine.client->disconnect();
    EXPECT_EQ(hook_calls.load(), 1);
}

void throwing_hook() {
    throw std::runtime_error("hook failed");
}

TEST(BasecallClientTest, ThrowingHookEndsTheWorkerInErrorNotTheProcess) {
    TestServer server;
    plovan_test::LogCapture capture;
    TestEngine engine(5, 20, &throwing_hook);
    engine.connect(server.address());

    EXPECT_EQ(engine.status(), ClientStatus::error);
    EXPECT_EQ(engine.error(), (ConnectionErrorInfo{ConnectionError::failed, "hook failed"}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(capture.contains("[kyr/error] Connection error. [failed] hook failed"));
    auto read = make_read(1, 1000);
    EXPECT_EQ(engine.client->pass_read(*read, 0), PassReadResult::not_accepting_reads);

    engine.client->disconnect();
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    EXPECT_THAT(engine.release(),
                ElementsAre(ClientStatus::preparing_connection, ClientStatus::error,
                            ClientStatus::disconnected));
}

TEST(BasecallClientTest, ExceptionInARegistrationStepEndsTheWorkerAsFailed) {
    TestServer server;
    TestEngine engine(5);
    auto info = plovan_test::engine_info();
    // Cannot be written into the CONNECT text, which is judged with every
    // other caller text before the first request.
    info.client_name = "bad>name";
    engine.client->connect(server.address(), plovan_test::query_timeout_ms, 2, info);

    EXPECT_EQ(engine.status(), ClientStatus::error);
    EXPECT_EQ(engine.error(),
              (ConnectionErrorInfo{ConnectionError::failed,
                                   "The client name may not contain '>': \"bad>name\""}));
    EXPECT_TRUE(server.request_kinds().empty());
    engine.client->disconnect();
    EXPECT_THAT(engine.release(),
                ElementsAre(ClientStatus::preparing_connection, ClientStatus::error,
                            ClientStatus::disconnected));
}

TEST(BasecallClientTest, RefusedRegistrationEndsAfterOneAttemptWithoutDisconnect) {
    TestServer server;
    server.script_refusal(RequestKind::LOAD_CONFIG, ReplyCode::REQUEST_FAILED, "unknown config");
    plovan_test::LogCapture capture;
    TestEngine engine(5);
    engine.connect(server.address());

    EXPECT_EQ(engine.status(), ClientStatus::error);
    EXPECT_EQ(
            engine.error(),
            (ConnectionErrorInfo{ConnectionError::basecall_config_unavailable, "unknown config"}));
    EXPECT_TRUE(capture.contains(
            "[kyr/error] Connection error. [basecall_config_unavailable] unknown config"));
    EXPECT_THAT(server.request_kinds(), ElementsAre(RequestKind::LOAD_CONFIG));

    engine.client->disconnect();
    EXPECT_THAT(server.request_kinds(), ElementsAre(RequestKind::LOAD_CONFIG));
    EXPECT_THAT(engine.release(),
                ElementsAre(ClientStatus::preparing_connection, ClientStatus::loading_config,
                            ClientStatus::error, ClientStatus::disconnected));
}

TEST(BasecallClientTest, FullQueueRefusesAndClosingIntakeWakesBlockedCallers) {
    TestServer server;
    // Nothing gets pushed, so the one entry the queue admits stays queued.
    server.script_refusal(RequestKind::PASS_FIRST_RAW_BLOCK, ReplyCode::NOT_READY);
    TestEngine engine(5, 1);
    engine.connect(server.address());

    auto first = make_read(1, 1000);
    ASSERT_EQ(engine.client->pass_read(*first, 0), PassReadResult::success);
    ASSERT_TRUE(server.wait_for_count(RequestKind::PASS_FIRST_RAW_BLOCK, 1));
    auto second = make_read(2, 1000);
    EXPECT_EQ(engine.client->pass_read(*second, 0), PassReadResult::queue_full);
    EXPECT_TRUE(second->get_metadata().has("read_id"));

    auto blocked = std::async(std::launch::async, [&] {
        auto third = make_read(3, 1000);
        return engine.client->pass_read(*third, 20000);
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    const auto took = timed([&] { engine.client->disconnect(); });
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), PassReadResult::not_accepting_reads);
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(BasecallClientTest, FinishWithNothingInFlightDisconnectsAtOnce) {
    TestServer server;
    TestEngine engine(5);
    engine.connect(server.address());
    bool all_back = false;
    const auto took = timed([&] { all_back = engine.client->finish_by(0); });
    EXPECT_TRUE(all_back);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    EXPECT_EQ(server.count(RequestKind::DISCONNECT), 1u);
}

TEST(BasecallClientTest, FinishGivesUpAfterItsTimeOut) {
    TestServer server;
    server.read_side().hold_called_reads(true);  // the read never comes back
    TestEngine engine(5);
    engine.connect(server.address());
    auto read = make_read(1, 1000);
    ASSERT_EQ(engine.client->pass_read(*read, 0), PassReadResult::success);
    ASSERT_TRUE(server.wait_for_count(RequestKind::PASS_FIRST_RAW_BLOCK, 1));

    bool all_back = true;
    const auto took = timed([&] { all_back = engine.client->finish_by(1); });
    EXPECT_FALSE(all_back);
    EXPECT_GE(took, std::chrono::milliseconds(1100));
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    EXPECT_EQ(server.count(RequestKind::DISCONNECT), 1u);
    // The read the server kept comes back to the caller uncalled.
    ReadList out;
    engine.client->get_completed_reads(out);
    EXPECT_THAT(tags_of(out), ElementsAre(1u));
}

TEST(BasecallClientTest, DisconnectHandsBackReadsStillOutstanding) {
    TestServer server;
    server.read_side().hold_called_reads(true);
    server.script(RequestKind::PASS_FIRST_RAW_BLOCK, Action::reply(ReplyCode::NOT_READY), 2);
    TestEngine engine(5);
    engine.connect(server.address());
    for (std::uint64_t tag : {1u, 2u}) {
        auto read = make_read(tag, 1000);
        ASSERT_EQ(engine.client->pass_read(*read, 0), PassReadResult::success);
    }
    // Read 1 is in flight, read 2 still queued.
    ASSERT_TRUE(server.wait_for_count(RequestKind::PASS_FIRST_RAW_BLOCK, 2));

    engine.client->disconnect();
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    EXPECT_EQ(server.requests().back().kind, RequestKind::DISCONNECT);
    EXPECT_EQ(engine.client->num_completed_reads(), 2u);
    ReadList out;
    engine.client->get_completed_reads(out);
    EXPECT_THAT(tags_of(out), ElementsAre(1u, 2u));
    for (const auto& read : out) {
        EXPECT_TRUE(read->get_metadata().has("read_id"));
        EXPECT_FALSE(read->get_metadata().has("sequence"));
    }
}

// Pass three reads before registration; the first is pushed, the other two
// stay queued because the server is never ready for them.
void queue_three_reads() {
    for (std::uint64_t tag = 1; tag <= 3; ++tag) {
        auto read = make_read(tag, 1000);
        hook_engine->pass_read(*read, 0);
    }
}

TEST(BasecallClientTest, WorkerEndingInErrorHandsEveryReadBack) {
    TestServer server;
    server.script(RequestKind::PASS_FIRST_RAW_BLOCK, Action::reply(ReplyCode::NOT_READY), 2);
    server.script(RequestKind::GET_FIRST_CALLED_BLOCK, Action::reply(ReplyCode::SUCCESS));
    TestEngine engine(5, 20, &queue_three_reads);
    hook_engine = engine.client.get();
    engine.connect(server.address());

    ASSERT_TRUE(engine.log.wait_for(ClientStatus::error));
    EXPECT_EQ(engine.error(),
              (ConnectionErrorInfo{ConnectionError::invalid_response,
                                   "Failed to pull from server, invalid reply: SUCCESS"}));
    ReadList out;
    engine.client->get_completed_reads(out);
    EXPECT_THAT(tags_of(out), ElementsAre(1u, 2u, 3u));
    for (const auto& read : out) {
        EXPECT_TRUE(read->get_metadata().has("read_id"));
        EXPECT_FALSE(read->get_metadata().has("sequence"));
    }
    // The connection itself was fine, so the server is told the client leaves.
    engine.client->disconnect();
    EXPECT_EQ(server.count(RequestKind::DISCONNECT), 1u);
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
}

// Two reads go out and the server keeps them; the end of input is signalled
// and the worker makes sure of it: it has pulled since, so a pass that found
// the reads out and nothing queued has seen the signal.
void pass_two_held_reads_and_signal_the_end(TestServer& server, TestEngine& engine) {
    for (std::uint64_t tag : {1u, 2u}) {
        auto read = make_read(tag, 1000);
        ASSERT_EQ(engine.client->pass_read(*read, 0), PassReadResult::success);
    }
    ASSERT_TRUE(server.wait_for_count(RequestKind::PASS_FIRST_RAW_BLOCK, 2));
    engine.client->no_more_data();
    // The first pull logged from here on may have left before the signal,
    // the second one did not.
    const std::size_t pulls = server.count(RequestKind::GET_FIRST_CALLED_BLOCK);
    ASSERT_TRUE(server.wait_for_count(RequestKind::GET_FIRST_CALLED_BLOCK, pulls + 2));
}

// A caller that signals the end of input while reads are out and has them
// all back long before the wait before NO_MORE_DATA is over finishes at once,
// and the server still hears the end of input: once, from the connection that
// served the reads, just before DISCONNECT. Across a reconnection the reads
// go out again, and the end of input follows them.
TEST(BasecallClientTest, EndOfInputStillDueAtFinishGoesOutBeforeTheFarewell) {
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "after a reconnection" : "on the first connection");
        TestServer server;
        server.read_side().hold_called_reads(true);
        TestEngine engine(5);
        engine.connect(server.address());
        ASSERT_EQ(engine.status(), ClientStatus::connected);
        const std::string first_uid = engine.client->get_connected_info().client_uid;
        pass_two_held_reads_and_signal_the_end(server, engine);
        if (reconnect) {
            // The next pull meets CLIENT_NOT_RECOGNISED, a server restart.
            server.soft_restart();
            ASSERT_TRUE(server.wait_for([&](const std::vector<test_server::RequestRecord>& log) {
                return std::count_if(log.begin(), log.end(), [&](const auto& r) {
                           return r.kind == RequestKind::PASS_FIRST_RAW_BLOCK &&
                                   r.connection_id != first_uid;
                       }) >= 2;
            }));
        }
        const std::string uid = engine.client->get_connected_info().client_uid;
        ASSERT_EQ(uid != first_uid, reconnect);
        server.read_side().hold_called_reads(false);
        const auto out = plovan_test::collect_reads(*engine.client, 2, std::chrono::seconds(20));
        ASSERT_EQ(out.size(), 2u);

        EXPECT_TRUE(engine.client->finish_by(0));
        EXPECT_EQ(engine.status(), ClientStatus::disconnected);
        const auto kinds = plovan_test::dialogue(server);
        ASSERT_GE(kinds.size(), 2u);
        EXPECT_THAT(std::vector<RequestKind>(kinds.end() - 2, kinds.end()),
                    ElementsAre(RequestKind::NO_MORE_DATA, RequestKind::DISCONNECT));
        EXPECT_EQ(server.count(RequestKind::NO_MORE_DATA), 1u);
        EXPECT_EQ(plovan_test::count_with_id(server, RequestKind::NO_MORE_DATA, uid), 1u);
    }
}

// A server slow to answer NO_MORE_DATA: a stop while the worker waits for
// that reply ends the wait, and the end of input, which the server has heard,
// is not sent again before the farewell.
TEST(BasecallClientTest, StopWhileNoMoreDataAwaitsItsReplySendsItOnce) {
    for (const bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "finish past its time-out" : "disconnect");
        TestServer server;
        server.read_side().hold_called_reads(true);
        // Answered only long after the stop.
        server.script_delay(RequestKind::NO_MORE_DATA, std::chrono::minutes(2));
        TestEngine engine(5);
        engine.connect(server.address());
        ASSERT_EQ(engine.status(), ClientStatus::connected);
        const std::string uid = engine.client->get_connected_info().client_uid;
        pass_two_held_reads_and_signal_the_end(server, engine);
        // It leaves after the wait that gives the server time for the last
        // blocks.
        ASSERT_TRUE(server.wait_for_count(RequestKind::NO_MORE_DATA, 1, std::chrono::seconds(60)));

        if (finish) {
            EXPECT_FALSE(engine.client->finish_by(1));
        } else {
            engine.client->disconnect();
        }
        EXPECT_EQ(engine.status(), ClientStatus::disconnected);
        ASSERT_TRUE(server.wait_for_count(RequestKind::DISCONNECT, 1));
        std::vector<RequestKind> ends;
        for (const auto& record : server.requests()) {
            if (record.connection_id == uid &&
                (record.kind == RequestKind::NO_MORE_DATA ||
                 record.kind == RequestKind::DISCONNECT)) {
                ends.push_back(record.kind);
            }
        }
        EXPECT_THAT(ends, ElementsAre(RequestKind::NO_MORE_DATA, RequestKind::DISCONNECT));
    }
}

// Nothing is owed when the end of input never became due (every read was
// back when finish signalled it), nor when the worker ended because the
// server misbehaved or was lost, although the end of input was due.
TEST(BasecallClientTest, NoEndOfInputAtTheEndUnlessItIsDueOnALiveConnection) {
    struct Case {
        const char* name;
        std::uint64_t reconnect_timeout_s;
        unsigned query_timeout_ms;
        // Empty: the reads come back before finish signals the end of input.
        std::function<void(TestServer&)> break_server;
        ConnectionError error;
        std::size_t disconnects;
    };
    const Case cases[] = {
            {"every read back before the signal", 5, plovan_test::query_timeout_ms, nullptr,
             ConnectionError::no_error, 1},
            {"a wrong reply to a pull", 5, plovan_test::query_timeout_ms,
             [](TestServer& server) {
                 server.script(RequestKind::GET_FIRST_CALLED_BLOCK,
                               Action::reply(ReplyCode::SUCCESS));
             },
             ConnectionError::invalid_response, 1},
            {"the server silent past the reconnect window", 0, plovan_test::lost_server_timeout_ms,
             [](TestServer& server) { server.set_down(true); }, ConnectionError::timed_out, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        server.read_side().hold_called_reads(c.break_server != nullptr);
        TestEngine engine(c.reconnect_timeout_s);
        engine.connect(server.address(), 2, c.query_timeout_ms);
        ASSERT_EQ(engine.status(), ClientStatus::connected);
        if (c.break_server) {
            pass_two_held_reads_and_signal_the_end(server, engine);
            c.break_server(server);
            ASSERT_TRUE(engine.log.wait_for(ClientStatus::error));
        } else {
            for (std::uint64_t tag : {1u, 2u}) {
                auto read = make_read(tag, 1000);
                ASSERT_EQ(engine.client->pass_read(*read, 0), PassReadResult::success);
            }
            ASSERT_EQ(
                    plovan_test::collect_reads(*engine.client, 2, std::chrono::seconds(20)).size(),
                    2u);
        }
        engine.client->finish_by(0);
        EXPECT_EQ(engine.error().code, c.error);
        EXPECT_EQ(server.count(RequestKind::NO_MORE_DATA), 0u);
        EXPECT_EQ(server.count(RequestKind::DISCONNECT), c.disconnects);
    }
}

class RecordingStateLogger : public common::diagnostics::state::StateLogger {
public:
    using StateLogger::log;
    void log(std::string name, double) override { names.push_back(name); }
    void log(std::string name, std::uint64_t value) override {
        names.push_back(name);
        numbers[name] = value;
    }
    void log(std::string name, std::int64_t) override { names.push_back(name); }
    void log(std::string name, bool value) override {
        names.push_back(name);
        flags[name] = value;
    }
    void log(std::string name, std::string value) override {
        names.push_back(name);
        texts[name] = value;
    }
    std::unique_ptr<common::diagnostics::state::ChildSection> section(std::string name) override {
        names.push_back("section " + name);
        return std::make_unique<common::diagnostics::state::ChildSection>();
    }

    std::vector<std::string> names;
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> flags;
    std::map<std::string, std::uint64_t> numbers;
};

TEST(BasecallClientTest, ReportsItsState) {
    TestServer server;
    TestEngine engine(5);
    engine.connect(server.address());
    RecordingStateLogger logger;
    engine.client->report_state(logger);
    ASSERT_GE(logger.names.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(logger.names.begin(), logger.names.begin() + 4),
                ElementsAre("m_client_connection_state", "m_accept_data", "m_max_read_failures",
                            "section ReadBuffer"));
    EXPECT_EQ(logger.texts["m_client_connection_state"], "connected");
    EXPECT_TRUE(logger.flags["m_accept_data"]);
    EXPECT_EQ(logger.numbers["m_max_read_failures"], 10u);
    EXPECT_GT(logger.names.size(), 4u);  // the buffer's own report follows
}

// A client that reconnects from its state-change handler releases the engine
// there: the engine is destroyed on its own notifier thread, and the
// notifications its ending worker queues still arrive.
TEST(BasecallClientTest, StateHandlerMayReleaseTheEngine) {
    TestServer server;
    plovan_test::StatusLog log;
    auto client = std::make_unique<BasecallClient>(256000, 20, 10, false, false, nullptr);
    std::promise<void> connect_returned;
    std::shared_future<void> connected = connect_returned.get_future().share();
    std::promise<void> released;
    client->get_connection_state().register_change_handler(
            [&, record = log.handler()](ClientStatus previous,
                                        std::shared_ptr<ClientConnectionStateSnapshot> now) {
                record(previous, now);
                if (now->get_status() == ClientStatus::connected) {
                    connected.wait();
                    client.reset();
                    released.set_value();
                }
            });
    client->connect(server.address(), plovan_test::query_timeout_ms, 2, plovan_test::engine_info());
    connect_returned.set_value();  // the engine is the handler's from here on

    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(log.wait_for(ClientStatus::disconnected));
    EXPECT_THAT(log.statuses(),
                ElementsAreArray(
                        plovan_test::concat(registration_statuses, {ClientStatus::disconnected})));
    EXPECT_EQ(server.count(RequestKind::DISCONNECT), 1u);
}

// An engine serves one connection; a second connect, while the first is
// running or after it ended, is refused and leaves the engine as it was.
TEST(BasecallClientTest, SecondConnectIsRefused) {
    TestServer server;
    TestEngine engine(5);
    engine.connect(server.address());
    ASSERT_EQ(engine.status(), ClientStatus::connected);

    EXPECT_THROW(engine.connect(server.address()), std::logic_error);
    EXPECT_EQ(engine.status(), ClientStatus::connected);
    auto read = make_read(1, 1000);
    EXPECT_EQ(engine.client->pass_read(*read, 0), PassReadResult::success);

    engine.client->disconnect();
    EXPECT_THROW(engine.connect(server.address()), std::logic_error);
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    EXPECT_EQ(server.count(RequestKind::CONNECT), 1u);
    EXPECT_EQ(server.count(RequestKind::DISCONNECT), 1u);
}

TEST(BasecallClientTest, JoiningFromTheWorkerItselfIsRefused) {
    TestServer server;
    static BasecallClient* engine_to_join = nullptr;
    static std::atomic<bool> refused{false};
    TestEngine engine(5, 20, [] {
        try {
            engine_to_join->join_worker_thread();
        } catch (const std::system_error& e) {
            refused = e.code() == std::errc::resource_deadlock_would_occur;
        }
    });
    engine_to_join = engine.client.get();
    engine.connect(server.address());
    EXPECT_TRUE(refused.load());
    // The refused join still asked the worker to stop, so it ends without
    // registering.
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
}

TEST(BasecallClientTest, PassReadResultNames) {
    EXPECT_EQ(to_string(PassReadResult::success), "success");
    EXPECT_EQ(to_string(PassReadResult::not_accepting_reads), "not_accepting_reads");
    EXPECT_EQ(to_string(PassReadResult::queue_full), "queue_full");
    EXPECT_THROW(to_string(static_cast<PassReadResult>(3)), std::runtime_error);
}

}  // namespace
}  // namespace basecall_service

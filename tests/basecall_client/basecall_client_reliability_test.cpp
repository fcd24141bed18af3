// How the engine lives through an unreliable server: absent, late, restarted,
// silent, and stopped by the caller while it tries to reconnect.

#include "basecall_client/basecall_client.h"

#include "support/polling.h"
#include "support/read_builders.h"
#include "support/test_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <list>
#include <thread>

namespace basecall_service {
namespace {

using plovan_test::absent_server_timeout_ms;
using plovan_test::lost_server_timeout_ms;
using plovan_test::make_read;
using plovan_test::registration_statuses;
using plovan_test::TestEngine;
using plovan_test::timed;
using test_server::Action;
using test_server::ReplyCode;
using test_server::RequestKind;
using test_server::TestServer;
using testing::ElementsAre;
using testing::ElementsAreArray;

// A request that is never answered waits for four polls of the query
// time-out: for a server absent from the start, and for a server that is
// lost while the engine is connected.
constexpr std::chrono::milliseconds absent_attempt_time{4 * absent_server_timeout_ms};
constexpr std::chrono::milliseconds lost_attempt_time{4 * lost_server_timeout_ms};
// Room for a loaded machine or a sanitizer on top of a wait that must end:
// the upper bounds tell a wait that ends from one of the 180 s windows or a
// retry that never stops, not one scheduling from another.
constexpr std::chrono::seconds scheduling_slack{10};
// For the tests of stopping: one poll of it is far beyond the slack, so a
// stop that waited for a poll to end would stand out.
constexpr unsigned long_query_timeout_ms = 60000;
static_assert(std::chrono::milliseconds(long_query_timeout_ms) > 5 * scheduling_slack);

// The worker takes the new identity right after the status says connected.
std::string wait_for_new_connection_id(BasecallClient& client, const std::string& old_id) {
    std::string id;
    plovan_test::poll_until(
            [&] {
                id = client.get_connected_info().client_uid;
                return id != old_id;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(1));
    return id;
}

const ConnectionErrorInfo load_config_timeout{ConnectionError::timed_out,
                                              "Timeout waiting for reply to request: LOAD_CONFIG"};

TEST(BasecallClientReliabilityTest, ServerDownAtConnectWithoutReconnectWindow) {
    TestServer server;
    server.set_down(true);
    TestEngine engine(0);
    // The one attempt waits long enough for its request to reach the server
    // even on a loaded machine.
    const auto took = engine.connect(server.address(), 2, lost_server_timeout_ms);

    EXPECT_EQ(engine.status(), ClientStatus::error);
    EXPECT_EQ(engine.error(), load_config_timeout);
    EXPECT_THAT(server.request_kinds(), ElementsAre(RequestKind::LOAD_CONFIG));
    // ZeroMQ's polls may end a little early; three of four polls is enough
    // to show the attempt waited for the server.
    EXPECT_GE(took, 3 * lost_attempt_time / 4);
    EXPECT_LT(took, lost_attempt_time + scheduling_slack);
    EXPECT_THAT(engine.release(),
                ElementsAre(ClientStatus::preparing_connection, ClientStatus::loading_config,
                            ClientStatus::error));
    EXPECT_EQ(server.count(RequestKind::DISCONNECT), 0u);
}

TEST(BasecallClientReliabilityTest, ServerDownAtConnectRetriesUntilTheWindowEnds) {
    TestServer server;
    server.set_down(true);
    TestEngine engine(1);
    const auto took = engine.connect(server.address(), 2, absent_server_timeout_ms);

    EXPECT_EQ(engine.status(), ClientStatus::error);
    EXPECT_EQ(engine.error(), load_config_timeout);
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(1) + absent_attempt_time + scheduling_slack);
    // The attempts are counted from the statuses: on a loaded machine a
    // request may time out before it has even reached the server.
    const auto statuses = engine.release();
    const auto attempts = static_cast<int>(
            std::count(statuses.begin(), statuses.end(), ClientStatus::loading_config));
    EXPECT_GE(attempts, 2);
    EXPECT_THAT(statuses,
                ElementsAreArray(plovan_test::concat(
                        plovan_test::repeat(
                                {ClientStatus::preparing_connection, ClientStatus::loading_config},
                                attempts),
                        {ClientStatus::error})));
    // What reached the server was load attempts and nothing else, and at
    // least one of them did: an engine that never sends must not pass. A
    // request that left just before its attempt ended may still be on its
    // way, hence the wait.
    EXPECT_TRUE(server.wait_for_count(RequestKind::LOAD_CONFIG, 1));
    const std::size_t loads = server.count(RequestKind::LOAD_CONFIG);
    EXPECT_LE(loads, static_cast<std::size_t>(attempts));
    EXPECT_EQ(server.request_kinds().size(), loads);
}

TEST(BasecallClientReliabilityTest, ServerStartingLateIsReached) {
    TestServer server;
    server.set_down(true);
    std::thread starter([&] {
        server.wait_for_count(RequestKind::LOAD_CONFIG, 2);
        server.set_down(false);
    });
    // The window holds the two attempts that meet the server down.
    TestEngine engine(10 * plovan_test::sanitizer_slowdown);
    // Answers follow once the server is up: the time-out must not be short.
    const auto took = engine.connect(server.address(), 2, lost_server_timeout_ms);
    starter.join();

    EXPECT_EQ(engine.status(), ClientStatus::connected);
    // Two attempts meet the server down, the third registers.
    EXPECT_LT(took, 3 * lost_attempt_time + scheduling_slack);
    const auto kinds = plovan_test::dialogue(server);
    ASSERT_GE(kinds.size(), 5u);
    EXPECT_THAT(
            std::vector<RequestKind>(kinds.end() - 3, kinds.end()),
            ElementsAre(RequestKind::LOAD_CONFIG, RequestKind::GET_CONFIGS, RequestKind::CONNECT));
    engine.client->disconnect();
    const auto statuses = engine.release();
    ASSERT_GE(statuses.size(), 7u);
    EXPECT_EQ(statuses.back(), ClientStatus::disconnected);
    EXPECT_THAT(std::vector<ClientStatus>(statuses.end() - 7, statuses.end() - 1),
                ElementsAreArray(registration_statuses));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ClientStatus::error), 0);
}

TEST(BasecallClientReliabilityTest, SoftRestartWhileIdleReRegisters) {
    TestServer server;
    TestEngine engine(5);
    engine.connect(server.address());
    const std::string first_uid = engine.client->get_connected_info().client_uid;

    // The next heartbeat meets CLIENT_NOT_RECOGNISED, which counts as a
    // server restart.
    server.soft_restart();
    ASSERT_TRUE(engine.log.wait_for(ClientStatus::connected, 2));
    const std::string second_uid = wait_for_new_connection_id(*engine.client, first_uid);
    EXPECT_NE(second_uid, first_uid);
    EXPECT_THAT(server.connection_ids(), ElementsAre(second_uid));
    EXPECT_GE(plovan_test::count_with_id(server, RequestKind::HEARTBEAT_PING, first_uid), 1u);

    engine.client->disconnect();
    EXPECT_EQ(server.requests().back().connection_id, second_uid);
    EXPECT_THAT(engine.release(),
                ElementsAreArray(plovan_test::concat(plovan_test::repeat(registration_statuses, 2),
                                                     {ClientStatus::disconnected})));
}

// Restarts the server (`restart`) while two reads are in flight and checks
// that both are sent again under the new registration.
void expect_reads_resent_after(const std::function<void(TestServer&)>& restart) {
    TestServer server;
    server.read_side().hold_called_reads(true);  // the reads stay in flight
    TestEngine engine(5);
    engine.connect(server.address(), 2, lost_server_timeout_ms);
    const std::string first_uid = engine.client->get_connected_info().client_uid;
    for (std::uint64_t tag : {1u, 2u}) {
        auto read = make_read(tag, 1000);
        ASSERT_EQ(engine.client->pass_read(*read, 0), PassReadResult::success);
    }
    ASSERT_TRUE(server.wait_for_count(RequestKind::PASS_FIRST_RAW_BLOCK, 2));

    const auto took = timed([&] {
        restart(server);
        ASSERT_TRUE(engine.log.wait_for(ClientStatus::connected, 2));
    });
    // At worst the request in flight waits out its polls; then the worker
    // registers again at once.
    EXPECT_LT(took, lost_attempt_time + scheduling_slack);
    const std::string second_uid = wait_for_new_connection_id(*engine.client, first_uid);
    ASSERT_NE(second_uid, first_uid);
    ASSERT_TRUE(server.wait_for([&](const std::vector<test_server::RequestRecord>& log) {
        return std::count_if(log.begin(), log.end(), [&](const auto& r) {
                   return r.kind == RequestKind::PASS_FIRST_RAW_BLOCK &&
                           r.connection_id == second_uid;
               }) >= 2;
    }));
    std::vector<std::uint32_t> resent;
    for (const auto& record : server.requests()) {
        if (record.kind == RequestKind::PASS_FIRST_RAW_BLOCK &&
            record.connection_id == second_uid) {
            resent.push_back(record.read_tag);
        }
    }
    EXPECT_THAT(resent, ElementsAre(1u, 2u));
    EXPECT_EQ(engine.status(), ClientStatus::connected);

    engine.client->disconnect();
    EXPECT_EQ(server.requests().back().kind, RequestKind::DISCONNECT);
    EXPECT_THAT(engine.release(),
                ElementsAreArray(plovan_test::concat(plovan_test::repeat(registration_statuses, 2),
                                                     {ClientStatus::disconnected})));
}

TEST(BasecallClientReliabilityTest, SoftRestartWithReadsInFlightSendsThemAgain) {
    expect_reads_resent_after([](TestServer& server) { server.soft_restart(); });
}

TEST(BasecallClientReliabilityTest, HardRestartWithReadsInFlightSendsThemAgain) {
    expect_reads_resent_after([](TestServer& server) { server.hard_restart(); });
}

TEST(BasecallClientReliabilityTest, ServerSilentPastTheDeadlineEndsInErrorAndGivesReadsBack) {
    TestServer server;
    server.read_side().hold_called_reads(true);  // the reads stay in flight
    TestEngine engine(1);
    engine.connect(server.address(), 2, lost_server_timeout_ms);
    auto read = make_read(7, 1000);
    ASSERT_EQ(engine.client->pass_read(*read, 0), PassReadResult::success);
    ASSERT_TRUE(server.wait_for_count(RequestKind::PASS_FIRST_RAW_BLOCK, 1));
    // Outlast the window as counted from the start: the window restarts
    // when a good connection ends, so the worker still gets a whole second
    // to register again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));

    server.set_down(true);
    const auto took = timed([&] { ASSERT_TRUE(engine.log.wait_for(ClientStatus::error)); });
    // Lost after one unanswered request, then registration attempts for the
    // one-second window.
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(1) + 3 * lost_attempt_time + scheduling_slack);
    EXPECT_EQ(engine.error().code, ConnectionError::timed_out);
    const auto statuses = engine.log.statuses();
    ASSERT_GE(statuses.size(), 9u);
    EXPECT_THAT(std::vector<ClientStatus>(statuses.begin(), statuses.begin() + 6),
                ElementsAreArray(registration_statuses));
    EXPECT_THAT(std::vector<ClientStatus>(statuses.begin() + 6, statuses.end()),
                ElementsAreArray(plovan_test::concat(
                        plovan_test::repeat(
                                {ClientStatus::preparing_connection, ClientStatus::loading_config},
                                static_cast<int>(statuses.size() - 7) / 2),
                        {ClientStatus::error})));

    std::list<std::unique_ptr<interfaces::ReadHolder>> out;
    engine.client->get_completed_reads(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->get_read_tag(), 7u);
    auto late = make_read(8, 1000);
    EXPECT_EQ(engine.client->pass_read(*late, 0), PassReadResult::not_accepting_reads);

    engine.client->disconnect();
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    // The server was unreachable at the end: nothing tells it the client left.
    EXPECT_EQ(server.count(RequestKind::DISCONNECT), 0u);
}

TEST(BasecallClientReliabilityTest, StoppingDuringReconnectionIsBounded) {
    enum class Stop { disconnect, finish, release };
    struct Case {
        const char* name;
        bool during_connect;  // else after a connection that was then lost
        bool file_loading;    // else the server answers nothing
        Stop stop;
    };
    const Case cases[] = {
            {"disconnect while connect waits for an absent server", true, false, Stop::disconnect},
            {"finish while connect waits for an absent server", true, false, Stop::finish},
            {"disconnect while connect waits for a file to load", true, true, Stop::disconnect},
            {"disconnect while reconnecting to a silent server", false, false, Stop::disconnect},
            {"finish while reconnecting to a silent server", false, false, Stop::finish},
            {"release while reconnecting to a silent server", false, false, Stop::release},
            {"release while a file loads again after a restart", false, true, Stop::release},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        const auto break_server = [&] {
            if (c.file_loading) {
                server.script(RequestKind::LOAD_CONFIG, Action::loading());
            } else if (c.during_connect) {
                server.set_down(true);
                return;
            } else {
                server.script_silence(RequestKind::LOAD_CONFIG);
            }
            // A connected engine learns of the restart from the answer to its
            // next heartbeat, at once, and registers again.
            server.soft_restart();
        };
        // Default windows: 300 s to reconnect, 180 s for a file to load.
        TestEngine engine(300);
        BasecallClient* client = engine.client.get();
        std::future<void> connecting;
        if (c.during_connect) {
            break_server();
            // Stopped during the first attempt, whose requests would each wait
            // for four long polls.
            connecting = std::async(std::launch::async, [&] {
                client->connect(server.address(), long_query_timeout_ms, 180,
                                plovan_test::engine_info());
            });
            ASSERT_TRUE(server.wait_for_count(RequestKind::LOAD_CONFIG, c.file_loading ? 2 : 1));
        } else {
            engine.connect(server.address(), 180, long_query_timeout_ms);
            ASSERT_EQ(engine.status(), ClientStatus::connected);
            break_server();
            ASSERT_TRUE(server.wait_for_count(RequestKind::LOAD_CONFIG, 2));
        }

        const auto took = timed([&] {
            switch (c.stop) {
                case Stop::disconnect: client->disconnect(); break;
                case Stop::finish: client->finish_by(0); break;
                case Stop::release: engine.client.reset(); break;
            }
        });
        EXPECT_LT(took, scheduling_slack) << took.count() << " ms";
        if (connecting.valid()) {
            ASSERT_EQ(connecting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        }
        if (c.stop == Stop::disconnect) {
            EXPECT_EQ(engine.status(), ClientStatus::disconnected);
        } else if (c.stop == Stop::finish) {
            EXPECT_THAT(engine.status(),
                        testing::AnyOf(ClientStatus::disconnected, ClientStatus::error));
        }
        const auto statuses = engine.release();
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ClientStatus::connected),
                  c.during_connect ? 0 : 1);
    }
}

// Stopping interrupts whatever the worker waits for: disconnect, finish past
// its time-out and the destructor return within a fraction of a second
// (bounded generously here), however long the query time-out and whatever the
// server does, and the worker still says goodbye.
TEST(BasecallClientReliabilityTest, StoppingInterruptsTheWorkersWait) {
    enum class Stop { disconnect, finish, release };
    struct Case {
        const char* name;
        std::function<void(TestServer&)> break_server;
        Stop stop;
    };
    const auto silence = [](TestServer& server) {
        server.set_down(true);
        // The worker's next request (a poll or a heartbeat) goes unanswered.
        ASSERT_TRUE(server.wait_for([](const std::vector<test_server::RequestRecord>& log) {
            return std::any_of(log.begin(), log.end(), [](const auto& r) { return !r.answered; });
        }));
    };
    const Case cases[] = {
            {"disconnect while the server is silent", silence, Stop::disconnect},
            {"release while the server is silent", silence, Stop::release},
            {"disconnect while DISCONNECT goes unanswered",
             [](TestServer& server) { server.script_silence(RequestKind::DISCONNECT); },
             Stop::disconnect},
            // The read never comes back: the worker waits to send the end of
            // input, which finish has asked for.
            {"finish past its time-out", [](TestServer&) {}, Stop::finish},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        server.read_side().hold_called_reads(true);
        TestEngine engine(300);
        engine.connect(server.address(), 2, long_query_timeout_ms);
        ASSERT_EQ(engine.status(), ClientStatus::connected);
        auto read = make_read(1, 1000);
        ASSERT_EQ(engine.client->pass_read(*read, 0), PassReadResult::success);
        ASSERT_TRUE(server.wait_for_count(RequestKind::PASS_FIRST_RAW_BLOCK, 1));
        c.break_server(server);

        const auto took = timed([&] {
            switch (c.stop) {
                case Stop::disconnect: engine.client->disconnect(); break;
                case Stop::finish: EXPECT_FALSE(engine.client->finish_by(1)); break;
                case Stop::release: engine.client.reset(); break;
            }
        });
        const auto finish_wait = c.stop == Stop::finish ? std::chrono::milliseconds(1100)
                                                        : std::chrono::milliseconds(0);
        EXPECT_LT(took, finish_wait + scheduling_slack) << took.count() << " ms";
        if (c.stop != Stop::release) {
            EXPECT_EQ(engine.status(), ClientStatus::disconnected);
        }
        EXPECT_EQ(server.count(RequestKind::DISCONNECT), 1u);
        const auto statuses = engine.release();
        EXPECT_EQ(statuses.back(), ClientStatus::disconnected);
    }
}

TEST(BasecallClientReliabilityTest, DisconnectCutsShortAReadWhoseBlocksKeepComing) {
    // One block a row: 800 blocks, each a little late, so fetching the whole
    // read takes the server far longer than a stop may.
    TestServer server;
    test_server::CallOptions one_row_a_block;
    one_row_a_block.rows_per_block = 1;
    server.read_side().set_call_options(one_row_a_block);
    server.script_delay(RequestKind::GET_NEXT_CALLED_BLOCK, std::chrono::milliseconds(25));
    TestEngine engine(5);
    engine.connect(server.address());
    auto read = make_read(3, 4000);
    ASSERT_EQ(engine.client->pass_read(*read, 0), PassReadResult::success);
    ASSERT_TRUE(server.wait_for_count(RequestKind::GET_NEXT_CALLED_BLOCK, 3));

    engine.client->disconnect();
    // The loop stopped between blocks rather than fetching all 799.
    EXPECT_LT(server.count(RequestKind::GET_NEXT_CALLED_BLOCK), 400u);
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    EXPECT_EQ(engine.error().code, ConnectionError::no_error);
    const auto out = plovan_test::collect_reads(*engine.client, 1, std::chrono::seconds(5));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->get_read_tag(), 3u);
    EXPECT_EQ(out.front()->get_datasets().count(dataset::sequence), 0u);
}

TEST(BasecallClientReliabilityTest, PoisonReadIsHandedBackByTheFailureLimitAndTheOthersGoOn) {
    // Read 1 is two blocks long, and its second block is refused as from a
    // client the server does not know, at every registration: the worker
    // registers again at once each time.
    TestServer server;
    server.script(RequestKind::PASS_NEXT_RAW_BLOCK,
                  Action::reply(ReplyCode::CLIENT_NOT_RECOGNISED));
    TestEngine engine(5);
    engine.connect(server.address());
    auto poison = make_read(1, 300000);
    auto healthy = make_read(2, 4000);
    ASSERT_EQ(engine.client->pass_read(*poison, 0), PassReadResult::success);
    ASSERT_EQ(engine.client->pass_read(*healthy, 0), PassReadResult::success);

    const auto out = plovan_test::collect_reads(*engine.client, 2, std::chrono::seconds(30));
    ASSERT_EQ(out.size(), 2u);
    // Caught in its push at 11 registrations, one more than the limit of 10.
    EXPECT_EQ(out.front()->get_read_tag(), 1u);
    EXPECT_EQ(out.front()->get_datasets().count(dataset::sequence), 0u);
    EXPECT_EQ(out.back()->get_read_tag(), 2u);
    EXPECT_EQ(out.back()->get_datasets().count(dataset::sequence), 1u);
    // Registrations that time out on a loaded machine may add attempts, but
    // never let the poison read through sooner.
    EXPECT_LE(server.count(RequestKind::PASS_NEXT_RAW_BLOCK), 11u);
    EXPECT_GE(server.count(RequestKind::CONNECT), 12u);
    EXPECT_EQ(engine.status(), ClientStatus::connected);
    engine.client->disconnect();
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
}

TEST(BasecallClientReliabilityTest, ExtremeQueryTimeoutsNeitherSpinNorHang) {
    {
        SCOPED_TRACE("0 ms against a silent server");
        TestServer server;
        server.set_down(true);
        TestEngine engine(1);
        const auto took = engine.connect(server.address(), 2, 0);
        EXPECT_EQ(engine.status(), ClientStatus::error);
        EXPECT_GE(took, std::chrono::seconds(1));
        // Every attempt still waits for polls of the smallest time-out
        // instead of failing at once.
        EXPECT_LE(server.count(RequestKind::LOAD_CONFIG),
                  static_cast<std::size_t>(took /
                                           std::chrono::milliseconds(minimum_broker_timeout_ms)));
    }
    {
        SCOPED_TRACE("above INT_MAX against a live server");
        TestServer server;
        TestEngine engine(1);
        engine.connect(server.address(), 2, 4000000000u);
        EXPECT_EQ(engine.status(), ClientStatus::connected);
        engine.client->disconnect();
    }
}

}  // namespace
}  // namespace basecall_service

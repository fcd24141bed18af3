// Every read the engine accepts comes back to the caller exactly once, called
// or uncalled, whatever happens to the connection; the status says what
// happened.

#include "support/polling.h"
#include "support/read_builders.h"
#include "support/test_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

namespace basecall_service {
namespace {

using plovan_test::poll_until;
using plovan_test::TestEngine;
using test_server::ReadDeviation;
using test_server::RequestKind;
using test_server::TestServer;

// either is for scenarios where some reads may be called and others not, so the sequence-dataset
// count is not checked.
enum class Expect { called, uncalled, either };

struct Scenario {
    const char* name;
    // How the server calls reads.
    test_server::CallOptions call;
    // Runs once every read has been passed; the server holds called reads
    // back until this returns (unless it releases them itself).
    std::function<void(TestServer&, TestEngine&, std::size_t reads)> provoke;
    // Whether returned parent reads must carry a sequence.
    Expect reads;
    // The status the client must reach. It is not polled for disconnected, which only an explicit
    // disconnect gives.
    ClientStatus status;
    ConnectionError error;
};

// Test lists and failure messages show a case by its name.
void PrintTo(const Scenario& value, std::ostream* out) {
    *out << value.name;
}

// Five single reads of 4000 samples take tags 1 to 5, and four listed reads of 1000 samples take
// tags 100 to 103, so nine parents in all.
constexpr std::size_t single_reads = 5;
constexpr std::size_t listed_reads = 4;
constexpr std::size_t all_reads = single_reads + listed_reads;

// Gives false if the server never reaches the count within poll_until's limit.
bool received(TestServer& server, std::size_t count) {
    return poll_until([&] { return server.read_side().counts().reads_received >= count; });
}

// One sub read per called read, so a fully called run returns 9 parents and 9 sub reads.
test_server::CallOptions with_sub_reads() {
    test_server::CallOptions options;
    options.sub_reads = 1;
    return options;
}

test_server::CallOptions with_long_genome_name() {
    test_server::CallOptions options;
    options.alignments = true;
    options.genome_name_length = 253;
    return options;
}

// Used by scenarios where the server only has to release its held reads once every read has been
// received.
void release_when_received(TestServer& server, TestEngine&, std::size_t reads) {
    ASSERT_TRUE(received(server, reads));
    server.read_side().hold_called_reads(false);
}

const Scenario scenarios[] = {
        {"soft_restart_with_reads_in_flight", with_sub_reads(),
         [](TestServer& server, TestEngine&, std::size_t reads) {
             ASSERT_TRUE(received(server, reads));
             // The reads are sent again after the restart and still come back called, with the
             // client connected.
             server.soft_restart();
             server.read_side().hold_called_reads(false);
         },
         Expect::called, ClientStatus::connected, ConnectionError::no_error},
        {"server_silent_past_the_deadline",
         {},
         [](TestServer& server, TestEngine&, std::size_t reads) {
             ASSERT_TRUE(received(server, reads));
             // With the server silent, the client must time out and return every read uncalled.
             server.set_down(true);
         },
         Expect::uncalled,
         ClientStatus::error,
         ConnectionError::timed_out},
        {"failure_limit_at_the_11th_registration",
         {},
         [](TestServer& server, TestEngine&, std::size_t reads) {
             for (std::size_t restart = 1; restart <= 11; ++restart) {
                 // Reads are resent after each restart, so the server's received total must reach
                 // reads times restart. Each restart must also be followed by registration number
                 // restart + 1.
                 ASSERT_TRUE(received(server, reads * restart)) << restart;
                 server.soft_restart();
                 ASSERT_TRUE(server.wait_for_count(RequestKind::CONNECT, restart + 1)) << restart;
             }
             server.read_side().hold_called_reads(false);
         },
         Expect::uncalled,
         ClientStatus::connected,
         ConnectionError::no_error},
        {"every_push_refused_after_a_restart",
         {},
         [](TestServer& server, TestEngine&, std::size_t reads) {
             ASSERT_TRUE(received(server, reads));
             // From now on the first block of every read is refused as from
             // an unknown client, at every registration.
             server.clear_scripts();
             server.script(
                     RequestKind::PASS_FIRST_RAW_BLOCK,
                     test_server::Action::reply(test_server::ReplyCode::CLIENT_NOT_RECOGNISED));
             server.soft_restart();
         },
         Expect::uncalled,
         ClientStatus::connected,
         ConnectionError::no_error},
        {"none_pending_1_with_reads_in_flight", with_sub_reads(),
         [](TestServer& server, TestEngine&, std::size_t reads) {
             ASSERT_TRUE(received(server, reads));
             // The server forgets the reads in flight, and they come back uncalled while the
             // client stays connected.
             server.read_side().set_deviation(ReadDeviation::lose_reads_in_flight);
         },
         Expect::uncalled, ClientStatus::connected, ConnectionError::no_error},
        {"malformed_reply",
         {},
         [](TestServer& server, TestEngine&, std::size_t reads) {
             ASSERT_TRUE(received(server, reads));
             server.read_side().set_deviation(ReadDeviation::block_rows_past_total);
             server.read_side().hold_called_reads(false);
         },
         Expect::either,
         ClientStatus::error,
         ConnectionError::invalid_response},
        {"wrong_kind_to_a_pull",
         {},
         [](TestServer& server, TestEngine&, std::size_t reads) {
             ASSERT_TRUE(received(server, reads));
             // A pull answered with a reply of the wrong kind must end in invalid_response.
             server.script(RequestKind::GET_FIRST_CALLED_BLOCK,
                           test_server::Action::reply(test_server::ReplyCode::RAW_BLOCK_ACCEPTED));
         },
         Expect::uncalled,
         ClientStatus::error,
         ConnectionError::invalid_response},
        {"sub_reads_after_their_parent", with_sub_reads(),
         [](TestServer& server, TestEngine& engine, std::size_t reads) {
             // Sub reads arrive after their parent with the 1000 given to the deviation. The
             // client reports bad_reply, and reads may come back called or not.
             server.read_side().set_deviation(ReadDeviation::sub_reads_after_parent, 1000);
             release_when_received(server, engine, reads);
         },
         Expect::either, ClientStatus::error, ConnectionError::bad_reply},
        {"disconnect_with_reads_outstanding",
         {},
         [](TestServer& server, TestEngine& engine, std::size_t reads) {
             ASSERT_TRUE(received(server, reads));
             // A disconnect by the caller still returns every read uncalled.
             engine.client->disconnect();
         },
         Expect::uncalled,
         ClientStatus::disconnected,
         ConnectionError::no_error},
        {"genome_name_too_long", with_long_genome_name(), release_when_received, Expect::uncalled,
         ClientStatus::error, ConnectionError::bad_reply},
};

class ReadConservation : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReadConservation, EveryPassedReadComesBackExactlyOnce) {
    const Scenario& scenario = GetParam();
    TestServer server;
    server.read_side().set_call_options(scenario.call);
    // Called reads are held back until a scenario releases them, so every scenario starts with all
    // reads in flight.
    server.read_side().hold_called_reads(true);
    TestEngine engine(1);
    // One scenario silences the server, which must be noticed by a time-out.
    engine.connect(server.address(), 2, plovan_test::lost_server_timeout_ms);
    ASSERT_EQ(engine.status(), ClientStatus::connected);

    for (std::uint64_t tag = 1; tag <= single_reads; ++tag) {
        auto read = plovan_test::make_read(tag, 4000);
        ASSERT_EQ(engine.client->pass_read(*read, 1000), PassReadResult::success);
    }
    // The listed reads get tags counting up from 100.
    auto listed = plovan_test::make_reads(std::vector<std::uint64_t>(listed_reads, 1000), 100);
    ASSERT_EQ(engine.client->pass_reads(listed, 1000), PassReadResult::success);

    scenario.provoke(server, engine, all_reads);

    std::map<std::pair<std::uint64_t, std::uint64_t>, int> seen;
    std::size_t parents_called = 0;
    std::size_t parents = 0;
    // Polls until all nine parents are back, counting every tag pair and the parents that carry a
    // sequence dataset.
    const bool complete = poll_until([&] {
        std::list<std::unique_ptr<interfaces::ReadHolder>> out;
        engine.client->get_completed_reads(out);
        for (const auto& read : out) {
            ++seen[{read->get_read_tag(), read->get_sub_tag()}];
            if (read->get_sub_tag() == 0) {
                ++parents;
                parents_called += read->get_datasets().count(dataset::sequence);
            }
        }
        return parents >= all_reads;
    });
    EXPECT_TRUE(complete) << "only " << parents << " reads came back";
    // Anything late would show up as a second copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::list<std::unique_ptr<interfaces::ReadHolder>> late;
    engine.client->get_completed_reads(late);
    for (const auto& read : late) {
        ++seen[{read->get_read_tag(), read->get_sub_tag()}];
    }
    // Every pair seen, parent or sub read, must have come back exactly once.
    for (const auto& [tags, times] : seen) {
        EXPECT_EQ(times, 1) << "read " << tags.first << " sub read " << tags.second;
    }
    // Each parent must have come back, whether called or not.
    for (std::uint64_t tag = 1; tag <= single_reads; ++tag) {
        EXPECT_EQ(seen.count({tag, 0}), 1U) << tag;
    }
    for (std::uint64_t tag = 100; tag < 100 + listed_reads; ++tag) {
        EXPECT_EQ(seen.count({tag, 0}), 1U) << tag;
    }
    if (scenario.reads == Expect::called) {
        EXPECT_EQ(parents_called, all_reads);
        // Called runs must also return every sub read: 9 times (1 + sub_reads), which is 18 with
        // with_sub_reads.
        EXPECT_EQ(seen.size(), all_reads * (1 + scenario.call.sub_reads));
    } else if (scenario.reads == Expect::uncalled) {
        EXPECT_EQ(parents_called, 0U);
    }
    if (scenario.status != ClientStatus::disconnected) {
        EXPECT_TRUE(poll_until([&] { return engine.status() == scenario.status; },
                               std::chrono::seconds(10)))
                << "status " << to_string(engine.status());
    }
    EXPECT_EQ(engine.error().code, scenario.error) << to_string(engine.error());
    // The server must have found nothing wrong with the samples it received in any scenario.
    EXPECT_EQ(server.read_side().counts().sample_errors, 0U);
    engine.client->disconnect();
    // Disconnecting always ends in the disconnected status, whatever state the scenario left.
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
}

// Names each instance after its scenario, whose names are written as valid test-name identifiers.
INSTANTIATE_TEST_SUITE_P(Failures,
                         ReadConservation,
                         ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace basecall_service

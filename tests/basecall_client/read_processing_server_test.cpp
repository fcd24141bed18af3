// Reads called by the test server come back through the engine with every
// kind of result the server can send.

#include "support/polling.h"
#include "support/read_builders.h"
#include "support/test_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace basecall_service {
namespace {

using plovan_test::collect_reads;
using plovan_test::engine_info;
using plovan_test::query_timeout_ms;
using plovan_test::StatusLog;
using plovan_test::TestEngine;
using plovan_test::value_of;
using test_server::CallOptions;
using test_server::RequestKind;
using test_server::TestServer;
using ReadList = std::list<std::unique_ptr<interfaces::ReadHolder>>;

// One row of the parameterised test: name labels the instance and its failure output, options go
// to the server's read side before the client connects, pull_state_data goes to the client
// constructor, and check runs on each of the six reads that come back, after the checks every case
// shares.
struct CallCase {
    const char* name;
    CallOptions options;
    bool pull_state_data;
    std::function<void(const interfaces::ReadHolder& read)> check;
};

// Test lists and failure messages show a case by its name.
void PrintTo(const CallCase& value, std::ostream* out) {
    *out << value.name;
}

// Starts from a default CallOptions and lets a lambda set only the fields a case needs, so each
// table entry stays one expression; fields the lambda does not touch keep their defaults.
CallOptions options_with(const std::function<void(CallOptions&)>& change) {
    CallOptions options;
    change(options);
    return options;
}

// Each entry becomes its own test instance, run against a fresh server and client.
const CallCase call_cases[] = {
        {"one_block_flipflop",
         {},
         false,
         [](const interfaces::ReadHolder& read) {
             // With default options every 4000-sample read comes back with 800 movement entries
             // and a trace of the same 800 rows.
             EXPECT_EQ(read.get_datasets().at(dataset::movement).count(), 800U);
             EXPECT_EQ(read.get_datasets().at(dataset::flipflop_trace).rows(), 800U);
         }},
        {"split_over_blocks",
         options_with([](CallOptions& options) { options.rows_per_block = 300; }), true,
         [](const interfaces::ReadHolder& read) {
             // Splitting the output into blocks of 300 rows must not change the totals: the client
             // has to join the pieces back into all 800 rows.
             EXPECT_EQ(read.get_datasets().at(dataset::movement).count(), 800U);
             // State data is checked only in this case, the one that sets pull_state_data; it is
             // expected as 800 rows of 4 columns.
             EXPECT_EQ(read.get_datasets().at(dataset::state_data).rows(), 800U);
             EXPECT_EQ(read.get_datasets().at(dataset::state_data).columns(), 4U);
             // One base per move, wherever the block boundaries fell.
             const auto& moves = read.get_datasets().at(dataset::movement);
             // Movement entries are read as unsigned bytes and summed, so moves 1, 0, 1 count two
             // bases; the sequence length must match that sum.
             const auto* data = static_cast<const std::uint8_t*>(moves.data());
             std::size_t bases = 0;
             for (std::size_t row = 0; row < moves.count(); ++row) {
                 bases += data[row];
             }
             EXPECT_EQ(read.get_datasets().at(dataset::sequence).get_string().size(), bases);
         }},
        {"run_length_events_and_base_mods", options_with([](CallOptions& options) {
             options.rle_events = true;
             options.base_mods = true;
             options.rows_per_block = 250;
         }),
         false,
         [](const interfaces::ReadHolder& read) {
             // sequence_length is the reference for every per-base table here: the run-length
             // count, the run-length dataset and the base-mod rows must each have one entry per
             // base.
             const auto bases = value_of<std::uint64_t>(read, "sequence_length");
             EXPECT_EQ(value_of<std::uint64_t>(read, "rle_count"), bases);
             EXPECT_EQ(read.get_datasets().at(dataset::rle_runlength).count(), bases);
             EXPECT_EQ(read.get_datasets().at(dataset::base_mod_probs).rows(), bases);
             EXPECT_EQ(read.get_datasets().at(dataset::base_mod_probs).columns(), 5U);
             EXPECT_EQ(value_of<std::string>(read, "base_mod_context"), "CG");
         }},
        {"alignments_barcoding_and_scaling", options_with([](CallOptions& options) {
             options.alignments = true;
             // A 252-character genome name must come back whole, as 252 'g' characters in
             // alignment_genome.
             options.genome_name_length = 252;
             options.barcoding = true;
         }),
         false,
         [](const interfaces::ReadHolder& read) {
             // Under these options three alignment records are expected, one of them secondary and
             // one supplementary.
             EXPECT_EQ(read.get_datasets().at(dataset::align_results).count(), 3U);
             EXPECT_EQ(value_of<std::string>(read, "alignment_genome"), std::string(252, 'g'));
             EXPECT_EQ(value_of<std::int32_t>(read, "alignment_num_alignments"), 3);
             EXPECT_EQ(value_of<std::int32_t>(read, "alignment_num_secondary_alignments"), 1);
             EXPECT_EQ(value_of<std::int32_t>(read, "alignment_num_supplementary_alignments"), 1);
             EXPECT_EQ(value_of<std::string>(read, "barcode_arrangement"), "barcode07");
             EXPECT_EQ(value_of<std::string>(read, "scaling_version"), "toy_scaling");
         }},
};

class CalledByTheServer : public ::testing::TestWithParam<CallCase> {};

TEST_P(CalledByTheServer, ReadsComeBackWithTheirResults) {
    const CallCase& test = GetParam();
    TestServer server;
    // Options are set before any request, so every read of the run is called with them.
    server.read_side().set_call_options(test.options);
    // The first push of each of two reads is refused once: the read is sent
    // again.
    server.script(RequestKind::PASS_FIRST_RAW_BLOCK,
                  test_server::Action::reply(test_server::ReplyCode::NOT_READY), 1, 2);
    StatusLog log;
    // The fifth argument carries the case's pull_state_data; the client is built with the same
    // other arguments in every test of these files.
    BasecallClient client(256000, 20, 10, false, test.pull_state_data, nullptr);
    client.set_reconnect_timeout(1);
    client.connect(server.address(), query_timeout_ms, 2, engine_info());
    ASSERT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);

    // Tags 1 to 3 go one by one with pass_read, so each opens with its own PASS_FIRST_RAW_BLOCK;
    // the other three reads go as one list.
    for (std::uint64_t tag = 1; tag <= 3; ++tag) {
        auto read = plovan_test::make_read(tag, 4000);
        ASSERT_EQ(client.pass_read(*read, 1000), PassReadResult::success);
    }
    auto listed = plovan_test::make_reads({4000, 4000, 4000}, 10);
    ASSERT_EQ(client.pass_reads(listed, 1000), PassReadResult::success);

    // Waits up to 20 seconds for all six reads; fewer means a read was lost among the refusals or
    // the block traffic.
    const ReadList out = collect_reads(client, 6, std::chrono::seconds(20));
    ASSERT_EQ(out.size(), 6U);
    for (const auto& read : out) {
        SCOPED_TRACE(read->get_read_tag());
        // Each read is expected back under sub tag 0, with a duration equal to its 4000 samples.
        EXPECT_EQ(read->get_sub_tag(), 0U);
        EXPECT_EQ(value_of<std::uint64_t>(*read, "duration"), 4000U);
        // The sequence length metadata must agree with the sequence text in every case, before the
        // case's own check runs.
        EXPECT_EQ(read->get_datasets().at(dataset::sequence).get_string().size(),
                  value_of<std::uint64_t>(*read, "sequence_length"));
        test.check(*read);
    }
    // Three single reads plus the two that were refused once and sent again give 5 first-block
    // requests; the three listed reads travel in one batch request.
    EXPECT_EQ(server.count(RequestKind::PASS_FIRST_RAW_BLOCK), 5U);
    EXPECT_EQ(server.count(RequestKind::PASS_READ_BATCH), 1U);
    // The server's count of sample errors must stay at zero across all six reads, resent ones
    // included.
    EXPECT_EQ(server.read_side().counts().sample_errors, 0U);
    client.disconnect();
}

// Each case name becomes the test-name suffix, so names must be unique and made only of letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Results,
                         CalledByTheServer,
                         ::testing::ValuesIn(call_cases),
                         [](const ::testing::TestParamInfo<CallCase>& info) {
                             return info.param.name;
                         });

// A 1000000-sample read: 200000 movement rows at 50000 rows per block make four called blocks,
// three of which are fetched with GET_NEXT_CALLED_BLOCK, and the samples go in with three
// PASS_NEXT_RAW_BLOCK requests.
TEST(CalledByTheServer, MillionSampleReadTravelsInBlocksBothWays) {
    TestServer server;
    server.read_side().set_call_options(
            options_with([](CallOptions& options) { options.rows_per_block = 50000; }));
    BasecallClient client(256000, 20, 10, false, false, nullptr);
    client.connect(server.address(), query_timeout_ms, 2, engine_info());
    ASSERT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);
    auto read = plovan_test::make_read(1, 1000000);
    ASSERT_EQ(client.pass_read(*read, 1000), PassReadResult::success);
    const ReadList out = collect_reads(client, 1, std::chrono::seconds(30));
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out.front()->get_datasets().at(dataset::movement).count(), 200000U);
    EXPECT_EQ(server.count(RequestKind::PASS_NEXT_RAW_BLOCK), 3U);
    EXPECT_EQ(server.count(RequestKind::GET_NEXT_CALLED_BLOCK), 3U);
    EXPECT_EQ(server.read_side().counts().sample_errors, 0U);
    client.disconnect();
}

// The scripted CONNECT reply is CONNECTED but gives client_uid an empty value; the engine must
// take this as a bad reply and move to the error status instead of connecting.
TEST(CalledByTheServer, EmptyClientUidEndsTheConnectionWithABadReply) {
    TestServer server;
    server.script(
            RequestKind::CONNECT,
            test_server::Action::reply(test_server::ReplyCode::CONNECTED, 0,
                                       ">client_uid=>server_version=7.0.0>minimap_version=2.26"));
    TestEngine engine(0);
    engine.connect(server.address());
    // wait_for is true once the error status has been logged; the printed error shows up when the
    // code differs.
    EXPECT_TRUE(engine.log.wait_for(ClientStatus::error));
    EXPECT_EQ(engine.error().code, ConnectionError::bad_reply) << to_string(engine.error());
}

}  // namespace
}  // namespace basecall_service

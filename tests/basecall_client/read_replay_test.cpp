// The replaying test server (the benchmarks' zero-work server) answers each
// read with the call it made once for the first read of that shape, its tag
// patched in. Whatever the engine decodes from those replies must be exactly
// what it decodes from the server proper for a read of that content, or the
// benchmarks would measure another dialogue.

#include "support/read_builders.h"
#include "support/test_engine.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace basecall_service {
namespace {

using plovan_test::collect_reads;
using plovan_test::engine_info;
using plovan_test::make_read;
using plovan_test::ReadPtr;
using test_server::CallOptions;
using test_server::RequestKind;
using test_server::ServerOptions;
using test_server::TestServer;
using ReadList = std::list<ReadPtr>;

// `tag` carrying the samples and names of make_read(content_tag).
ReadPtr read_like(std::uint64_t content_tag, std::uint64_t tag, std::uint64_t samples) {
    // Builds the read for content_tag and only then swaps its tag, so reads with different tags
    // carry identical samples and names and can be answered by one replayed call.
    auto read = make_read(content_tag, samples);
    read->set_read_tag(tag);
    return read;
}

// One replay scenario, run once against the server proper and once against the replaying server
// with exactly the same reads.
struct ReplayCase {
    const char* name;
    CallOptions options;
    bool pull_state_data;
    // Sample count given to make_read for every read in the case.
    std::uint64_t samples;
    // Reads of one content, passed one by one; or lists of reads passed with
    // pass_reads, each list with the contents of the first.
    std::vector<std::uint64_t> single_tags;
    // Read i of every list takes its content from read i of the first list, so no later list may
    // be longer than the first.
    std::vector<std::vector<std::uint64_t>> batches;
    // Reads the server actually calls: one per shape, and one more for a
    // first read with tag 0 (which the replies cannot carry).
    std::size_t calls_made;
};

void PrintTo(const ReplayCase& value, std::ostream* out) {
    *out << value.name;
}

// Takes a plain function pointer, so only lambdas without captures can be passed; it returns a
// default CallOptions with the lambda's changes applied.
CallOptions options_with(void (*change)(CallOptions&)) {
    CallOptions options;
    change(options);
    return options;
}

const ReplayCase replay_cases[] = {
        {"single_reads", {}, false, 4000, {7, 8, 9}, {}, 1},
        {"raw_and_called_blocks",
         options_with([](CallOptions& options) { options.rows_per_block = 50000; }),
         false,
         600000,
         {7, 8},
         {},
         1},
        {"batches", {}, false, 4000, {}, {{1, 2, 3, 4}, {11, 12, 13, 14}, {21, 22, 23, 24}}, 1},
        {"sub_reads_and_every_table",
         options_with([](CallOptions& options) {
             // With 2 sub-reads each passed read returns three reads, so run() expects (2 + 4) × 3
             // = 18 reads for this case.
             options.sub_reads = 2;
             options.rows_per_block = 300;
             options.alignments = true;
             options.base_mods = true;
             options.barcoding = true;
         }),
         true,
         4000,
         {7, 8},
         {{1, 2}, {11, 12}},
         2},
        {"first_read_with_tag_zero", {}, false, 4000, {0, 5, 6}, {}, 2},
};

// One engine against `server`, given the case's reads.
ReadList run(const ReplayCase& test, TestServer& server) {
    // The options are set on each server before its client connects, so both runs of a case use
    // the same call options.
    server.read_side().set_call_options(test.options);
    BasecallClient client(256000, 20, 10, false, test.pull_state_data, nullptr);
    client.connect(server.address(), 1000, 2, engine_info());
    EXPECT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);
    std::size_t expected = 0;
    for (const auto tag : test.single_tags) {
        // Every single read takes the content of the first tag: reads 7, 8 and 9 all carry read
        // 7's samples.
        auto read = read_like(test.single_tags.front(), tag, test.samples);
        EXPECT_EQ(client.pass_read(*read, 1000), PassReadResult::success);
        // Each passed read yields itself plus sub_reads more, e.g. 1 + 2 = 3 with two sub-reads.
        expected += 1 + test.options.sub_reads;
    }
    for (const auto& batch : test.batches) {
        ReadList reads;
        for (std::size_t index = 0; index < batch.size(); ++index) {
            reads.push_back(read_like(test.batches.front()[index], batch[index], test.samples));
            expected += 1 + test.options.sub_reads;
        }
        EXPECT_EQ(client.pass_reads(reads, 1000), PassReadResult::success);
    }
    // Waits up to 30 seconds for the whole expected count; a shortfall is reported by the next
    // check without stopping, so both runs still return what they got.
    ReadList out = collect_reads(client, expected, std::chrono::seconds(30));
    EXPECT_EQ(out.size(), expected);
    // Disconnecting before returning lets the next run use a fresh client against its own server.
    client.disconnect();
    return out;
}

// Compares two reads field by field: metadata keys with their types and printed values, then each
// dataset by id, with its type, shape, count and contents.
void expect_same_read(const interfaces::ReadHolder& replayed,
                      const interfaces::ReadHolder& called) {
    const auto& metadata = replayed.get_metadata();
    const auto& expected_metadata = called.get_metadata();
    // The loop below walks only the called read's keys, so this size check is what catches extra
    // keys in the replayed read.
    EXPECT_EQ(metadata.keys_and_types().size(), expected_metadata.keys_and_types().size());
    for (const auto& [key, type] : expected_metadata.keys_and_types()) {
        // A type mismatch ends the comparison of this read, since printing the value as another
        // type would compare nothing useful.
        ASSERT_TRUE(metadata.type_of(key) == *type) << key;
        EXPECT_EQ(metadata.to_string(key), expected_metadata.to_string(key)) << key;
    }
    const auto& datasets = replayed.get_datasets();
    ASSERT_EQ(datasets.size(), called.get_datasets().size());
    for (const auto& [id, expected] : called.get_datasets()) {
        SCOPED_TRACE(static_cast<int>(id));
        const auto found = datasets.find(id);
        ASSERT_NE(found, datasets.end());
        const auto& view = found->second;
        EXPECT_EQ(view.type(), expected.type());
        EXPECT_EQ(view.rows(), expected.rows());
        EXPECT_EQ(view.columns(), expected.columns());
        ASSERT_EQ(view.count(), expected.count());
        // String datasets are compared as strings; all others byte for byte over count ×
        // element_size, e.g. 800 one-byte movement entries give 800 bytes.
        if (expected.string_object() != nullptr) {
            ASSERT_NE(view.string_object(), nullptr);
            EXPECT_EQ(*view.string_object(), *expected.string_object());
        } else {
            const auto bytes = expected.count() * expected.element_size();
            EXPECT_EQ(std::string(static_cast<const char*>(view.data()), bytes),
                      std::string(static_cast<const char*>(expected.data()), bytes));
        }
    }
}

class ReplayedReads : public ::testing::TestWithParam<ReplayCase> {};

// The same reads go first to a server that calls them and then to one that replays; the replayed
// output must match read for read.
TEST_P(ReplayedReads, DecodeToWhatTheServerProperGives) {
    const ReplayCase& test = GetParam();
    TestServer called_by;
    ServerOptions replaying;
    replaying.replay_reads = true;
    TestServer replayed_by(replaying);
    const ReadList called = run(test, called_by);
    const ReadList replayed = run(test, replayed_by);

    // Reads are keyed by (read tag, sub tag), which tells the sub-reads of one read apart.
    std::map<std::pair<std::uint64_t, std::uint64_t>, const interfaces::ReadHolder*> by_tag;
    for (const auto& read : called) {
        by_tag[{read->get_read_tag(), read->get_sub_tag()}] = read.get();
    }
    // Equal size proves no two called reads share a key, so each replayed read can match only one.
    ASSERT_EQ(by_tag.size(), called.size());
    for (const auto& read : replayed) {
        SCOPED_TRACE(std::to_string(read->get_read_tag()) + "/" +
                     std::to_string(read->get_sub_tag()));
        const auto found = by_tag.find({read->get_read_tag(), read->get_sub_tag()});
        ASSERT_NE(found, by_tag.end());
        expect_same_read(*read, *found->second);
        // Erasing each match means a second replayed read with the same key finds nothing, and an
        // empty map at the end means every called read had its twin.
        by_tag.erase(found);
    }
    EXPECT_TRUE(by_tag.empty());

    // The same dialogue, with the calls made once.
    for (const auto kind : {RequestKind::PASS_FIRST_RAW_BLOCK, RequestKind::PASS_NEXT_RAW_BLOCK,
                            RequestKind::PASS_READ_BATCH, RequestKind::GET_NEXT_CALLED_BLOCK}) {
        // Both servers must receive the same number of each request kind, so replaying changes
        // nothing the client sends.
        EXPECT_EQ(replayed_by.received_count(kind), called_by.received_count(kind))
                << test_server::to_string(kind);
    }
    const auto counts = replayed_by.read_replay().counts();
    EXPECT_EQ(counts.calls_made, test.calls_made);
    // Every read the replaying server received must also have been returned.
    EXPECT_EQ(counts.reads_received, counts.reads_returned);
}

INSTANTIATE_TEST_SUITE_P(Shapes,
                         ReplayedReads,
                         ::testing::ValuesIn(replay_cases),
                         [](const ::testing::TestParamInfo<ReplayCase>& info) {
                             return info.param.name;
                         });

// With a 300 ms hold, the replayed read must not come back sooner than 300 ms after it was passed.
TEST(ReplayedReads, AreHeldBackForTheHoldTime) {
    ServerOptions options;
    options.replay_reads = true;
    options.replay_hold = std::chrono::milliseconds(300);
    TestServer server(options);
    BasecallClient client(256000, 20, 10, false, false, nullptr);
    client.connect(server.address(), 1000, 2, engine_info());
    ASSERT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);

    const auto start = std::chrono::steady_clock::now();
    auto read = make_read(1, 4000);
    ASSERT_EQ(client.pass_read(*read, 1000), PassReadResult::success);
    ASSERT_EQ(collect_reads(client, 1, std::chrono::seconds(20)).size(), 1U);
    EXPECT_GE(std::chrono::steady_clock::now() - start, options.replay_hold);
    EXPECT_GT(server.read_replay().counts().none_pending, 0U);
    client.disconnect();
}

}  // namespace
}  // namespace basecall_service

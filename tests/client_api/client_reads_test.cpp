/*
 * Tests how PlovanClient checks, prepares, accepts and gives back reads: the exact texts of the
 * completeness and type checks, what pass_read and pass_reads leave in reads they accept or
 * refuse, how called reads come back grouped by tag, and use from many threads at once. Most tests
 * connect a client to a TestServer, pass reads built by client_read and then check the reads and
 * the server's request counts. A refused list is expected back whole and in order: reads before
 * the faulty one carry the values the client writes (strand_id, duration, model_stride), while the
 * faulty one and those after it do not.
 */
#include "plovan/plovan_client.h"

#include "client_api/src/completed_read_groups.h"
#include "client_fixtures.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "test_server/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plovan {
namespace {

using plovan_test::client_read;
using plovan_test::client_reads;
using plovan_test::tags_of;
using quarn::data_wrappers::DataView;
using quarn::data_wrappers::Metadata;
using test_server::TestServer;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::StrEq;
using testing::ThrowsMessage;

// The full text expected once a duplex connect requires channel, mux, run_id, sampling_rate and
// start_time and none is present; the keys are listed in this fixed order.
const std::string duplex_missing =
        "Missing data in ReadHolder object: channel metadata field not found. mux metadata field "
        "not found. run_id metadata field not found. sampling_rate metadata field not found. "
        "start_time metadata field not found.";

// Inclusive at both ends, so sequence(1, 10) gives ten tags; with first above last it is empty.
std::vector<std::uint64_t> sequence(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> tags;
    for (auto tag = first; tag <= last; ++tag) {
        tags.push_back(tag);
    }
    return tags;
}

// Whether the client wrote the values every passed read carries.
bool is_prepared(const Read& read) {
    const auto& metadata = read.get_metadata();
    // These three keys are written only by the client's preparation of a read, so their absence
    // shows a read was left as the caller built it.
    return metadata.has("strand_id") && metadata.has("duration") && metadata.has("model_stride");
}

TEST(ClientReadsTest, BeforeConnectNothingIsAcceptedOrTouched) {
    // The client never connects here, so passing must be refused and the read left untouched.
    PlovanClient client("127.0.0.1:1", "config_a", "", false);
    Read read = client_read(1);
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::not_accepting_reads);
    EXPECT_FALSE(is_prepared(read));
    EXPECT_EQ(read.get_by_name("read_id"), "read_1");

    auto reads = client_reads(1, 3);
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::not_accepting_reads);
    // The refused list is neither emptied nor reordered.
    EXPECT_THAT(tags_of(reads), ElementsAre(1, 2, 3));
    EXPECT_FALSE(is_prepared(reads[0]));

    std::vector<std::vector<Read>> groups;
    client.get_completed_reads(groups);
    // Nothing was completed, so the groups stay empty and the count is zero.
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(client.num_completed_reads(), 0u);
}

TEST(ClientReadsTest, CompletenessCheckListsWhatIsMissing) {
    PlovanClient client("127.0.0.1:1", "config_a", "", false);
    Read read;
    read.get_metadata().set("read_id", std::string("r"));
    read.get_metadata().set("daq_scaling", 1.0F);
    std::string error_text = "unchanged";
    // A read with only read_id and daq_scaling lacks raw_data and daq_offset; the empty read below
    // shows the full order raw_data, read_id, daq_offset, daq_scaling.
    EXPECT_FALSE(client.validate_read(read, error_text));
    EXPECT_EQ(error_text,
              "Missing data in ReadHolder object: raw_data dataset not found. daq_offset field "
              "not found.");

    Read empty;
    EXPECT_FALSE(client.validate_read(empty, error_text));
    EXPECT_EQ(error_text,
              "Missing data in ReadHolder object: raw_data dataset not found. read_id metadata "
              "field not found. daq_offset field not found. daq_scaling metadata field not "
              "found.");

    // On success error_text is left as it was, so a sentinel is set first to prove it.
    error_text = "unchanged";
    EXPECT_TRUE(client.validate_read(client_read(1), error_text));
    EXPECT_EQ(error_text, "unchanged");
}

TEST(ClientReadsTest, DuplexKeysAreNeededOnlyAfterADuplexConnect) {
    test_server::ServerOptions options;
    options.duplex = true;
    TestServer server(options);
    PlovanClient client(server.address(), "config_a", "", true);
    std::string error_text;
    // Before connect the duplex keys are not required, even though the client was built with true
    // as its last argument.
    EXPECT_TRUE(client.validate_read(client_read(1), error_text));

    ASSERT_EQ(client.connect(), Result::success);
    // After connecting to a duplex server the same read fails with the five missing keys.
    EXPECT_FALSE(client.validate_read(client_read(1), error_text));
    EXPECT_EQ(error_text, duplex_missing);

    // The capture records log output while it lives; the refusal must log a warning with the same
    // text validate_read gives.
    plovan_test::LogCapture capture;
    Read read = client_read(1);
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::bad_read);
    EXPECT_FALSE(is_prepared(read));
    EXPECT_TRUE(capture.contains("[kyr/warning] " + duplex_missing)) << capture.text();

    // Adds the five duplex keys, each with the exact type the check expects.
    const auto duplex_read = [](std::uint64_t tag) {
        Read read = client_read(tag);
        auto& metadata = read.get_metadata();
        metadata.set("channel", std::int32_t{1});
        metadata.set("mux", std::uint32_t{2});
        metadata.set("run_id", std::string("run"));
        metadata.set("sampling_rate", 4000.0F);
        metadata.set("start_time", std::uint64_t{10});
        return read;
    };

    // Required, start_time must have the type it is sent with: of another
    // type it would reach the server as 0.
    const std::string mistyped_start_time =
            "Wrong value types in ReadHolder object: start_time metadata field has type int64, "
            "expected uint64.";
    Read mistyped = duplex_read(2);
    // Only start_time has another type here, so the message names just that key.
    mistyped.get_metadata().set("start_time", std::int64_t{10});
    EXPECT_FALSE(client.validate_read(mistyped, error_text));
    EXPECT_EQ(error_text, mistyped_start_time);
    EXPECT_EQ(client.pass_read(mistyped, 0), PassReadResult::bad_read);
    EXPECT_FALSE(is_prepared(mistyped));
    std::vector<Read> reads;
    for (std::uint64_t tag = 3; tag <= 5; ++tag) {
        reads.push_back(duplex_read(tag));
    }
    // Only the middle read is spoiled; the whole list must still come back and that read stay
    // unprepared.
    reads[1].get_metadata().set("start_time", std::int64_t{10});
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::bad_read);
    ASSERT_THAT(tags_of(reads), ElementsAre(3, 4, 5));
    EXPECT_FALSE(is_prepared(reads[1]));
    // Neither refused read nor list sent any read data to the server.
    EXPECT_EQ(server.count(test_server::RequestKind::PASS_FIRST_RAW_BLOCK), 0u);
    EXPECT_EQ(server.count(test_server::RequestKind::PASS_READ_BATCH), 0u);

    Read complete = duplex_read(6);
    // With every key of the right type the duplex read is accepted.
    EXPECT_EQ(client.pass_read(complete, 0), PassReadResult::success);
}

TEST(ClientReadsTest, AcceptedReadsAreEmptiedAndRefusedOnesKeepThePreparedValues) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    // The client's priority is LOW_PRIORITY; the refused read below shows it is written into reads
    // the client prepares.
    ASSERT_EQ(client.set_priority(Read::LOW_PRIORITY), Result::success);
    ASSERT_EQ(client.connect(), Result::success);

    Read accepted = client_read(1, 1234);
    accepted.set_priority(Read::HIGH_PRIORITY);
    // An accepted read is moved out: tag 0, no metadata and no datasets remain in the caller's
    // object.
    ASSERT_EQ(client.pass_read(accepted, 0), PassReadResult::success);
    EXPECT_EQ(accepted.get_read_tag(), 0u);
    EXPECT_TRUE(accepted.get_metadata().keys_and_types().empty());
    EXPECT_TRUE(accepted.get_datasets().empty());

    ASSERT_EQ(client.disconnect(), Result::success);
    Read refused = client_read(2, 1234);
    // Refused after disconnect, yet prepared: strand_id copies read_id, duration is the 1234
    // samples, model_stride is 5, and the priority is the client's.
    EXPECT_EQ(client.pass_read(refused, 0), PassReadResult::not_accepting_reads);
    EXPECT_EQ(refused.get_by_name("strand_id"), "read_2");
    EXPECT_EQ(refused.get_by_name("duration"), "1234");
    EXPECT_EQ(refused.get_by_name("model_stride"), "5");
    EXPECT_EQ(refused.get_priority(), Read::LOW_PRIORITY);
}

TEST(ClientReadsTest, OneIncompleteReadSendsBackTheWholeList) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    ASSERT_EQ(client.connect(), Result::success);
    auto reads = client_reads(1, 10);
    Read incomplete = client_read(5);
    incomplete.get_datasets().clear();
    // The read at index 4, tag 5, has no datasets at all.
    reads[4] = std::move(incomplete);

    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::bad_read);
    EXPECT_THAT(tags_of(reads), ElementsAreArray(sequence(1, 10)));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        // Reads at index 0 to 3 were prepared before the incomplete one was found; it and the five
        // after it were not.
        EXPECT_EQ(is_prepared(reads[i]), i < 4) << i;
    }
    // The refused list sent no batch to the server.
    EXPECT_EQ(server.count(test_server::RequestKind::PASS_READ_BATCH), 0u);
}

// An exception leaving pass_reads, whether the client or the engine refuses a
// key, hands back every read in order.
TEST(ClientReadsTest, ExceptionsHandBackEveryReadInOrder) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    ASSERT_EQ(client.connect(), Result::success);

    auto reads = client_reads(1, 10);
    // An int read_id makes pass_reads throw rather than return bad_read.
    reads[3].get_metadata().set("read_id", 4);
    EXPECT_THAT([&] { client.pass_reads(reads, 0); },
                ThrowsMessage<std::out_of_range>(StrEq("Key 'read_id' not found.")));
    EXPECT_THAT(tags_of(reads), ElementsAreArray(sequence(1, 10)));
    // The list is back in order with the bad read_id still stored, and the last read untouched.
    EXPECT_EQ(reads[3].get_by_name("read_id"), "4");
    EXPECT_EQ(reads[9].get_by_name("read_id"), "read_10");

    reads[3].get_metadata().set("read_id", std::string("read_4"));
    reads[6].get_metadata().set("daq_offset", 4.0);  // a double, not the float messages need
    // A double daq_offset is refused with bad_read, not an exception; that read keeps its samples
    // and is not prepared.
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::bad_read);
    EXPECT_THAT(tags_of(reads), ElementsAreArray(sequence(1, 10)));
    EXPECT_TRUE(reads[6].get_datasets().count(dataset::raw_data));
    EXPECT_FALSE(is_prepared(reads[6]));

    // The read_id exception wins over any other key of another type, but
    // not over a missing key.
    Read single = client_read(20);
    single.get_metadata().set("read_id", 20);
    single.get_metadata().set("daq_scaling", 0.5);
    single.get_datasets().erase(dataset::raw_data);
    single.get_datasets().emplace(dataset::raw_data,
                                  quarn::data_wrappers::DataView(std::vector<float>(10), true));
    std::string error_text;
    EXPECT_FALSE(client.validate_read(single, error_text));
    // validate_read lists every wrong type at once, the dataset before the metadata keys.
    EXPECT_EQ(error_text,
              "Wrong value types in ReadHolder object: raw_data dataset has type float, expected "
              "int16. read_id metadata field has type int32, expected string. daq_scaling "
              "metadata field has type double, expected float.");
    // pass_read still throws for the int read_id, leaving the tag and no strand_id.
    EXPECT_THAT([&] { client.pass_read(single, 0); },
                ThrowsMessage<std::out_of_range>(StrEq("Key 'read_id' not found.")));
    EXPECT_EQ(single.get_read_tag(), 20u);
    EXPECT_FALSE(single.get_metadata().has("strand_id"));
    // With raw_data missing the read is refused with bad_read instead of the exception.
    single.get_datasets().clear();
    EXPECT_EQ(client.pass_read(single, 0), PassReadResult::bad_read);
}

// A dataset or key that the read's messages take with one exact type (and
// shape) but that holds another is refused like a missing one: with
// bad_read, before anything is written into the read, and logged.
TEST(ClientReadsTest, DatasetsAndKeysOfAnotherTypeAreRefusedUntouched) {
    TestServer server;
    // The client is built with true as its last argument, but the default server is not duplex, so
    // the context keys are checked only when present.
    PlovanClient client(server.address(), "config_a", "", true);
    ASSERT_EQ(client.connect(), Result::success);
    // One spoiling case: spoil edits the metadata, raw_data, when set, replaces the samples, and
    // text is what follows the common prefix of the message.
    struct Case {
        const char* name;
        bool with_context;  // all four context keys present, so all are sent
        std::function<void(Metadata&)> spoil;
        const char* text;
        std::function<DataView()> raw_data = nullptr;  // replaces the samples
    };
    const Case cases[] = {
            {"daq_offset", false, [](Metadata& m) { m.set("daq_offset", 10.0); },
             "daq_offset metadata field has type double, expected float."},
            {"daq_scaling", false, [](Metadata& m) { m.set("daq_scaling", 1); },
             "daq_scaling metadata field has type int32, expected float."},
            {"channel", true, [](Metadata& m) { m.set("channel", std::uint32_t{1}); },
             "channel metadata field has type uint32, expected int32."},
            {"mux", true, [](Metadata& m) { m.set("mux", std::int32_t{2}); },
             "mux metadata field has type int32, expected uint32."},
            {"run_id", true, [](Metadata& m) { m.set("run_id", std::int64_t{7}); },
             "run_id metadata field has type int64, expected string."},
            {"sampling_rate", true, [](Metadata& m) { m.set("sampling_rate", 4000.0); },
             "sampling_rate metadata field has type double, expected float."},
            {"two keys", false,
             [](Metadata& m) {
                 // Two wrong keys are reported together, in the order the check visits them.
                 m.set("daq_offset", std::uint8_t{1});
                 m.set("daq_scaling", true);
             },
             "daq_offset metadata field has type uint8, expected float. daq_scaling metadata "
             "field has type bool, expected float."},
            {"unknown type", false, [](Metadata& m) { m.set("daq_offset", 10.0L); },
             "daq_offset metadata field has an unsupported type, expected float."},
            {"empty value", false, [](Metadata& m) { m.set("daq_offset", boost::any()); },
             "daq_offset metadata field has no value, expected float."},
            {"float samples", false, nullptr, "raw_data dataset has type float, expected int16.",
             [] { return DataView(std::vector<float>(1000), true); }},
            {"no float samples", false, nullptr, "raw_data dataset has type float, expected int16.",
             [] { return DataView(std::vector<float>(), true); }},
            {"char samples", false, nullptr, "raw_data dataset has type int8, expected int16.",
             [] { return DataView(std::vector<char>(1000), true); }},
            {"uint8 samples", false, nullptr, "raw_data dataset has type uint8, expected int16.",
             [] { return DataView(std::vector<std::uint8_t>(1000), true); }},
            {"uint32 samples", false, nullptr, "raw_data dataset has type uint32, expected int16.",
             [] { return DataView(std::vector<std::uint32_t>(1000), true); }},
            {"float matrix", false, nullptr,
             "raw_data dataset has type float in two dimensions, expected int16 in one "
             "dimension.",
             [] {
                 // A 2 by 500 matrix holds the same 1000 floats as the plain case but is reported
                 // with its dimensions.
                 std::vector<float> values(1000);
                 const quarn::data_wrappers::MatrixView shape(values.data(), 2, 500);
                 return DataView(shape, std::move(values));
             }},
            {"string", false, nullptr, "raw_data dataset has a string, expected int16.",
             [] { return DataView(std::string("samples"), true); }},
            {"table", false, nullptr, "raw_data dataset has a table, expected int16.",
             [] { return DataView(quarn::data_wrappers::DataTable(), true); }},
            {"empty view", false, nullptr, "raw_data dataset has no data, expected int16.",
             [] { return DataView(); }},
            {"dataset and key", false, [](Metadata& m) { m.set("daq_offset", 10.0); },
             "raw_data dataset has type float, expected int16. daq_offset metadata field has "
             "type double, expected float.",
             [] { return DataView(std::vector<float>(1000), true); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string text =
                std::string("Wrong value types in ReadHolder object: ") + test.text;
        // Context keys are set before spoil runs, so a case can then overwrite one of them with
        // another type.
        const auto spoil = [&test](Read& read) {
            auto& metadata = read.get_metadata();
            if (test.with_context) {
                metadata.set("channel", std::int32_t{1});
                metadata.set("mux", std::uint32_t{2});
                metadata.set("run_id", std::string("run"));
                metadata.set("sampling_rate", 4000.0F);
            }
            if (test.spoil) {
                test.spoil(metadata);
            }
            if (test.raw_data) {
                read.get_datasets().erase(dataset::raw_data);
                read.get_datasets().emplace(dataset::raw_data, test.raw_data());
            }
        };
        // The refused read still holds what the caller stored.
        const auto raw_data_type = [](const Read& read) {
            // at throws if raw_data is absent; every case keeps a raw_data entry, even the empty
            // view.
            return read.get_datasets().at(dataset::raw_data).type();
        };
        Read read = client_read(1);
        spoil(read);
        // The stored type is kept to show the refusal did not convert the samples.
        const auto stored_type = raw_data_type(read);
        std::string error_text;
        EXPECT_FALSE(client.validate_read(read, error_text));
        EXPECT_EQ(error_text, text);

        plovan_test::LogCapture capture;
        EXPECT_EQ(client.pass_read(read, 0), PassReadResult::bad_read);
        // A refused single read keeps its tag and gets none of the prepared values.
        EXPECT_EQ(read.get_read_tag(), 1u);
        EXPECT_FALSE(is_prepared(read));
        EXPECT_EQ(raw_data_type(read), stored_type);
        EXPECT_TRUE(capture.contains("[kyr/warning] " + text)) << capture.text();

        auto reads = client_reads(1, 5);
        // The third read of five is spoiled, so only the first two are prepared.
        spoil(reads[2]);
        EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::bad_read);
        EXPECT_THAT(tags_of(reads), ElementsAreArray(sequence(1, 5)));
        for (std::size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(is_prepared(reads[i]), i < 2) << i;
        }
        EXPECT_EQ(raw_data_type(reads[2]), stored_type);
    }
    // Across every case no read data reached the server.
    EXPECT_EQ(server.count(test_server::RequestKind::PASS_FIRST_RAW_BLOCK), 0u);
    EXPECT_EQ(server.count(test_server::RequestKind::PASS_READ_BATCH), 0u);

    // A missing key is listed first; keys the messages never read, or read
    // only when they have their type, are no reason to refuse.
    Read incomplete = client_read(2);
    incomplete.get_datasets().clear();
    incomplete.get_metadata().set("daq_offset", 10.0);
    std::string error_text;
    EXPECT_FALSE(client.validate_read(incomplete, error_text));
    // Both kinds of fault are given in one text, the missing block before the wrong types.
    EXPECT_EQ(error_text,
              "Missing data in ReadHolder object: raw_data dataset not found. Wrong value types "
              "in ReadHolder object: daq_offset metadata field has type double, expected float.");
    Read unread = client_read(3);
    auto& metadata = unread.get_metadata();
    metadata.set("mux", std::int32_t{2});  // no context without the other three
    // start_time, num_telvo_events and scaling_override_median of these types must not cause a
    // refusal.
    metadata.set("start_time", std::int32_t{10});
    metadata.set("num_telvo_events", 1.5);
    metadata.set("scaling_override_median", 80.0);
    EXPECT_TRUE(client.validate_read(unread, error_text));
    EXPECT_EQ(client.pass_read(unread, 0), PassReadResult::success);
}

TEST(ClientReadsTest, CalledReadsComeBackGroupedByTag) {
    TestServer server;
    test_server::CallOptions call;
    // With sub_reads set to 1 the server returns each read with one sub read.
    call.sub_reads = 1;
    server.read_side().set_call_options(call);
    PlovanClient client(server.address(), "config_a", "", false);
    ASSERT_EQ(client.connect(), Result::success);
    auto reads = client_reads(1, 4);
    // A fifth read of 3000 samples, tag 9, passed on its own.
    Read single = client_read(9, 3000);
    ASSERT_EQ(client.pass_reads(reads, 0), PassReadResult::success);
    // An accepted list is emptied.
    EXPECT_TRUE(reads.empty());
    ASSERT_EQ(client.pass_read(single, 0), PassReadResult::success);
    ASSERT_EQ(client.finish(0), Result::success);

    // Five parents each with one sub read make ten completed reads.
    EXPECT_EQ(client.num_completed_reads(), 10u);
    std::vector<std::vector<Read>> groups(1);  // what the caller held stays
    client.get_completed_reads(groups);
    // The caller's one group plus one new group per tag: six.
    ASSERT_EQ(groups.size(), 6u);
    EXPECT_TRUE(groups[0].empty());
    std::set<std::uint64_t> tags;
    for (std::size_t g = 1; g < groups.size(); ++g) {
        ASSERT_EQ(groups[g].size(), 2u);
        const auto tag = groups[g][0].get_read_tag();
        EXPECT_EQ(groups[g][1].get_read_tag(), tag);
        EXPECT_EQ(groups[g][0].get_sub_tag(), 0u);  // the parent, then its sub read
        EXPECT_NE(groups[g][1].get_sub_tag(), 0u);
        EXPECT_FALSE(groups[g][0].get_by_name("sequence_length").empty());
        tags.insert(tag);
    }
    // A set, so the groups may come back in any order of tags.
    EXPECT_THAT(tags, ElementsAre(1, 2, 3, 4, 9));
    // Collecting takes every completed read, so the count drops to zero.
    EXPECT_EQ(client.num_completed_reads(), 0u);
}

// A read without samples has nothing to call: it comes back uncalled, as it
// would through pass_read, and the rest of its list is called.
TEST(ClientReadsTest, ReadWithoutSamplesInAListComesBackUncalled) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    ASSERT_EQ(client.connect(), Result::success);
    std::vector<Read> reads;
    for (std::uint64_t tag = 1; tag <= 4; ++tag) {
        // The read with tag 3 has zero samples.
        reads.push_back(client_read(tag, tag == 3 ? 0 : 1000));
    }
    ASSERT_EQ(client.pass_reads(reads, 0), PassReadResult::success);
    EXPECT_TRUE(reads.empty());

    // All four reads, the uncalled one included, reach the completed count without any error.
    ASSERT_TRUE(plovan_test::poll_until([&] { return client.num_completed_reads() == 4; }));
    EXPECT_EQ(client.get_status(), ConnectionStatus::connected);
    EXPECT_EQ(client.get_error_message(), "");
    ASSERT_EQ(client.finish(0), Result::success);

    std::vector<std::vector<Read>> groups;
    client.get_completed_reads(groups);
    std::set<std::uint64_t> called;
    std::set<std::uint64_t> uncalled;
    for (const auto& group : groups) {
        for (const auto& read : group) {
            (read.get_datasets().count(dataset::sequence) != 0 ? called : uncalled)
                    .insert(read.get_read_tag());
        }
    }
    EXPECT_THAT(called, ElementsAre(1, 2, 4));
    EXPECT_THAT(uncalled, ElementsAre(3));
}

TEST(CompletedReadGroupsTest, GroupsFollowTheFirstAppearanceOfTheirTag) {
    std::list<std::unique_ptr<interfaces::ReadHolder>> finished;
    const std::pair<std::uint64_t, const char*> order[] = {
            {7, "a"}, {3, "b"}, {7, "c"}, {12, "d"}, {3, "e"}};
    for (const auto& [tag, name] : order) {
        finished.push_back(std::make_unique<interfaces::ReadHolder>());
        finished.back()->set_read_tag(tag);
        finished.back()->get_metadata().set("name", std::string(name));
    }
    std::vector<std::vector<Read>> groups;
    append_grouped_by_tag(finished, groups);

    std::vector<std::vector<std::string>> names;
    for (const auto& group : groups) {
        names.emplace_back();
        for (const auto& read : group) {
            names.back().push_back(read.get_by_name("name"));
        }
    }
    EXPECT_THAT(names, ElementsAre(ElementsAre("a", "c"), ElementsAre("b", "e"), ElementsAre("d")));
    // The holders are moved from rather than copied: the list keeps its entries, but the first no
    // longer has "name".
    EXPECT_FALSE(finished.front()->get_metadata().has("name"));
}

// Several threads pass and collect on one client at once while another asks
// for its state (run under ThreadSanitizer).
TEST(ClientReadsTest, ThreadsPassAndCollectOnOneClient) {
    TestServer server;
    PlovanClient client(server.address(), "config_a", "", false);
    Metadata params;
    // With max_reads_queued at 4 each step of four reads matches the limit; the long
    // pass_read_timeout gives a pass that has to wait ample time.
    params.set("max_reads_queued", std::uint64_t{4});
    params.set("pass_read_timeout", std::uint32_t{60000});
    ASSERT_EQ(client.set_params(params), Result::success);
    ASSERT_EQ(client.connect(), Result::success);

    constexpr std::uint64_t threads = 4;
    constexpr std::uint64_t reads_per_thread = 24;
    // One slot per worker plus one for the collection after finish; each thread writes only its
    // own slot.
    std::vector<std::vector<std::vector<Read>>> collected(threads + 1);
    std::atomic<bool> passing{true};
    std::vector<std::thread> workers;
    for (std::uint64_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Thread t owns tags 1 + 24t through 24(t + 1), so thread 1 gets 25 to 48 and no tag
            // is shared.
            const std::uint64_t first = 1 + t * reads_per_thread;
            for (std::uint64_t i = 0; i < reads_per_thread; i += 4) {
                // Even threads pass batches of four with pass_reads, odd threads pass four single
                // reads, so both paths run together.
                if (t % 2 == 0) {
                    auto batch = client_reads(first + i, 4);
                    EXPECT_EQ(client.pass_reads(batch, 0), PassReadResult::success);
                } else {
                    for (std::uint64_t j = 0; j < 4; ++j) {
                        Read read = client_read(first + i + j);
                        EXPECT_EQ(client.pass_read(read, 0), PassReadResult::success);
                    }
                }
                // After each step the thread appends whatever has completed into its own slot.
                client.get_completed_reads(collected[t]);
            }
        });
    }
    // While the workers run, the status must stay connected with no error, and the read-only
    // queries run alongside.
    std::thread observer([&] {
        while (passing.load()) {
            std::string error_text;
            EXPECT_EQ(client.get_status(), ConnectionStatus::connected);
            EXPECT_EQ(client.get_error_message(), "");
            client.num_completed_reads();
            client.validate_read(client_read(999), error_text);
            client.get_internal_state();
        }
    });
    for (auto& worker : workers) {
        worker.join();
    }
    // The observer stops only after every worker has joined.
    passing = false;
    observer.join();
    // finish waits for the remaining reads, which go into the last slot.
    ASSERT_EQ(client.finish(0), Result::success);
    client.get_completed_reads(collected[threads]);

    std::multiset<std::uint64_t> tags;
    for (const auto& groups : collected) {
        for (const auto& group : groups) {
            for (const auto& read : group) {
                tags.insert(read.get_read_tag());
            }
        }
    }
    const auto expected = sequence(1, threads * reads_per_thread);
    // A multiset would show a duplicate: each tag from 1 to 96 must appear exactly once.
    EXPECT_THAT(tags, ElementsAreArray(expected));
}

}  // namespace
}  // namespace plovan

/*
 * Drives ReadProcessingProtocol::process_reads against scripted channels to check the requests it
 * sends and how replies change a ReadBuffer. Each test queues reads into the buffer and may mark
 * them submitted, that is, in flight. It then scripts replies or failures on a ScriptedReadChannel
 * and stops the loop from a responder after a number of requests or at a given request type.
 * Errors come back as ConnectionErrorInfo values rather than exceptions. Channel subclasses record
 * the buffer state at sends made ahead of replies and the positions of final requests, and they
 * hook the heartbeat at each pass to signal the end of input or to stop at chosen moments.
 */
#include "basecall_client/read_processing_protocol.h"

#include "basecall_client/read_buffer.h"
#include "support/log_capture.h"
#include "support/read_builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

using basecall_service::ConnectionError;
using basecall_service::ConnectionErrorInfo;
using basecall_service::ReadBuffer;
using basecall_service::ReadProcessingProtocol;
using ipc_tools::MessageType;
using plovan_test::CalledBlockFields;
using plovan_test::make_read;
using plovan_test::make_reads;
using plovan_test::ScriptedReadChannel;
using plovan_test::SeenRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Shares one buffer, one protocol with no delay before NO_MORE_DATA, and one scripted channel.
// Buffer and protocol get the same connection id "uid", which requests are checked against.
class ReadProcessingTest : public ::testing::Test {
protected:
    ReadProcessingTest() {
        buffer.set_max_input_queue_size(100);
        buffer.set_connection_id("uid");
        protocol.set_connection_id("uid");
    }

    // Queues one read with the given tag and sample count, and fails the test if the buffer
    // refuses it.
    void queue(std::uint64_t tag, std::uint64_t samples = 1000) {
        auto read = make_read(tag, samples);
        ASSERT_TRUE(buffer.queue_read(*read, 0));
    }

    // Runs the loop until it fails or `requests` requests have been made.
    ConnectionErrorInfo run(std::size_t requests) {
        // Stops the protocol from inside the responder once the request count reaches the limit,
        // so the loop ends after that request with no error; the responder adds no reply bytes of
        // its own.
        channel.set_responder(
                [this, requests](const SeenRequest&) -> std::optional<plovan_test::Bytes> {
                    if (channel.requests().size() >= requests) {
                        protocol.stop();
                    }
                    return std::nullopt;
                });
        return protocol.process_reads(&buffer, channel);
    }

    // Drains the buffer's finished reads and returns their tags in the order the buffer gives
    // them.
    std::vector<std::uint64_t> output_tags() {
        ReadBuffer::ReadList out;
        buffer.get_reads_out(out);
        return plovan_test::tags_of(out);
    }

    ReadBuffer buffer;
    // A delay of zero lets NO_MORE_DATA go out as soon as it is due.
    ReadProcessingProtocol protocol{std::chrono::nanoseconds(0)};
    ScriptedReadChannel channel;
};

// Read 1 is in flight and read 2 is queued. NOT_READY for read 2's first block moves the loop on
// to a pull and then a retry of the same read, so both pushes carry tag 2 and both reads end up in
// flight.
TEST_F(ReadProcessingTest, NotReadyForTheFirstBlockRetriesTheEntryAndStillPulls) {
    queue(1);
    buffer.reads_submitted();  // read 1 in flight
    queue(2);
    channel.reply_simple(ipc_tools::NOT_READY);
    EXPECT_EQ(run(3), ConnectionErrorInfo());
    EXPECT_THAT(channel.request_types(),
                ElementsAre(ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK,
                            ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK));
    EXPECT_EQ(channel.requests()[0].read_tag, 2U);
    EXPECT_EQ(channel.requests()[2].read_tag, 2U);
    EXPECT_EQ(buffer.num_submitted_reads(), 2U);
}

TEST_F(ReadProcessingTest, NotReadyForALaterBlockIsABadReply) {
    // With blocks of 400, a 1000-sample read needs blocks of 400, 400 and 200. Rejecting the
    // second block after accepting the first is a bad reply, and the read stays queued rather than
    // in flight.
    buffer.set_block_size(400);
    queue(7, 1000);  // three blocks
    channel.reply_simple(ipc_tools::RAW_BLOCK_ACCEPTED);
    channel.reply_simple(ipc_tools::NOT_READY);
    const auto error = run(100);
    EXPECT_EQ(error.code, ConnectionError::bad_reply);
    EXPECT_EQ(
            error.message,
            "Server accepted first block of read, but then rejected subsequent block for read: 7");
    EXPECT_EQ(buffer.num_queued_reads(), 1U);
}

// SUCCESS is not a valid reply to a raw block push; the error text names the reply, the read tag
// and the connection id.
TEST_F(ReadProcessingTest, WrongReplyToAPushIsAnInvalidResponse) {
    queue(4);
    channel.reply_simple(ipc_tools::SUCCESS);
    auto error = run(100);
    EXPECT_EQ(error.code, ConnectionError::invalid_response);
    EXPECT_EQ(error.message,
              "Failed to push to server, invalid reply: SUCCESS from basecall server when passing "
              "raw read data for read: 4. Connection id: uid");

    // Two reads queued together in a second buffer go out as a read batch, for which
    // RAW_BLOCK_ACCEPTED is invalid. The text names the first read, tag 30, and the protocol's
    // connection id, since this buffer never got one.
    ReadBuffer batch_buffer;
    batch_buffer.set_max_input_queue_size(10);
    auto reads = make_reads({100, 100}, 30);
    ASSERT_TRUE(batch_buffer.queue_reads(reads, 0));
    channel.reply_simple(ipc_tools::RAW_BLOCK_ACCEPTED);
    error = protocol.process_reads(&batch_buffer, channel);
    EXPECT_EQ(
            error.message,
            "Failed to push to server, invalid reply: RAW_BLOCK_ACCEPTED from basecall server when "
            "passing read batch with first read: 30. Connection id: uid");
}

// With events disabled and state data requested, the first pull's value is 3 and the pull carries
// the protocol's connection id.
TEST_F(ReadProcessingTest, PullCarriesTheRequestFlags) {
    queue(1);
    buffer.reads_submitted();
    protocol.set_disable_events(true);
    protocol.set_pull_state_data(true);
    run(1);
    ASSERT_EQ(channel.requests().size(), 1U);
    EXPECT_EQ(channel.requests()[0].type, ipc_tools::GET_FIRST_CALLED_BLOCK);
    EXPECT_EQ(channel.requests()[0].value, 3);
    EXPECT_EQ(channel.requests()[0].connection_id, "uid");
}

// Reads 3 and 1 are both in flight. NONE_PENDING with value 0 changes nothing. With value 1, both
// reads come back uncalled, handed out in tag order 1 then 3, and both the loss and the count of
// returned reads are logged.
TEST_F(ReadProcessingTest, LostReadsComeBackUncalledAndAreLogged) {
    plovan_test::LogCapture capture;
    for (std::uint64_t tag : {3, 1}) {
        queue(tag);
        buffer.reads_submitted();
    }
    channel.reply_simple(ipc_tools::NONE_PENDING, 0);
    EXPECT_TRUE(protocol.pull_from_server_for_testing(buffer, channel) == ConnectionErrorInfo());
    EXPECT_EQ(buffer.num_submitted_reads(), 2U);

    channel.reply_simple(ipc_tools::NONE_PENDING, 1);
    EXPECT_TRUE(protocol.pull_from_server_for_testing(buffer, channel) == ConnectionErrorInfo());
    EXPECT_EQ(buffer.num_submitted_reads(), 0U);
    EXPECT_THAT(output_tags(), ElementsAre(1, 3));
    EXPECT_THAT(capture.lines(),
                ::testing::Contains(HasSubstr("One or more reads has been lost on the server.")));
    EXPECT_THAT(capture.lines(),
                ::testing::Contains(HasSubstr("Returned 2 reads lost by the server uncalled.")));
}

// Each malformed reply to a pull must return the listed error rather than throw. The replies are a
// push reply, a read tag that is not in flight, a batch that repeats a read, and a batch that
// includes an unknown read.
TEST_F(ReadProcessingTest, UnexpectedRepliesToAPullAreErrorsNotExceptions) {
    queue(5);
    buffer.reads_submitted();
    struct Case {
        plovan_test::Bytes reply;
        ConnectionErrorInfo error;
    };
    // Tag 99 was never submitted; tag 5 is the one read in flight.
    auto unknown = plovan_test::toy_called_block(99, 1000);
    auto member = plovan_test::toy_called_block(5, 1000);
    const Case cases[] = {
            {plovan_test::simple_message_bytes(ipc_tools::RAW_BLOCK_ACCEPTED),
             {ConnectionError::invalid_response,
              "Failed to pull from server, invalid reply: RAW_BLOCK_ACCEPTED"}},
            {plovan_test::called_block_bytes(unknown),
             {ConnectionError::bad_reply, "Returned read does not belong to this client: 99"}},
            {plovan_test::completed_batch_bytes({member, member}),
             {ConnectionError::invalid_response,
              "Failed to pull from server, incorrectly formed read batch."}},
            {plovan_test::completed_batch_bytes({member, unknown}),
             {ConnectionError::invalid_response,
              "Failed to pull from server, incorrectly formed read batch."}},
    };
    for (const auto& test : cases) {
        channel.reply(test.reply);
        EXPECT_EQ(protocol.pull_from_server_for_testing(buffer, channel), test.error);
        // The read stays in flight, untouched by the failed reply.
        EXPECT_EQ(buffer.num_submitted_reads(), 1U);
        // The read has no sequence dataset, which shows that the failed reply left it uncalled.
        EXPECT_EQ(buffer.get_submitted_read(5)->get_datasets().count(dataset::sequence), 0U);
    }
}

// At most 2 failures are allowed per read, and blocks are 600 samples. Read 1's 1000 samples
// therefore need two blocks, and the link is made to fail at the second block each time.
TEST_F(ReadProcessingTest, AnEntryWhosePushKeepsFailingIsHandedBackByTheFailureLimit) {
    buffer.set_max_read_failures(2);
    buffer.set_block_size(600);
    queue(1, 1000);  // two blocks
    queue(2);
    for (int registration = 1; registration <= 3; ++registration) {
        // The link fails at the second block of read 1, every time.
        channel.reply_simple(ipc_tools::RAW_BLOCK_ACCEPTED);
        channel.fail_next(ConnectionError::timed_out, "lost");
        ASSERT_EQ(run(100).code, ConnectionError::timed_out);
        // Each pass is a new registration: buffer and protocol both move to a fresh connection id,
        // as after a reconnect.
        const std::string uid = "uid-" + std::to_string(registration);
        buffer.set_connection_id(uid);
        protocol.set_connection_id(uid);
    }
    // Caught in its push at three registrations, one more than the limit.
    EXPECT_THAT(output_tags(), ElementsAre(1));
    // The other read goes on.
    EXPECT_EQ(run(channel.requests().size() + 2), ConnectionErrorInfo());
    // The last two requests are read 2's push and then a pull, and read 2 stays in flight.
    EXPECT_EQ(channel.requests().back().type, ipc_tools::GET_FIRST_CALLED_BLOCK);
    EXPECT_EQ(channel.requests()[channel.requests().size() - 2].read_tag, 2U);
    EXPECT_EQ(buffer.num_submitted_reads(), 1U);
}

TEST_F(ReadProcessingTest, FailedRequestReportsTheChannelsError) {
    queue(2);
    // A failed request ends the loop with exactly the channel's code and text.
    channel.fail_next(ConnectionError::timed_out, "no reply");
    EXPECT_EQ(run(100), ConnectionErrorInfo(ConnectionError::timed_out, "no reply"));
}

// A separate protocol has the end of input already signalled. After read 1's push and a pull,
// NO_MORE_DATA goes out once, and later passes only pull.
TEST_F(ReadProcessingTest, NoMoreDataGoesOutOnceAfterTheQueueDrains) {
    ReadProcessingProtocol second{std::chrono::nanoseconds(0)};
    second.set_connection_id("uid");
    second.set_no_more_data();
    queue(1);
    ScriptedReadChannel server;
    server.set_responder([&](const SeenRequest&) -> std::optional<plovan_test::Bytes> {
        if (server.requests().size() >= 5) {
            second.stop();
        }
        return std::nullopt;
    });
    EXPECT_EQ(second.process_reads(&buffer, server), ConnectionErrorInfo());
    EXPECT_THAT(server.request_types(),
                ElementsAre(ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK,
                            ipc_tools::NO_MORE_DATA, ipc_tools::GET_FIRST_CALLED_BLOCK,
                            ipc_tools::GET_FIRST_CALLED_BLOCK));
}

// While the server holds every read, empty pulls come no faster than idle
// passes of 1 ms: a bound on the rate, never on how long anything takes.
TEST_F(ReadProcessingTest, EmptyPullsWaitLikeAnIdlePass) {
    queue(1);
    buffer.reads_submitted();
    constexpr std::size_t pulls = 200;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(pulls), ConnectionErrorInfo());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(channel.requests().size(), pulls);
    // Fewer than 1100 pulls per second over 200 pulls means the loop took at least about 0.18 s,
    // which leaves ten percent headroom over one pull per 1 ms idle pass.
    EXPECT_LT(static_cast<double>(pulls) / took.count(), 1100.0);
}

// The end of input is due once read 2 is pushed; meanwhile the loop keeps
// pulling, so read 1, which the server returns at the fourth pull, is handed
// out first. NO_MORE_DATA follows the delay, once, while read 2 stays out.
TEST_F(ReadProcessingTest, CalledReadsAreCollectedWhileNoMoreDataWaits) {
    // The two-second delay holds NO_MORE_DATA back after read 2's push, long enough for the fourth
    // pull to return read 1.
    constexpr auto delay = std::chrono::seconds(2);
    ReadProcessingProtocol delayed{delay};
    delayed.set_connection_id("uid");
    delayed.set_no_more_data();
    queue(1);
    queue(2);
    const auto start = std::chrono::steady_clock::now();
    std::size_t pulls = 0;
    std::size_t requests_after_end = 0;
    std::size_t reads_out_at_end = 0;
    std::chrono::steady_clock::duration end_after{};
    ScriptedReadChannel server;
    // Records when NO_MORE_DATA arrives and how many reads had been handed out by then, stops the
    // loop 20 requests later, and answers only the fourth pull, with read 1.
    server.set_responder([&](const SeenRequest& request) -> std::optional<plovan_test::Bytes> {
        if (request.type == ipc_tools::NO_MORE_DATA) {
            end_after = std::chrono::steady_clock::now() - start;
            reads_out_at_end = buffer.num_reads_out();
        } else if (end_after != std::chrono::steady_clock::duration{} &&
                   ++requests_after_end >= 20) {
            delayed.stop();
        }
        if (request.type == ipc_tools::GET_FIRST_CALLED_BLOCK && ++pulls == 4) {
            return plovan_test::called_block_bytes(plovan_test::toy_called_block(1, 1000));
        }
        return std::nullopt;
    });
    EXPECT_EQ(delayed.process_reads(&buffer, server), ConnectionErrorInfo());
    const auto types = server.request_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), ipc_tools::NO_MORE_DATA), 1);
    EXPECT_EQ(reads_out_at_end, 1U);
    // NO_MORE_DATA came no sooner than the delay, counted from before the loop started.
    EXPECT_GE(end_after, delay);
    EXPECT_THAT(output_tags(), ElementsAre(1));
    EXPECT_EQ(buffer.num_submitted_reads(), 1U);
}

TEST_F(ReadProcessingTest, EndOfInputSurvivesAReconnection) {
    // The end of input is signalled before the first connection is lost, and it must still go out
    // on the next connection.
    protocol.set_no_more_data();
    queue(1);
    // The connection is lost before NO_MORE_DATA could go out.
    channel.reply_simple(ipc_tools::RAW_BLOCK_ACCEPTED);
    channel.fail_next(ConnectionError::timed_out, "lost");
    EXPECT_EQ(run(100).code, ConnectionError::timed_out);

    buffer.set_connection_id("uid-2");
    protocol.set_connection_id("uid-2");
    ScriptedReadChannel server;
    server.set_responder([&](const SeenRequest& request) -> std::optional<plovan_test::Bytes> {
        if (request.type == ipc_tools::NO_MORE_DATA) {
            protocol.stop();
        }
        return std::nullopt;
    });
    // The new loop's responder stops at NO_MORE_DATA, so it must be the last request and must go
    // out under the new id.
    EXPECT_EQ(protocol.process_reads(&buffer, server), ConnectionErrorInfo());
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().type, ipc_tools::NO_MORE_DATA);
    EXPECT_EQ(server.requests().back().connection_id, "uid-2");
}

// An empty connection id makes process_reads return bad_reply before anything is sent.
TEST_F(ReadProcessingTest, EmptyConnectionIdIsABadReplyNotAContract) {
    ReadProcessingProtocol unregistered{std::chrono::nanoseconds(0)};
    unregistered.set_connection_id("");
    const auto error = unregistered.process_reads(&buffer, channel);
    EXPECT_EQ(error.code, ConnectionError::bad_reply);
    EXPECT_TRUE(channel.requests().empty());
}

// A stop made before the loop starts holds: the loop returns no error and sends nothing, even with
// a read queued.
TEST_F(ReadProcessingTest, StopEndsTheLoopForGood) {
    protocol.stop();
    queue(1);
    EXPECT_EQ(protocol.process_reads(&buffer, channel), ConnectionErrorInfo());
    EXPECT_TRUE(channel.requests().empty());
}

}  // namespace

// Records what the buffer holds whenever a request goes out ahead of its
// reply, and can make those sends fail.
class SendAheadChannel : public ScriptedReadChannel {
public:
    explicit SendAheadChannel(ReadBuffer& buffer) : m_buffer(buffer) {}

    // Records how many reads had been handed out at each send. With a failure set, the request is
    // moved into a local that is destroyed, and the send reports false without reaching the
    // script.
    bool send(ipc_tools::Message& request) override {
        reads_out_at_send.push_back(m_buffer.num_reads_out());
        if (failure.code != ConnectionError::no_error) {
            ipc_tools::Message consumed = std::move(request);
            return false;
        }
        return ScriptedReadChannel::send(request);
    }
    // Reports the set failure in place of the script's error, so the loop returns that failure.
    const ConnectionErrorInfo& get_error() const override {
        return failure.code != ConnectionError::no_error ? failure
                                                         : ScriptedReadChannel::get_error();
    }

    // Reads handed out at each send, in send order.
    std::vector<std::size_t> reads_out_at_send;
    ConnectionErrorInfo failure;

private:
    ReadBuffer& m_buffer;
};

// The next pass's push goes out before the read just returned is decoded,
// and the server sees the same requests in the same order as without it.
TEST_F(ReadProcessingTest, TheNextPushGoesOutBeforeTheReplyInHandIsDecoded) {
    // Read 1 is in flight, read 2 is queued, and read 3 is queued after the responder is set; the
    // second request, a pull, returns read 1.
    queue(1);
    buffer.reads_submitted();
    queue(2);
    SendAheadChannel server(buffer);
    server.set_responder([&](const SeenRequest& request) -> std::optional<plovan_test::Bytes> {
        if (server.requests().size() >= 4) {
            protocol.stop();
        }
        if (request.type == ipc_tools::GET_FIRST_CALLED_BLOCK && server.requests().size() == 2) {
            return plovan_test::called_block_bytes(plovan_test::toy_called_block(1, 1000));
        }
        return std::nullopt;
    });
    queue(3);
    EXPECT_EQ(protocol.process_reads(&buffer, server), ConnectionErrorInfo());
    EXPECT_THAT(server.request_types(),
                ElementsAre(ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK,
                            ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK));
    // Read 2 was pushed first, so the third request is read 3's push.
    EXPECT_EQ(server.requests()[2].read_tag, 3U);
    // Read 3's push was sent while read 1 was still undecoded.
    ASSERT_EQ(server.reads_out_at_send.size(), 1U);
    // No reads had been handed out when read 3's push was sent, so it left before read 1 was
    // decoded.
    EXPECT_EQ(server.reads_out_at_send[0], 0U);
    EXPECT_THAT(output_tags(), ElementsAre(1));
    EXPECT_EQ(buffer.num_submitted_reads(), 2U);
}

// A request sent ahead that fails takes nothing from the reply in hand: the
// returned read is decoded and handed out, and the failure ends the loop as
// that push's own failure would, counted against its entry.
TEST_F(ReadProcessingTest, AFailedSendAheadStillHandsOutTheReadInHand) {
    // Read 2's push is accepted and the pull returns read 1; the send of read 3's push then fails
    // with the set failure.
    queue(1);
    buffer.reads_submitted();
    queue(2);
    queue(3);
    SendAheadChannel server(buffer);
    server.failure = ConnectionErrorInfo(ConnectionError::failed, "socket gone");
    server.reply_simple(ipc_tools::RAW_BLOCK_ACCEPTED);
    server.reply(plovan_test::called_block_bytes(plovan_test::toy_called_block(1, 1000)));
    // The loop returns the send failure itself, and only the push and the pull ever reach the
    // script.
    EXPECT_EQ(protocol.process_reads(&buffer, server), server.failure);
    EXPECT_THAT(server.request_types(),
                ElementsAre(ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK));
    ReadBuffer::ReadList out;
    buffer.get_reads_out(out);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out.front()->get_read_tag(), 1U);
    // Read 1 is handed out decoded, with its sequence, despite the failure that followed.
    EXPECT_EQ(out.front()->get_datasets().count(dataset::sequence), 1U);
    // Read 3 counts as in flight, as after any failed push.
    EXPECT_EQ(buffer.num_queued_reads(), 0U);
    EXPECT_EQ(buffer.num_submitted_reads(), 2U);
}

// Tells the final requests apart, and can act when a request is sent ahead
// of its reply and at the start of every pass (its heartbeat check).
class FinalRequestChannel : public ScriptedReadChannel {
public:
    // Runs the hook before the heartbeat check at the start of each pass, then behaves as the base
    // channel does.
    bool ping_server_if_quiet(const std::string& connection_id) override {
        if (on_ping) {
            on_ping();
        }
        return ScriptedReadChannel::ping_server_if_quiet(connection_id);
    }
    // Notes the index that the final request will take in requests() before passing it on.
    bool final_request(ipc_tools::Message& request, ipc_tools::Message& reply) override {
        final_at.push_back(requests().size());
        return ScriptedReadChannel::final_request(request, reply);
    }
    // The hook runs after the base send, so it sees the request already recorded.
    bool send(ipc_tools::Message& request) override {
        const bool kept = ScriptedReadChannel::send(request);
        if (on_send) {
            on_send();
        }
        return kept;
    }

    std::function<void()> on_send;
    std::function<void()> on_ping;
    // The positions in requests() of the final requests.
    std::vector<std::size_t> final_at;
};

// A stop while the end of input waits for its delay sends it at once, as a
// final request, and only then ends the loop; a request sent ahead whose
// reply was never taken does not hold it back, nor does a NO_MORE_DATA that
// the stop kept from leaving. One that left and lost its reply to the stop
// is not sent again. After a failure nothing is sent, stop or not.
TEST(ReadProcessingStopTest, EndOfInputDueAtAStopGoesOutOnceUnlessTheLinkFailed) {
    // Each case scripts one way of stopping while the end of input is due. It then lists the
    // requests the server sees, which of them were final requests, and the error code returned.
    struct Case {
        const char* name;
        std::function<void(ReadBuffer&, ReadProcessingProtocol&, FinalRequestChannel&)> setup;
        std::vector<MessageType> requests;
        std::vector<std::size_t> final_at;
        ConnectionError error;
        // How long after the last push NO_MORE_DATA goes out in the loop.
        std::chrono::nanoseconds delay = std::chrono::hours(1);
    };
    // One read queued, with the end of input signalled.
    const auto one_read_signalled = [](ReadBuffer& buffer, ReadProcessingProtocol& protocol) {
        auto read = make_read(1, 1000);
        ASSERT_TRUE(buffer.queue_read(*read, 0));
        protocol.set_no_more_data();
    };
    // The engine stops while the server has a request of `type`.
    const auto stop_at = [](MessageType type, ReadProcessingProtocol& protocol,
                            FinalRequestChannel& server) {
        // Stops the protocol whenever a request of the given type is seen, and returns no reply
        // bytes.
        server.set_responder([type, &protocol](const SeenRequest& request) {
            if (request.type == type) {
                protocol.stop();
            }
            return std::optional<plovan_test::Bytes>();
        });
    };
    // With the default one-hour delay NO_MORE_DATA never goes out inside the loop, so in the first
    // case it leaves only as the final request, at position 2, after the push and the pull that
    // stopped the loop.
    const Case cases[] = {
            {"stopped at the pull after the last push",
             [&](ReadBuffer& buffer, ReadProcessingProtocol& protocol,
                 FinalRequestChannel& server) {
                 one_read_signalled(buffer, protocol);
                 stop_at(ipc_tools::GET_FIRST_CALLED_BLOCK, protocol, server);
             },
             {ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK,
              ipc_tools::NO_MORE_DATA},
             {2},
             ConnectionError::no_error},
            {"stopped with a pull sent ahead",
             [](ReadBuffer& buffer, ReadProcessingProtocol& protocol, FinalRequestChannel& server) {
                 for (std::uint64_t tag : {1, 2}) {
                     auto read = make_read(tag, 1000);
                     ASSERT_TRUE(buffer.queue_read(*read, 0));
                     buffer.reads_submitted();
                 }
                 // Read 1 comes back; the pull for read 2 goes out ahead, and
                 // the end of input and the stop come while it is out.
                 server.reply(
                         plovan_test::called_block_bytes(plovan_test::toy_called_block(1, 1000)));
                 // The hook fires when the pull for read 2 is sent ahead, so the end of input and
                 // the stop arrive together. NO_MORE_DATA then goes out as the final request right
                 // after that pull.
                 server.on_send = [&protocol] {
                     protocol.set_no_more_data();
                     protocol.stop();
                 };
             },
             {ipc_tools::GET_FIRST_CALLED_BLOCK, ipc_tools::NO_MORE_DATA},
             {1},
             ConnectionError::no_error},
            {"stopped while the link fails",
             [&](ReadBuffer& buffer, ReadProcessingProtocol& protocol,
                 FinalRequestChannel& server) {
                 one_read_signalled(buffer, protocol);
                 // The push is accepted, the first pull finds nothing, and the third request
                 // fails. The stop comes with that failure, so no final request is made and the
                 // error is timed_out.
                 server.reply_simple(ipc_tools::RAW_BLOCK_ACCEPTED);
                 server.reply_simple(ipc_tools::NONE_PENDING);
                 server.fail_next(ConnectionError::timed_out, "lost");
                 server.set_responder([&](const SeenRequest&) {
                     if (server.requests().size() == 3) {
                         protocol.stop();
                     }
                     return std::optional<plovan_test::Bytes>();
                 });
             },
             {ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK,
              ipc_tools::GET_FIRST_CALLED_BLOCK},
             {},
             ConnectionError::timed_out},
            {"stopped while NO_MORE_DATA awaits its reply",
             [&](ReadBuffer& buffer, ReadProcessingProtocol& protocol,
                 FinalRequestChannel& server) {
                 one_read_signalled(buffer, protocol);
                 // A zero delay sends NO_MORE_DATA inside the loop. The stop arrives with it and
                 // the scripted no_error failure ends the wait for its reply; since it had left,
                 // it is not sent again as a final request.
                 server.reply_simple(ipc_tools::RAW_BLOCK_ACCEPTED);
                 server.reply_simple(ipc_tools::NONE_PENDING);
                 // The wait for its reply is cut short by the stop.
                 server.fail_next(ConnectionError::no_error, "");
                 stop_at(ipc_tools::NO_MORE_DATA, protocol, server);
             },
             {ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK,
              ipc_tools::NO_MORE_DATA},
             {},
             ConnectionError::no_error,
             std::chrono::nanoseconds(0)},
            {"stopped just before NO_MORE_DATA left",
             [&](ReadBuffer& buffer, ReadProcessingProtocol& protocol,
                 FinalRequestChannel& server) {
                 one_read_signalled(buffer, protocol);
                 // Here the stop comes at the pull, and the scripted failure keeps the loop's
                 // NO_MORE_DATA from leaving. It is therefore sent once, as the final request at
                 // position 2.
                 server.reply_simple(ipc_tools::RAW_BLOCK_ACCEPTED);
                 server.reply_simple(ipc_tools::NONE_PENDING);
                 server.fail_next(ConnectionError::no_error, "", false);
                 stop_at(ipc_tools::GET_FIRST_CALLED_BLOCK, protocol, server);
             },
             {ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK,
              ipc_tools::NO_MORE_DATA},
             {2},
             ConnectionError::no_error,
             std::chrono::nanoseconds(0)},
    };
    // Each case gets a fresh buffer, protocol and channel, so no state carries from one case to
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadBuffer buffer;
        buffer.set_max_input_queue_size(100);
        buffer.set_connection_id("uid");
        ReadProcessingProtocol protocol{c.delay};
        protocol.set_connection_id("uid");
        FinalRequestChannel server;
        c.setup(buffer, protocol, server);
        EXPECT_EQ(protocol.process_reads(&buffer, server).code, c.error);
        EXPECT_EQ(server.request_types(), c.requests);
        EXPECT_EQ(server.final_at, c.final_at);
        // A final request goes out under the connection id in use, "uid".
        if (!c.final_at.empty()) {
            EXPECT_EQ(server.requests().back().connection_id, "uid");
        }
    }
}

// finish signals the end of input again, after it may have gone out. With
// every read back that makes nothing due: no second NO_MORE_DATA goes out,
// in the loop or at the stop.
TEST(ReadProcessingStopTest, EndOfInputSignalledAgainWithEveryReadBackIsNotSentAgain) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(100);
    buffer.set_connection_id("uid");
    ReadProcessingProtocol protocol{std::chrono::nanoseconds(0)};
    protocol.set_connection_id("uid");
    protocol.set_no_more_data();
    auto read = make_read(1, 1000);
    ASSERT_TRUE(buffer.queue_read(*read, 0));
    FinalRequestChannel server;
    // Every pull returns read 1, so after the first push and pull every read is back.
    server.set_responder([](const SeenRequest& request) -> std::optional<plovan_test::Bytes> {
        if (request.type == ipc_tools::GET_FIRST_CALLED_BLOCK) {
            return plovan_test::called_block_bytes(plovan_test::toy_called_block(1, 1000));
        }
        return std::nullopt;
    });
    std::size_t passes_after_the_end = 0;
    // After NO_MORE_DATA has gone out, the first pass signals the end of input again and the
    // twentieth pass stops the loop; neither the loop nor the stop may send a second NO_MORE_DATA.
    server.on_ping = [&] {
        const auto types = server.request_types();
        if (std::find(types.begin(), types.end(), ipc_tools::NO_MORE_DATA) == types.end()) {
            return;
        }
        if (++passes_after_the_end == 1) {
            protocol.set_no_more_data();
        } else if (passes_after_the_end == 20) {
            protocol.stop();
        }
    };
    EXPECT_EQ(protocol.process_reads(&buffer, server), ConnectionErrorInfo());
    EXPECT_THAT(server.request_types(),
                ElementsAre(ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::GET_FIRST_CALLED_BLOCK,
                            ipc_tools::NO_MORE_DATA));
}

/*
 * Checks how RequestBrokerAdapter turns messaging exceptions into ConnectionErrorInfo records,
 * lets any other exception propagate with the record reset, reports a time-out when no server
 * answers, and clamps time-outs and reply-size limits. Each test builds its own adapter, so no
 * state carries between tests; within a test, each invoke or request overwrites the record the
 * previous one left.
 */
#include "basecall_client/request_broker_adapter.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace basecall_service {
namespace {

// Table of cases: each call throws one exception type, and invoke must return false with get_error
// holding that type's code and message. A single adapter serves every case, so each case also
// checks that a new failure replaces the record of the one before.
TEST(BrokerAdapterTest, MessagingFailuresBecomeErrorRecords) {
    struct Case {
        const char* name;
        std::function<void()> call;
        ConnectionErrorInfo expected;
    };
    // The expected text puts the category and error number in brackets, then the exception's own
    // text, which std::system_error builds from the given prefix followed by the category's
    // message for EAGAIN.
    const std::string system_message = std::string("std::system_error[system:") +
            std::to_string(EAGAIN) +
            "] : Client zmq_msg_send failed: " + std::system_category().message(EAGAIN);
    // zmq::error_t takes the library's current error number when made.
    const zmq::error_t zmq_error;
    const Case cases[] = {
            {"bad reply",
             [] { throw ipc_tools::BadReply("unreadable"); },
             {ConnectionError::bad_reply, "unreadable"}},
            {"bad request",
             [] { throw ipc_tools::BadRequest("Bad request message: CONNECT. no"); },
             {ConnectionError::bad_request, "Bad request message: CONNECT. no"}},
            {"time-out",
             [] { throw ipc_tools::TimeoutError("Timeout waiting for reply to request: X"); },
             {ConnectionError::timed_out, "Timeout waiting for reply to request: X"}},
            {"invalid response",
             [] { throw ipc_tools::InvalidResponse("wrong kind"); },
             {ConnectionError::invalid_response, "wrong kind"}},
            {"system error",
             [] {
                 throw std::system_error(EAGAIN, std::system_category(),
                                         "Client zmq_msg_send failed");
             },
             {ConnectionError::failed, system_message}},
            {"zmq error",
             [&zmq_error] { throw zmq_error; },
             {ConnectionError::failed, std::string("zmq::error_t : ") + zmq_error.what()}},
    };
    RequestBrokerAdapter adapter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A recognised messaging exception is caught inside invoke and reported only through the
        // false return and the stored record.
        EXPECT_FALSE(adapter.invoke(c.call));
        EXPECT_EQ(adapter.get_error(), c.expected);
    }
    // The string form puts the code's name in brackets before the message.
    EXPECT_EQ(to_string(ConnectionErrorInfo{ConnectionError::timed_out, "t"}), "[timed_out] t");

    // A success clears what the failure before it recorded.
    EXPECT_TRUE(adapter.invoke([] {}));
    EXPECT_EQ(adapter.get_error(), ConnectionErrorInfo{});
}

// The time-out first leaves a record, then a runtime_error escapes invoke; the record must still
// be emptied, so a stale time-out is not reported for a call that failed some other way.
TEST(BrokerAdapterTest, OtherExceptionsPassThroughWithTheRecordCleared) {
    RequestBrokerAdapter adapter;
    EXPECT_FALSE(adapter.invoke([] { throw ipc_tools::TimeoutError("t"); }));
    EXPECT_THROW(adapter.invoke([] { throw std::runtime_error("not a messaging error"); }),
                 std::runtime_error);
    EXPECT_EQ(adapter.get_error(), ConnectionErrorInfo{});
}

TEST(BrokerAdapterTest, AbsentServerTimesOut) {
    RequestBrokerAdapter adapter;
    // Nothing listens on this port; ZeroMQ connects lazily, so only the
    // request notices.
    ASSERT_TRUE(adapter.prepare_connection("127.0.0.1:1", 20));
    ipc_tools::Message request(ipc_tools::GET_CONFIGS, "", 0, "");
    ipc_tools::Message reply;
    EXPECT_FALSE(adapter.request(request, reply));
    EXPECT_EQ(adapter.get_error(),
              (ConnectionErrorInfo{ConnectionError::timed_out,
                                   "Timeout waiting for reply to request: GET_CONFIGS"}));
    // The request message is expected to be emptied by the call even though no reply came.
    EXPECT_TRUE(request.empty());
}

TEST(BrokerAdapterTest, TimeoutsAreClampedToWhatTheBrokerCanWaitFor) {
    // Zero is raised to minimum_broker_timeout_ms, values up to INT_MAX pass through unchanged,
    // and anything larger saturates; for example UINT_MAX gives INT_MAX instead of wrapping
    // negative in the int conversion.
    EXPECT_EQ(to_broker_timeout(0), static_cast<int>(minimum_broker_timeout_ms));
    EXPECT_EQ(to_broker_timeout(50), 50);
    EXPECT_EQ(to_broker_timeout(static_cast<unsigned>(INT_MAX)), INT_MAX);
    EXPECT_EQ(to_broker_timeout(UINT_MAX), INT_MAX);

    // A time-out of 0 still waits for a reply instead of failing at once.
    RequestBrokerAdapter adapter;
    ASSERT_TRUE(adapter.prepare_connection("127.0.0.1:1", 0));
    ipc_tools::Message request(ipc_tools::GET_CONFIGS, "", 0, "");
    ipc_tools::Message reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(adapter.request(request, reply));
    // Elapsed wall time must reach twice the minimum time-out, so a zero time-out cannot have
    // returned at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(2 * minimum_broker_timeout_ms));
}

// The engine's socket takes any reply a block of reads can bring back (one
// buffer at the called-read cap and the values that grow with the samples),
// and nothing of unbounded size.
TEST(BrokerAdapterTest, ReplyLimitFollowsTheBlockSize) {
    // The size-independent part of the limit: one called-read buffer at its cap plus the reply
    // headroom.
    const std::int64_t fixed = ipc_tools::called_buffer_cap_bytes + ipc_tools::reply_headroom_bytes;
    EXPECT_EQ(max_reply_bytes(0), fixed);
    // 256000 samples add 256000 times reply_bytes_per_sample on top of the fixed part.
    EXPECT_EQ(max_reply_bytes(256000), fixed + 256000 * reply_bytes_per_sample);
    EXPECT_EQ(max_reply_bytes(std::uint64_t{1} << 40),
              fixed + (std::int64_t{1} << 40) * reply_bytes_per_sample);
    // Where the product or the sum would pass INT64_MAX, the limit saturates at INT64_MAX instead
    // of wrapping.
    EXPECT_EQ(max_reply_bytes(UINT64_MAX), INT64_MAX);
    EXPECT_EQ(max_reply_bytes(static_cast<std::uint64_t>(INT64_MAX) / 2), INT64_MAX);
}

}  // namespace
}  // namespace basecall_service

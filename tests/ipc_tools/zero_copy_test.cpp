#include "common/utils/race_detector.h"
#include "ipc_tools/detail/zero_copy.h"
#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"
#include "ipc_tools/request_broker.h"
#include "test_server/test_server.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <atomic>
#include <cerrno>
#include <thread>

namespace ipc_tools {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_releases{0};

// Counts the release callbacks of builder messages, then forwards them.
struct Forward {
    detail::ReleaseFunction* release;
    void* hint;
};

// Runs where the library's own callback would, on ZeroMQ's I/O thread for a
// sent message, so it marks the same hand-off before it reads `hint`.
void counting_release(void* data, void* hint) {
    common::annotate_happens_after(data);
    const std::unique_ptr<Forward> forward(static_cast<Forward*>(hint));
    ++g_releases;
    forward->release(data, forward->hint);
}

std::unique_ptr<zmq::message_t> counting_factory(void* data,
                                                 std::size_t size,
                                                 detail::ReleaseFunction* release,
                                                 void* hint) {
    auto forward = std::make_unique<Forward>(Forward{release, hint});
    auto message = std::make_unique<zmq::message_t>(data, size, &counting_release, forward.get());
    forward.release();
    return message;
}

std::unique_ptr<zmq::message_t> refusing_factory(void*,
                                                 std::size_t,
                                                 detail::ReleaseFunction*,
                                                 void*) {
    errno = ENOMEM;
    throw zmq::error_t();
}

flatbuffers::FlatBufferBuilder& finished_reply(flatbuffers::FlatBufferBuilder& builder, int code) {
    const auto reply = schema::CreateReply(builder, code);
    const schema::ProtocolVersion version(16, 0, 0);
    schema::FinishMessageDataBuffer(
            builder,
            schema::CreateMessageData(builder, &version, 0, schema::Payload_Reply, reply.Union()));
    return builder;
}

class ZeroCopyTest : public ::testing::Test {
protected:
    ZeroCopyTest() { g_releases = 0; }
    ~ZeroCopyTest() override { detail::set_zero_copy_factory(nullptr); }
};

bool wait_for_releases(int expected) {
    for (int i = 0; i < 200 && g_releases.load() != expected; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    return g_releases.load() == expected;
}

TEST_F(ZeroCopyTest, SentBufferIsReleasedOnceBySocketLibrary) {
    detail::set_zero_copy_factory(&counting_factory);
    test_server::TestServer server;
    RequestBroker broker;
    broker.prepare_connection(server.address(), 2000);
    Message request(GET_CONFIGS, "", 0, "");
    Message reply;
    broker.send_request(request, reply);
    EXPECT_TRUE(wait_for_releases(1));
    EXPECT_EQ(reply.get_type(), RETURN_CONFIGS);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(g_releases.load(), 1);
}

TEST_F(ZeroCopyTest, UnsentBufferIsReleasedWhenTheMessageGoes) {
    detail::set_zero_copy_factory(&counting_factory);
    {
        flatbuffers::FlatBufferBuilder builder;
        Message message(finished_reply(builder, 17));
        Message moved(std::move(message));
        EXPECT_EQ(g_releases.load(), 0);
    }
    EXPECT_EQ(g_releases.load(), 1);
}

// A message that silently became empty would only end the process later, at
// the broker's contract; the failure is reported where it happens instead,
// and the buffer is freed there (the sanitizer build checks it is freed
// exactly once).
TEST_F(ZeroCopyTest, RefusedBufferThrowsAndIsFreed) {
    detail::set_zero_copy_factory(&refusing_factory);
    flatbuffers::FlatBufferBuilder builder;
    finished_reply(builder, 17);
    EXPECT_THROW(Message message(builder), zmq::error_t);
    EXPECT_EQ(builder.GetSize(), 0u);
    EXPECT_THROW(Message(GET_CONFIGS, "", 0, ""), zmq::error_t);
    EXPECT_EQ(g_releases.load(), 0);
}

}  // namespace
}  // namespace ipc_tools

#pragma once
// Read-making helpers for tests: raw reads as the client API prepares them
// (raw_reads.h), the server's called-read replies as wire bytes, and a
// scripted request channel that plays the server's part in the read dialogue.

#include "basecall_client/basecall_client.h"
#include "basecall_client/read_request_channel.h"
#include "data_model/read_holder.h"
#include "ipc_tools/message.h"
#include "support/raw_reads.h"
#include "test_server/read_side.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plovan_test {

using Bytes = test_server::Bytes;

// A called read as the decoding leaves it, for the read output: read_id and
// strand_id `name`, the sequence and qstring datasets (qstring defaults to
// one '5' per base), and model_stride 5.
ReadPtr make_called_read(const std::string& name,
                         const std::string& sequence,
                         const std::optional<std::string>& qstring = std::nullopt);
// Base-modification probabilities (uint8, one per base and alphabet letter)
// with the alphabet, long names and context keys; an empty context is not
// stored.
void add_base_mods(interfaces::ReadHolder& read,
                   const std::string& alphabet,
                   const std::string& long_names,
                   const std::string& context,
                   std::vector<std::uint8_t> probabilities);
// The movement dataset (uint8).
void add_moves(interfaces::ReadHolder& read, std::vector<std::uint8_t> moves);
// An alignment results table with one row per entry of bed_hits (GenomeStart
// 100 per row, BedHits as given) and, when not empty, the joined SAM and BED
// texts, as the decoding stores them.
void add_alignments(interfaces::ReadHolder& read,
                    const std::vector<std::int32_t>& bed_hits,
                    const std::string& sam_text,
                    const std::string& bed_text);

// The completed reads of an engine, collected until `count` have come back or
// the time-out has passed.
std::list<ReadPtr> collect_reads(basecall_service::BasecallClient& client,
                                 std::size_t count,
                                 std::chrono::seconds timeout);

// The value of a metadata key of the read; a key that is missing or of
// another type fails the test and gives T{}.
template <typename T>
T value_of(const interfaces::ReadHolder& read, const std::string& key) {
    const T* value = nullptr;
    EXPECT_TRUE(read.get_metadata().get(key, value)) << key;
    return value == nullptr ? T{} : *value;
}

using test_server::AlignmentFields;
using test_server::BarcodingFields;
using test_server::BaseModFields;
using test_server::called_block_bytes;
using test_server::CalledBlockFields;
using test_server::completed_batch_bytes;
using test_server::RleFields;
using test_server::ScalingFields;
// Wire bytes of a simple Request/Reply message.
Bytes simple_message_bytes(ipc_tools::MessageType type,
                           int value = 0,
                           const std::string& text = std::string());
// The bytes of a message (consumes it).
Bytes message_bytes(ipc_tools::Message& message);
// A message as if received from the socket.
ipc_tools::Message received_message(const Bytes& bytes);

using test_server::toy_called_block;

// One request the channel saw.
struct SeenRequest {
    ipc_tools::MessageType type = ipc_tools::UNSET;
    std::string connection_id;
    int value = 0;
    std::string text;
    std::uint32_t read_tag = 0;  // ReadBlock requests: tag of the first block
    std::uint32_t block_index = 0;
};

// Plays the server: every request is recorded, and answered by the next
// scripted reply; with no script left, by the fallback (NONE_PENDING 0 for
// GET_FIRST_CALLED_BLOCK, RAW_BLOCK_ACCEPTED / BATCH_ACCEPTED for pushes,
// SUCCESS otherwise). A scripted failure makes the request fail with that
// error, as the broker adapter would report it (a cleared one: abandoned to a
// stop); one scripted as not sent fails the next request before it leaves:
// neither recorded nor shown to the responder.
class ScriptedReadChannel : public basecall_service::ReadRequestChannel {
public:
    using Responder = std::function<std::optional<Bytes>(const SeenRequest&)>;

    void reply(Bytes bytes);
    void reply_simple(ipc_tools::MessageType type, int value = 0);
    void fail_next(basecall_service::ConnectionError code,
                   const std::string& message,
                   bool sent = true);
    // Answers every request it returns a value for, ahead of the script.
    void set_responder(Responder responder) { m_responder = std::move(responder); }

    bool request(ipc_tools::Message& request, ipc_tools::Message& reply) override;
    bool ping_server_if_quiet(const std::string& connection_id) override;
    const basecall_service::ConnectionErrorInfo& get_error() const override { return m_error; }
    bool last_request_sent() const override { return m_last_request_sent; }

    const std::vector<SeenRequest>& requests() const { return m_requests; }
    std::vector<ipc_tools::MessageType> request_types() const;
    std::size_t pending_replies() const { return m_script.size(); }

private:
    struct Step {
        std::optional<Bytes> bytes;
        basecall_service::ConnectionErrorInfo failure;
        bool sent = true;
    };
    std::deque<Step> m_script;
    Responder m_responder;
    std::vector<SeenRequest> m_requests;
    basecall_service::ConnectionErrorInfo m_error;
    bool m_last_request_sent = false;
};

}  // namespace plovan_test

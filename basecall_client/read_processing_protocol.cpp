#include "basecall_client/read_processing_protocol.h"

#include "basecall_client/called_read_decoder.h"
#include "basecall_client/metadata_keys.h"
#include "basecall_client/read_buffer.h"
#include "basecall_client/read_request_channel.h"
#include "basecall_client/reply_allowance.h"
#include "common/logger/logging.h"
#include "common/utils/contracts.h"
#include "common/utils/lasting_text.h"
#include "common/utils/waiting.h"
#include "data_model/read_holder.h"
#include "ipc_tools/message.h"
#include "ipc_tools/messages_generated.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

namespace basecall_service {

namespace schema = ipc_tools::schema;

namespace {

using Clock = std::chrono::steady_clock;

// The longest a pass waits when there is nothing to push and nothing to pull
// or the server had nothing to return; a queued read ends it at once.
constexpr auto idle_wait = std::chrono::milliseconds(1);

// Never destroyed, like every text the worker uses: an engine the caller
// never released may still run while the process destroys its statics.
PLOVAN_LASTING_TEXT(incorrectly_formed_batch,
                    "Failed to pull from server, incorrectly formed read batch.")

// The samples the client sent for a read: what the server's counts are
// checked against.
std::uint64_t sent_samples(const interfaces::ReadHolder& read) {
    const std::uint64_t* duration = nullptr;
    if (!read.get_metadata().get(metadata_keys::duration(), duration) || duration == nullptr) {
        return 0;
    }
    const auto& datasets = read.get_datasets();
    const auto raw = datasets.find(dataset::raw_data);
    const std::uint64_t samples = raw == datasets.end() ? 0 : raw->second.count();
    return std::min(*duration, samples);
}

// What the arrays of a read hold, as a copy of it would.
std::uint64_t dataset_bytes(const interfaces::ReadHolder& read) {
    std::uint64_t bytes = 0;
    for (const auto& [id, view] : read.get_datasets()) {
        bytes += static_cast<std::uint64_t>(view.count()) * view.element_size();
    }
    return bytes;
}

// The request names only the read: the reply must be the next block of that
// read (and of the sub read being fetched), or it belongs to something else.
bool is_requested_block(const schema::ReadBlock& block,
                        const CalledReadDecoder& decoder,
                        std::uint32_t index) {
    return block.read_tag() == decoder.read_tag() && block.sub_tag() == decoder.sub_tag() &&
            block.block_index() == index;
}

std::string block_name(std::uint64_t read_tag, std::uint64_t sub_tag, std::uint32_t index) {
    return std::to_string(index) + " of read " + std::to_string(read_tag) + " sub read " +
            std::to_string(sub_tag);
}

}  // namespace

ReadProcessingProtocol::ReadProcessingProtocol(std::chrono::nanoseconds no_more_data_delay)
        : m_no_more_data_delay(no_more_data_delay) {
    auto scope = trace_scope("ReadProcessingProtocol");
}

ReadProcessingProtocol::~ReadProcessingProtocol() {
    auto scope = trace_scope("~ReadProcessingProtocol");
}

void ReadProcessingProtocol::fail_pull(std::string message) {
    m_error = ConnectionErrorInfo(ConnectionError::invalid_response, std::move(message));
    trace("pull_from_server", m_error.message);
}

void ReadProcessingProtocol::fail_decoding(ConnectionError code, std::string message) {
    m_error = ConnectionErrorInfo(code, std::move(message));
    trace("process_read_message", to_string(m_error));
}

ConnectionErrorInfo ReadProcessingProtocol::process_reads(ReadBuffer* read_buffer,
                                                          RequestBrokerAdapter* request_broker) {
    PLOVAN_CONTRACT(request_broker != nullptr, "process_reads requires valid request_broker");
    PLOVAN_CONTRACT(read_buffer != nullptr, "process_reads requires valid read_buffer");
    AdapterReadRequestChannel channel(*request_broker);
    return process_reads(read_buffer, channel);
}

ConnectionErrorInfo ReadProcessingProtocol::process_reads(ReadBuffer* read_buffer,
                                                          ReadRequestChannel& channel) {
    PLOVAN_CONTRACT(read_buffer != nullptr, "process_reads requires valid read_buffer");
    // The id comes from the server's CONNECTED reply: an empty one is a bad
    // reply, not a broken precondition that may end the process.
    if (m_connection_id.empty()) {
        m_error = ConnectionErrorInfo(ConnectionError::bad_reply,
                                      "Server registered the client with an empty client uid.");
        trace("process_reads", to_string(m_error));
        return m_error;
    }
    auto scope = trace_scope("process_reads");
    m_read_buffer = read_buffer;
    m_error = ConnectionErrorInfo();
    // Whether NO_MORE_DATA became due on this connection and has not gone
    // out yet, and when it goes out: m_no_more_data_delay later, the loop
    // pulling meanwhile so that reads the server has called are not held
    // back.
    bool no_more_data_due = false;
    Clock::time_point no_more_data_at{};
    // A request sent ahead on the last connection has no reply to come.
    m_sent_ahead = SentAhead::none;
    m_send_ahead_error.reset();
    try {
        while (!stop_requested()) {
            // Nothing else may go out before the reply of a request sent
            // ahead; that request keeps the link busy anyway.
            if (m_sent_ahead == SentAhead::none && !channel.ping_server_if_quiet(m_connection_id)) {
                m_error = channel.get_error();
                break;
            }
            bool idle = true;
            if (m_sent_ahead != SentAhead::none || m_read_buffer->num_queued_reads() > 0 ||
                m_read_buffer->num_submitted_reads() > 0) {
                // A pull sent ahead is this pass's first request; a push waits
                // for the next pass.
                if (m_sent_ahead != SentAhead::pull && m_read_buffer->num_queued_reads() > 0 &&
                    !push_into_server(channel)) {
                    break;
                }
                idle = false;
                if (m_sent_ahead == SentAhead::pull || m_read_buffer->num_submitted_reads() > 0) {
                    if (!pull_from_server(channel)) {
                        break;
                    }
                    // Pulling again at once would only ask the server the
                    // same question: empty pulls come no faster than idle
                    // passes.
                    idle = m_last_pull_empty && m_read_buffer->num_queued_reads() == 0;
                }
                if (!no_more_data_due && m_read_buffer->num_queued_reads() == 0 &&
                    m_no_more_data_requested && !m_no_more_data_sent) {
                    no_more_data_due = true;
                    no_more_data_at = Clock::now() + m_no_more_data_delay;
                }
            }
            if (m_sent_ahead == SentAhead::none && no_more_data_due && !m_no_more_data_sent &&
                Clock::now() >= no_more_data_at && m_read_buffer->num_queued_reads() == 0) {
                const NoMoreData outcome = send_no_more_data(channel, false);
                if (outcome != NoMoreData::not_sent) {
                    // Due again only by a new signal and a pass that finds
                    // reads out, as the first time; one that left and then
                    // lost its reply, to a stop or a time-out, told the
                    // server all the same.
                    no_more_data_due = false;
                }
                if (outcome != NoMoreData::answered) {
                    m_error = channel.get_error();
                    break;
                }
            }
            if (idle) {
                m_read_buffer->wait_for_queued_read(idle_wait);
            }
        }
    } catch (const std::exception& error) {
        // Nothing in the loop is meant to throw; should anything, the worker
        // still gets an error record rather than an exception.
        m_error = ConnectionErrorInfo(ConnectionError::failed,
                                      std::string("Read processing failed: ") + error.what());
    }
    // A stop cuts the delay short, not the end of input: a caller that has
    // its reads back before the delay is over finishes at once, and the
    // server still hears that nothing more comes, before the farewell. Not
    // after a failure: the server is lost or has misbehaved.
    if (no_more_data_due && m_error.code == ConnectionError::no_error && stop_requested() &&
        send_no_more_data(channel, true) != NoMoreData::answered) {
        // The engine is stopping either way; the farewell that follows
        // reports a lost server.
        scope.trace(to_string(channel.get_error()));
    }
    scope.trace(to_string(m_error));
    return m_error;
}

bool ReadProcessingProtocol::push_into_server(ReadRequestChannel& channel) {
    PLOVAN_CONTRACT(m_read_buffer->num_queued_reads() > 0, "");
    auto scope = prefixed_trace_scope("push_into_server");
    auto& messages = m_read_buffer->front_messages();
    const bool is_batch =
            messages.size() == 1 && messages.front().get_type() == ipc_tools::PASS_READ_BATCH;
    std::uint32_t tag = 0;
    {
        const schema::MessageData* data = messages.front().get_message_data();
        if (is_batch) {
            const auto* batch = data->payload_as_ReadBatch();
            if (batch != nullptr && batch->reads() != nullptr && batch->reads()->size() > 0) {
                tag = batch->reads()->Get(0)->read_tag();
            }
            scope.trace_lazy([tag] { return "first read_tag for batch: " + std::to_string(tag); });
        } else {
            const auto* block = data->payload_as_ReadBlock();
            tag = block == nullptr ? 0 : block->read_tag();
            scope.trace_lazy([tag] { return "read_tag: " + std::to_string(tag); });
        }
    }

    for (std::size_t index = 0; index < messages.size(); ++index) {
        // Block 0 goes as a share of the entry's bytes: a NOT_READY for it
        // leaves the entry whole for the next attempt.
        ipc_tools::Message request;
        if (index > 0) {
            request = std::move(messages[index]);
        } else if (m_sent_ahead != SentAhead::push) {
            request = messages.front().share();
        }
        ipc_tools::Message reply;
        if (!exchange(channel, index == 0 ? SentAhead::push : SentAhead::none, request, reply)) {
            // Counted against the entry at the next registration, so that an
            // entry whose push never completes is handed back in the end.
            m_read_buffer->push_failed();
            return false;
        }
        const auto reply_type = reply.get_type();
        if (reply_type == ipc_tools::NOT_READY) {
            if (index == 0) {
                return true;
            }
            trace("push_into_server", "Server rejected block: " + std::to_string(index));
            m_error = ConnectionErrorInfo(ConnectionError::bad_reply,
                                          "Server accepted first block of read, but then rejected "
                                          "subsequent block for read: " +
                                                  std::to_string(tag));
            return false;
        }
        const auto expected = is_batch ? ipc_tools::BATCH_ACCEPTED : ipc_tools::RAW_BLOCK_ACCEPTED;
        if (reply_type != expected) {
            m_error = ConnectionErrorInfo(
                    ConnectionError::invalid_response,
                    "Failed to push to server, invalid reply: " + ipc_tools::to_string(reply_type) +
                            (is_batch ? " from basecall server when passing read batch with first "
                                        "read: "
                                      : " from basecall server when passing raw read data for "
                                        "read: ") +
                            std::to_string(tag) + ". Connection id: " + m_connection_id);
            return false;
        }
    }
    m_read_buffer->reads_submitted();
    return true;
}

bool ReadProcessingProtocol::pull_from_server(ReadRequestChannel& channel) {
    try {
        return pull_from_server_impl(channel);
    } catch (const std::exception& error) {
        fail_pull(std::string("Failed to pull from server: ") + error.what());
        return false;
    }
}

bool ReadProcessingProtocol::pull_from_server_impl(ReadRequestChannel& channel) {
    ipc_tools::Message request;
    if (m_sent_ahead != SentAhead::pull) {
        request = pull_request();
    }
    ipc_tools::Message reply;
    m_last_pull_empty = false;
    if (!exchange(channel, SentAhead::pull, request, reply)) {
        return false;
    }
    if (reply.get_type() == ipc_tools::NONE_PENDING) {
        m_last_pull_empty = true;
        const auto* none_pending = reply.get_message_data()->payload_as_Reply();
        if (none_pending != nullptr && none_pending->value() == 1) {
            PLOVAN_LOG_WARNING << "One or more reads has been lost on the server.";
            // Lost reads still belong to the caller: they go back uncalled.
            const auto returned = m_read_buffer->clear_submitted_reads();
            PLOVAN_LOG_WARNING << "Returned " << returned << " reads lost by the server uncalled.";
        }
        return true;
    }

    auto scope = prefixed_trace_scope("pull_from_server");
    // Whatever the reply holds, one read or a whole batch, is decoded within
    // one allowance.
    ReplyAllowance allowance;
    allowance.add_received(reply.size());
    switch (reply.get_type()) {
        case ipc_tools::RETURN_FIRST_CALLED_BLOCK: {
            const auto* block = reply.get_message_data()->payload_as_ReadBlock();
            if (block != nullptr && block->num_blocks() <= 1) {
                send_ahead(channel, 1);
            }
            auto decoded = block == nullptr
                    ? nullptr
                    : process_read_message(channel, *block, allowance, true);
            if (!decoded) {
                return false;
            }
            const auto read_tag = decoded->read_tag();
            const auto sub_tag = decoded->sub_tag();
            if (commit_decoded_read(*decoded) == nullptr) {
                return false;
            }
            if (sub_tag != 0) {
                m_read_buffer->sub_read_retrieved(read_tag, sub_tag);
            } else {
                m_read_buffer->read_retrieved(read_tag);
            }
            return true;
        }
        case ipc_tools::RETURN_COMPLETED_BATCH: {
            const auto* batch = reply.get_message_data()->payload_as_ReadBatch();
            bool well_formed = batch != nullptr && batch->kind() == 1;
            if (well_formed && batch->reads() != nullptr &&
                std::all_of(batch->reads()->begin(), batch->reads()->end(),
                            [](const schema::ReadBlock* member) {
                                return member->num_blocks() <= 1;
                            })) {
                send_ahead(channel, batch->reads()->size());
            }
            std::vector<std::unique_ptr<DecodedRead>> decoded_reads;
            std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
            if (well_formed && batch->reads() != nullptr) {
                for (const schema::ReadBlock* block : *batch->reads()) {
                    // One read named twice in a reply cannot be handed on twice.
                    if (!seen.insert({block->read_tag(), block->sub_tag()}).second) {
                        well_formed = false;
                        break;
                    }
                    auto decoded = process_read_message(channel, *block, allowance);
                    if (!decoded && m_error.code == ConnectionError::no_error) {
                        return false;  // stopped part-way, not malformed
                    }
                    if (!decoded) {
                        well_formed = false;
                        break;
                    }
                    decoded_reads.push_back(std::move(decoded));
                }
            }
            if (!well_formed) {
                fail_pull(incorrectly_formed_batch());
                return false;
            }
            // Nothing is written into a read until every member decoded. Sub
            // reads go first: each is a copy of its parent as it was sent,
            // which it no longer is once the parent's own call is written.
            std::vector<interfaces::ReadHolder*> holders(decoded_reads.size(), nullptr);
            for (const bool sub_reads : {true, false}) {
                for (std::size_t member = 0; member < decoded_reads.size(); ++member) {
                    if ((decoded_reads[member]->sub_tag() != 0) != sub_reads) {
                        continue;
                    }
                    holders[member] = commit_decoded_read(*decoded_reads[member]);
                    if (holders[member] == nullptr) {
                        return false;
                    }
                }
            }
            m_read_buffer->batch_retrieved(holders);
            return true;
        }
        default:
            fail_pull("Failed to pull from server, invalid reply: " +
                      ipc_tools::to_string(reply.get_type()));
            return false;
    }
}

std::unique_ptr<DecodedRead> ReadProcessingProtocol::process_read_message(
        ReadRequestChannel& channel,
        const schema::ReadBlock& first_block,
        ReplyAllowance& allowance,
        bool send_ahead_after_last_block) {
    const std::uint64_t read_tag = first_block.read_tag();
    const interfaces::ReadHolder* submitted = m_read_buffer->get_submitted_read(read_tag);
    if (submitted == nullptr) {
        fail_decoding(ConnectionError::bad_reply,
                      "Returned read does not belong to this client: " + std::to_string(read_tag));
        return nullptr;
    }
    const std::uint64_t samples = sent_samples(*submitted);
    allowance.add_read(read_tag, samples);
    if (first_block.sub_tag() != 0 && !admit_sub_read(*submitted, first_block, allowance)) {
        return nullptr;
    }
    CalledReadDecoder decoder(CalledReadOptions{m_disable_events, m_pull_state_data}, samples,
                              allowance);
    const auto decoder_failed = [this, &decoder] {
        m_error = decoder.get_error();
        return nullptr;
    };
    if (!decoder.add_first_block(first_block)) {
        return decoder_failed();
    }
    // Each further block is asked for before the one in hand is decoded, so
    // that the server sends it meanwhile. A server may keep a read's blocks
    // coming for a long time; a stop must not wait for them all. The read
    // then stays in flight, to be handed back when the worker ends.
    const auto ask_for_next_block = [this, &channel, &decoder, read_tag]() {
        if (stop_requested()) {
            m_error = ConnectionErrorInfo();
            return false;
        }
        ipc_tools::Message request(ipc_tools::GET_NEXT_CALLED_BLOCK, m_connection_id,
                                   static_cast<int>(static_cast<std::uint32_t>(read_tag)),
                                   decoder.strand_id());
        if (!channel.send(request)) {
            m_error = channel.get_error();
            return false;
        }
        return true;
    };
    if (decoder.num_blocks() > 1 && !ask_for_next_block()) {
        return nullptr;
    }
    for (std::uint32_t index = 1; index < decoder.num_blocks(); ++index) {
        ipc_tools::Message reply;
        if (!channel.receive(reply)) {
            m_error = channel.get_error();
            return nullptr;
        }
        allowance.add_received(reply.size());
        if (reply.get_type() != ipc_tools::RETURN_NEXT_CALLED_BLOCK) {
            fail_decoding(ConnectionError::invalid_response,
                          "Failed to get next block from server, invalid reply: " +
                                  ipc_tools::to_string(reply.get_type()));
            return nullptr;
        }
        const auto* block = reply.get_message_data()->payload_as_ReadBlock();
        if (block != nullptr && !is_requested_block(*block, decoder, index)) {
            fail_decoding(
                    ConnectionError::invalid_response,
                    "Failed to get next block from server, the reply holds block " +
                            block_name(block->read_tag(), block->sub_tag(), block->block_index()) +
                            " instead of block " +
                            block_name(decoder.read_tag(), decoder.sub_tag(), index));
            return nullptr;
        }
        if (block == nullptr) {
            return decoder_failed();
        }
        if (index + 1 < decoder.num_blocks()) {
            if (!ask_for_next_block()) {
                return nullptr;
            }
        } else if (send_ahead_after_last_block) {
            send_ahead(channel, 1);
        }
        if (!decoder.add_next_block(*block)) {
            return decoder_failed();
        }
    }
    if (!decoder.finish()) {
        return decoder_failed();
    }
    return decoder.take_result();
}

bool ReadProcessingProtocol::admit_sub_read(const interfaces::ReadHolder& parent,
                                            const schema::ReadBlock& first_block,
                                            ReplyAllowance& allowance) {
    const std::uint64_t read_tag = first_block.read_tag();
    const std::uint64_t sub_tag = first_block.sub_tag();
    if (!allowance.add_sub_read(read_tag, sub_tag, m_read_buffer->parked_sub_tags(read_tag))) {
        fail_decoding(ConnectionError::invalid_response,
                      "Server returned more than " +
                              std::to_string(ReplyAllowance::max_sub_reads_per_read) +
                              " sub reads of read: " + std::to_string(read_tag));
        return false;
    }
    // The sub read is decoded into a copy of its parent, held from now on.
    if (!allowance.charge(ReplyAllowance::bytes_per_decoded_read + dataset_bytes(parent))) {
        fail_decoding(ConnectionError::invalid_response,
                      "Sub read " + std::to_string(sub_tag) + " of read " +
                              std::to_string(read_tag) +
                              " would take its reply past the memory it may hold, " +
                              std::to_string(allowance.limit()) + " bytes");
        return false;
    }
    return true;
}

interfaces::ReadHolder* ReadProcessingProtocol::commit_decoded_read(DecodedRead& decoded) {
    interfaces::ReadHolder* parent = m_read_buffer->get_submitted_read(decoded.read_tag());
    if (parent == nullptr) {
        fail_decoding(ConnectionError::bad_reply,
                      "Returned read does not belong to this client: " +
                              std::to_string(decoded.read_tag()));
        return nullptr;
    }
    interfaces::ReadHolder* target = parent;
    if (decoded.sub_tag() != 0) {
        // A sub read is decoded into a copy of its parent: tag, priority,
        // metadata and datasets, sharing the parent's shared attachment.
        interfaces::ReadHolder prepared;
        prepared.set_read_tag(parent->get_read_tag());
        prepared.set_priority(parent->get_priority());
        prepared.get_metadata() = parent->get_metadata();
        prepared.get_datasets() = parent->get_datasets();
        prepared.set_parent_attachment(parent->get_parent_attachment());
        prepared.set_sub_tag(decoded.sub_tag());
        target = m_read_buffer->create_sub_read(std::move(prepared));
    }
    decoded.apply_to(*target);
    return target;
}

ipc_tools::Message ReadProcessingProtocol::no_more_data_request() const {
    return ipc_tools::Message(ipc_tools::NO_MORE_DATA, m_connection_id, 0, std::string());
}

ipc_tools::Message ReadProcessingProtocol::pull_request() const {
    const int flags = (m_pull_state_data ? 2 : 0) + (m_disable_events ? 1 : 0);
    return ipc_tools::Message(ipc_tools::GET_FIRST_CALLED_BLOCK, m_connection_id, flags,
                              std::string());
}

bool ReadProcessingProtocol::exchange(ReadRequestChannel& channel,
                                      SentAhead kind,
                                      ipc_tools::Message& request,
                                      ipc_tools::Message& reply) {
    if (kind == SentAhead::none || m_sent_ahead != kind) {
        if (!channel.request(request, reply)) {
            m_error = channel.get_error();
            return false;
        }
        return true;
    }
    m_sent_ahead = SentAhead::none;
    if (m_send_ahead_error) {
        m_error = std::move(*m_send_ahead_error);
        m_send_ahead_error.reset();
        return false;
    }
    if (!channel.receive(reply)) {
        m_error = channel.get_error();
        return false;
    }
    return true;
}

void ReadProcessingProtocol::send_ahead(ReadRequestChannel& channel, std::size_t returned) {
    if (stop_requested() || (m_no_more_data_requested && !m_no_more_data_sent)) {
        return;
    }
    ipc_tools::Message request;
    SentAhead kind = SentAhead::none;
    if (m_read_buffer->num_queued_reads() > 0) {
        request = m_read_buffer->front_messages().front().share();
        kind = SentAhead::push;
    } else if (m_read_buffer->num_submitted_reads() > returned) {
        request = pull_request();
        kind = SentAhead::pull;
    } else {
        return;
    }
    m_sent_ahead = kind;
    if (!channel.send(request)) {
        m_send_ahead_error = channel.get_error();
    }
}

ReadProcessingProtocol::NoMoreData ReadProcessingProtocol::send_no_more_data(
        ReadRequestChannel& channel, bool final_request) {
    auto scope = trace_scope("send_no_more_data");
    ipc_tools::Message request = no_more_data_request();
    ipc_tools::Message reply;
    // As a final request it goes out although the stop has interrupted the
    // channel, and a request sent ahead that still awaits its reply is given
    // up.
    if (final_request ? channel.final_request(request, reply) : channel.request(request, reply)) {
        m_no_more_data_sent = true;
        return NoMoreData::answered;
    }
    if (!channel.last_request_sent()) {
        return NoMoreData::not_sent;
    }
    m_no_more_data_sent = true;
    return NoMoreData::unanswered;
}

ConnectionErrorInfo ReadProcessingProtocol::pull_from_server_for_testing(
        ReadBuffer& read_buffer, ReadRequestChannel& channel) {
    m_read_buffer = &read_buffer;
    m_error = ConnectionErrorInfo();
    pull_from_server(channel);
    return m_error;
}

bool ReadProcessingProtocol::stop_requested() {
    common::MutexLock lock(m_stop_mutex);
    return m_stop;
}

void ReadProcessingProtocol::stop() {
    auto scope = trace_scope("stop");
    common::MutexLock lock(m_stop_mutex);
    m_stop = true;
}

void ReadProcessingProtocol::set_connection_id(std::string connection_id) {
    trace("set_connection_id", connection_id);
    m_connection_id = std::move(connection_id);
    // An end of input signalled but not yet sent must still go out on the new
    // connection; only "sent" belongs to the old one.
    m_no_more_data_sent = false;
}

void ReadProcessingProtocol::set_disable_events(bool disable_events) {
    trace("set_disable_events", disable_events ? "1" : "0");
    m_disable_events = disable_events;
}

void ReadProcessingProtocol::set_pull_state_data(bool pull_state_data) {
    trace("set_pull_state_data", pull_state_data ? "1" : "0");
    m_pull_state_data = pull_state_data;
}

void ReadProcessingProtocol::set_no_more_data() {
    m_no_more_data_requested = true;
    m_no_more_data_sent = false;
}

}  // namespace basecall_service

#pragma once
// The read dialogue of one registered client, run on the "client_worker"
// thread: push the front entry of the read buffer block by block, pull called
// reads back and decode them, keep the connection alive with heartbeats and
// send NO_MORE_DATA once the end of input was signalled and nothing is left to
// push.

#include "basecall_client/client_connection_state.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "common/utils/mutex.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ipc_tools {
class Message;
namespace schema {
struct ReadBlock;
}
}  // namespace ipc_tools
namespace interfaces {
class ReadHolder;
}

namespace basecall_service {

class ReadBuffer;
class RequestBrokerAdapter;
class ReadRequestChannel;
class DecodedRead;
class ReplyAllowance;

class AbstractReadProcessingProtocol {
public:
    virtual ~AbstractReadProcessingProtocol() = default;
    virtual ConnectionErrorInfo process_reads(ReadBuffer* read_buffer,
                                              RequestBrokerAdapter* request_broker) = 0;
    virtual void stop() = 0;
    virtual void set_connection_id(std::string connection_id) = 0;
    virtual void set_disable_events(bool disable_events) = 0;
    virtual void set_pull_state_data(bool pull_state_data) = 0;
    virtual void set_no_more_data() = 0;
};

class ReadProcessingProtocol
        : public AbstractReadProcessingProtocol,
          public common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol> {
public:
    static constexpr std::chrono::nanoseconds default_no_more_data_delay{std::chrono::seconds(5)};

    // no_more_data_delay: how long after the end of input became due (nothing
    // left to push) NO_MORE_DATA is sent, giving the server time to take in
    // the last blocks; the loop keeps pulling meanwhile. Tests shorten it.
    explicit ReadProcessingProtocol(
            std::chrono::nanoseconds no_more_data_delay = default_no_more_data_delay);
    ~ReadProcessingProtocol() override;

    ReadProcessingProtocol(const ReadProcessingProtocol&) = delete;
    ReadProcessingProtocol& operator=(const ReadProcessingProtocol&) = delete;

    // Worker, after every successful registration (and set_connection_id).
    // Runs until stop(), a failed server call or a protocol error, and returns
    // that error ({no_error, ""} after stop). Stopped while NO_MORE_DATA is
    // due on this connection but has not left yet, it sends it at once, as
    // a final request (ReadRequestChannel::final_request), before it
    // returns; a failure of that request is not an error of the loop. One
    // whose reply the stop cut short is not sent again. Nothing a
    // server sends escapes as an exception. Both pointers must be non-null
    // (contracts); an empty connection id (the server's CONNECTED reply gave
    // none) ends it at once with bad_reply.
    ConnectionErrorInfo process_reads(ReadBuffer* read_buffer,
                                      RequestBrokerAdapter* request_broker) override;
    // The same loop over any channel.
    ConnectionErrorInfo process_reads(ReadBuffer* read_buffer, ReadRequestChannel& channel);

    // Any thread: ends process_reads at its next pass, for good.
    void stop() override;
    // Worker: the client uid of the new registration. An end of input signalled
    // but not yet sent stays requested, so it goes out on the new connection.
    void set_connection_id(std::string connection_id) override;
    void set_disable_events(bool disable_events) override;
    void set_pull_state_data(bool pull_state_data) override;
    // Any thread: NO_MORE_DATA is to be sent once nothing is left to push.
    void set_no_more_data() override;

    // For tests and fuzzing only: one GET_FIRST_CALLED_BLOCK exchange and the
    // decoding of its reply, as a pass of process_reads makes it, without the
    // loop around it. Returns the error ({no_error, ""} on success).
    ConnectionErrorInfo pull_from_server_for_testing(ReadBuffer& read_buffer,
                                                     ReadRequestChannel& channel);

private:
    bool push_into_server(ReadRequestChannel& channel);
    bool pull_from_server(ReadRequestChannel& channel);
    bool pull_from_server_impl(ReadRequestChannel& channel);
    // Once NO_MORE_DATA has left, the server has heard the end of input,
    // whether its reply came, was missed or was cut short by a stop: it
    // counts as sent on this connection, and is not sent again for the same
    // signal. Sends it as a final request when the engine is stopping
    // (ReadRequestChannel::final_request). The channel's error tells why a
    // request was not answered.
    enum class NoMoreData { answered, unanswered, not_sent };
    NoMoreData send_no_more_data(ReadRequestChannel& channel, bool final_request);
    ipc_tools::Message no_more_data_request() const;
    // The request of a push or pull: exchanged now, or, when it was sent
    // ahead as `kind`, only its reply taken. False with m_error set (cleared
    // when the engine is stopping).
    enum class SentAhead { none, push, pull };
    bool exchange(ReadRequestChannel& channel,
                  SentAhead kind,
                  ipc_tools::Message& request,
                  ipc_tools::Message& reply);
    // Sends the next pass's first request (the front entry's first block, or
    // a pull while other reads are out) before the reply just received, which
    // returned `returned` reads, is decoded: the server answers while the
    // client decodes. Nothing is sent ahead while a stop or the end of input
    // is pending. A failed send is reported by the next pass, as that pass's
    // own request would have failed, so the reply in hand is still decoded.
    void send_ahead(ReadRequestChannel& channel, std::size_t returned);
    ipc_tools::Message pull_request() const;
    // Whether stop() has been called, from any thread.
    bool stop_requested();
    // Decodes one returned read (fetching its further blocks) into a staged
    // result; null after a failure, with m_error set, or when a stop came
    // between two blocks, with m_error clear. Nothing is written into a read
    // until commit_decoded_read, so a read that fails part-way keeps none of
    // the server's values. Everything the read holds meanwhile counts
    // against the allowance of the reply it came in.
    // With send_ahead_after_last_block, the next pass's first request goes
    // out once the last block of a read in several blocks is in (send_ahead).
    std::unique_ptr<DecodedRead> process_read_message(
            ReadRequestChannel& channel,
            const ipc_tools::schema::ReadBlock& first_block,
            ReplyAllowance& allowance,
            bool send_ahead_after_last_block = false);
    // A sub read of the parent named by the block: within the sub reads one
    // read may have, and its copy of the parent within the allowance. False,
    // with m_error set, when not.
    bool admit_sub_read(const interfaces::ReadHolder& parent,
                        const ipc_tools::schema::ReadBlock& first_block,
                        ReplyAllowance& allowance);
    // Writes the staged values into the read (or into its sub-read template)
    // and returns that holder. A sub read's template is a copy of its parent,
    // so it must be made before the parent's own values are written.
    interfaces::ReadHolder* commit_decoded_read(DecodedRead& decoded);
    // A failed pull (invalid_response), traced by its message.
    void fail_pull(std::string message);
    // A returned read that cannot be taken in, traced as an error record.
    void fail_decoding(ConnectionError code, std::string message);

    ConnectionErrorInfo m_error;
    ReadBuffer* m_read_buffer{nullptr};
    bool m_disable_events{false};
    bool m_pull_state_data{false};
    std::string m_connection_id;
    std::chrono::nanoseconds m_no_more_data_delay;
    // Whether the last GET_FIRST_CALLED_BLOCK was answered NONE_PENDING.
    bool m_last_pull_empty{false};
    // The request sent ahead whose reply the next pass takes, and the error
    // of its send when that failed.
    SentAhead m_sent_ahead{SentAhead::none};
    std::optional<ConnectionErrorInfo> m_send_ahead_error;
    // Guards m_stop.
    common::Mutex m_stop_mutex;
    bool m_stop PLOVAN_GUARDED_BY(m_stop_mutex) = false;
    std::atomic<bool> m_no_more_data_requested{false};
    std::atomic<bool> m_no_more_data_sent{false};
};

}  // namespace basecall_service

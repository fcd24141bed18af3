#pragma once
// Decoding of one called read returned by the server, block by block, into
// staged values that are written into the read only once the whole read has
// been decoded. A read whose decoding fails part-way therefore keeps none of
// the server's values, and a requeued read is decoded afresh next time.
//
// Nothing a server sends is trusted: row counts, element counts and later
// blocks are checked against what the first block announced and against the
// samples the client sent, and everything the decoding holds counts against
// the allowance of the reply (reply_allowance.h), so a malformed reply fails
// the read with invalid_response instead of writing past a buffer or forcing
// a huge allocation.

#include "basecall_client/client_connection_state.h"
#include "basecall_client/staged_metadata.h"
#include "data_model/read_holder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ipc_tools::schema {
struct CalledData;
struct ReadBlock;
}  // namespace ipc_tools::schema

namespace basecall_service {

struct CalledReadOptions {
    // Ignore event and base-modification data.
    bool disable_events = false;
    // Keep state data.
    bool pull_state_data = false;
};

// The decoded values of one read: the metadata keys and datasets the server's
// results give, ready to be written into the read or its sub-read template.
class DecodedRead {
public:
    std::uint64_t read_tag() const { return m_read_tag; }
    std::uint64_t sub_tag() const { return m_sub_tag; }
    // Moves the keys (replacing values of the same keys) and the datasets (a
    // dataset the read already has keeps its view) into the read; once only.
    void apply_to(interfaces::ReadHolder& read);

private:
    friend class CalledReadDecoder;
    std::uint64_t m_read_tag = 0;
    std::uint64_t m_sub_tag = 0;
    StagedMetadata m_keys;
    DatasetMap m_datasets;
};

class ReplyAllowance;

class CalledReadDecoder {
public:
    // sent_samples: the samples the client sent for this read; the server's
    // per-row and per-element counts cannot exceed it. allowance: that of the
    // reply the read came in, shared by every read of the reply; it must
    // outlive the decoder.
    CalledReadDecoder(const CalledReadOptions& options,
                      std::uint64_t sent_samples,
                      ReplyAllowance& allowance);
    ~CalledReadDecoder();

    CalledReadDecoder(const CalledReadDecoder&) = delete;
    CalledReadDecoder& operator=(const CalledReadDecoder&) = delete;

    // Each returns false after a failure, which get_error() then describes.
    // The failures the read dialogue traces (all but a genome name too long)
    // are traced here, as the event "process_read_message" of the read
    // processing protocol's domain, since the decoding is that protocol's.
    bool add_first_block(const ipc_tools::schema::ReadBlock& block);
    bool add_next_block(const ipc_tools::schema::ReadBlock& block);
    // After the last block: builds the datasets and the alignment keys.
    bool finish();

    // Blocks of the read, as the first block announced (at least 1).
    std::uint32_t num_blocks() const;
    std::uint64_t read_tag() const;
    std::uint64_t sub_tag() const;
    // Strand id of the first block, sent with every GET_NEXT_CALLED_BLOCK.
    const std::string& strand_id() const;

    const ConnectionErrorInfo& get_error() const { return m_error; }

    std::unique_ptr<DecodedRead> take_result();

private:
    struct Buffers;
    bool fail(ConnectionError code, std::string message);
    bool fail_traced(ConnectionError code, std::string message);
    bool malformed(const std::string& what);
    bool over_allowance();

    // The first block, by the groups of values it carries.
    bool add_identity(const ipc_tools::schema::ReadBlock& block);
    void add_basecall_values(const ipc_tools::schema::CalledData& called, std::uint64_t duration);
    bool prepare_event_buffers(const ipc_tools::schema::CalledData& called);
    bool prepare_state_buffer(const ipc_tools::schema::CalledData& called);
    bool add_alignments(const ipc_tools::schema::CalledData& called);

    bool copy_block_data(const ipc_tools::schema::ReadBlock& block, bool first);
    bool copy_events(const ipc_tools::schema::CalledData& called, std::uint64_t rows, bool first);
    // Writes `count` elements of the wire vector `source` at element `at`,
    // growing the target as needed (elements skipped over read as 0); false
    // when the growth is past the allowance.
    template <typename T, typename Source>
    bool place(std::vector<T>& target, std::uint64_t at, const Source& source, std::uint64_t count);
    // Grows the target to `size` elements of 0; false past the allowance.
    template <typename T>
    bool pad(std::vector<T>& target, std::uint64_t size);
    bool pad_rle();

    CalledReadOptions m_options;
    std::uint64_t m_sent_samples;
    ReplyAllowance& m_allowance;
    ConnectionErrorInfo m_error;
    std::unique_ptr<DecodedRead> m_result;
    std::unique_ptr<Buffers> m_buffers;
};

}  // namespace basecall_service

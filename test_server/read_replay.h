#pragma once

#include "test_server/read_side.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_server {

struct ServerOptions;

// Counters of the replaying read side, per server.
struct ReplayCounts {
    std::size_t reads_received = 0;  // complete reads taken in
    std::size_t reads_returned = 0;  // reads (batch members included) sent back called
    std::size_t none_pending = 0;    // GET_FIRST_CALLED_BLOCK answered NONE_PENDING
    std::size_t calls_made = 0;      // reads actually called, to prepare replies
};

// The read side of a server that does (almost) no work, for benchmarks that
// measure the client: every read is answered with replies prepared once and
// only its read tag patched in, so the server's share of a round trip is
// little more than moving the bytes.
//
// Reads have a shape: a single read by its duration and block count, a batch
// by the durations of its reads. The first read of each shape is kept (its
// request bytes) and called once by a private ReadSide per GET_FIRST flags
// value, with the call options the server's own read side has at that
// moment. Every later read of that shape gets those replies, sub reads and
// later called blocks included, with its own tags written over the first
// read's. The replies are therefore what the server proper would send for a
// read with the first read's samples and strand id: the benchmarks send reads
// of one content, and the rest of the dialogue (acceptance, the order of
// replies, GET_NEXT_CALLED_BLOCK, NONE_PENDING while nothing is ready) is the
// server's own. A read carrying tag 0 (which the wire leaves out) is not kept
// as a shape's first read; it is called on its own.
//
// No samples are copied or checked beyond the first read of a shape. Runs on
// the server thread like ReadSide::handle, with the same guarantees about the
// requests it sees; counts() may be called from any thread.
class ReadReplay {
public:
    // `hold`: a read is returned no sooner than this after its last block
    // came in (GET_FIRST_CALLED_BLOCK answers NONE_PENDING meanwhile), as a
    // busy server would.
    ReadReplay(const ServerOptions& options,
               const ReadSide& read_side,
               std::chrono::milliseconds hold);
    ~ReadReplay();

    // The reply to one read request; `body` is the request as received.
    // The bytes stay valid until the next call.
    const Bytes& handle(const ReadRequest& request, const void* body, std::size_t size);

    // Forgets what is held for one connection or for all of them. Called on
    // the server thread.
    void forget_connection(const std::string& connection_id);
    void forget_all();

    ReplayCounts counts() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Sample;
    struct PatchedReply;
    struct PullItem;
    // One reply still owed for a returned read, and the tags to write into it.
    struct Owed {
        std::shared_ptr<Sample> sample;  // keeps the prepared replies alive
        PullItem* item = nullptr;
        std::size_t next_block = 0;  // 0: the item's first reply
        std::vector<std::uint32_t> tags;
    };
    struct Pending {
        std::shared_ptr<Sample> sample;
        std::vector<std::uint32_t> tags;
        Clock::time_point ready_at;
    };
    struct PartialRead {
        std::shared_ptr<Sample> sample;
        bool recording = false;  // its blocks are the sample's requests
        std::uint32_t next_block = 0;
        std::uint32_t num_blocks = 0;
    };
    struct ConnectionReads {
        std::map<std::uint32_t, PartialRead> partial;
        std::deque<Pending> ready;
        // Sub reads of the read being returned, which go back one per
        // GET_FIRST_CALLED_BLOCK before anything else.
        std::deque<Owed> owed_first;
        // Later called blocks, by read tag.
        std::map<std::uint32_t, std::deque<Owed>> owed_next;
    };

    const Bytes& take_raw_block(ConnectionReads& reads,
                                const schema::ReadBlock& block,
                                bool first,
                                const void* body,
                                std::size_t size);
    const Bytes& take_batch(ConnectionReads& reads,
                            const schema::ReadBatch& batch,
                            const void* body,
                            std::size_t size);
    const Bytes& return_called(ConnectionReads& reads, int flags);
    const Bytes& return_next_block(ConnectionReads& reads, std::uint32_t read_tag);
    // Patches the owed reply and queues what follows it.
    const Bytes& send_owed(ConnectionReads& reads, Owed owed);
    // The sample of this shape, made (and, for non-zero tags, kept) when new.
    std::shared_ptr<Sample> sample_for(const std::vector<std::uint64_t>& shape,
                                       const std::vector<std::uint32_t>& tags,
                                       bool& recording);
    std::vector<PullItem>& calls_for(Sample& sample, int flags);
    const Bytes& bad_request(const std::string& text);

    const ServerOptions& m_options;
    const ReadSide& m_read_side;
    const std::chrono::milliseconds m_hold;
    const Bytes m_raw_block_accepted;
    const Bytes m_batch_accepted;
    const Bytes m_none_pending;
    Bytes m_scratch;  // replies made on demand (errors)
    // The sample whose bytes were handed out last: they must outlive the call.
    std::shared_ptr<Sample> m_last_sent;

    // Touched only on the server thread.
    std::map<std::vector<std::uint64_t>, std::shared_ptr<Sample>> m_samples;
    std::map<std::string, ConnectionReads> m_connections;

    // Guards m_counts only: handle() runs on the server thread, counts() on
    // test threads.
    mutable std::mutex m_counts_mutex;
    ReplayCounts m_counts;
};

}  // namespace test_server

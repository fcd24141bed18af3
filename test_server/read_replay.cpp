/*
 * Answers read requests by replaying prepared replies. The first read of each shape has its
 * request bytes recorded and is called once through a private ReadSide per GET_FIRST flags value,
 * and the reply bytes are kept with the offset of each read tag inside them. handle sends PASS
 * requests into per-connection partial and ready queues and serves GET requests from them; each
 * later read of the shape gets the same bytes with its own tags written at those offsets. The
 * first prepared item goes back at once, while the remaining items wait in owed_first and later
 * blocks in owed_next, keyed by tag.
 */
#include "test_server/read_replay.h"

#include "test_server/test_server.h"

#include <algorithm>
#include <stdexcept>

namespace test_server {

namespace {

const std::string learning_connection = "replay";

// Hands one request to a read side under the learning connection.
Bytes ask(ReadSide& side, const Bytes& request) {
    // A request that does not parse gets an empty reply and never reaches the side.
    const ReceivedBuffer buffer(request.data(), request.size());
    if (buffer.root() == nullptr) {
        return Bytes();
    }
    const ReadRequest read_request{request_kind(buffer.root()), learning_connection,
                                   *buffer.root()};
    // When the side gives no reply, the result is an empty Bytes, the same as for a request that
    // does not parse.
    return side.handle(read_request).value_or(Bytes());
}

std::string string_of(const flatbuffers::String* text) {
    return text == nullptr ? std::string() : text->str();
}

}  // namespace

// Where a read tag sits in a prepared reply, and which of the sample's reads
// it belongs to.
struct TagSpot {
    // Byte offset of the tag field from the start of the stored reply bytes.
    std::size_t offset;
    // Index into the sample's tag list; patch writes the current read's tag found at that same
    // index.
    std::size_t read_index;
};

struct ReadReplay::PatchedReply {
    Bytes bytes;
    std::vector<TagSpot> spots;

    // Overwrites each tag in place. `tags` is never shorter than the sample's list, because a
    // shape fixes the number of reads: one for a single read, one per duration for a batch.
    void patch(const std::vector<std::uint32_t>& tags) {
        for (const TagSpot& spot : spots) {
            flatbuffers::WriteScalar<std::uint32_t>(&bytes[spot.offset], tags[spot.read_index]);
        }
    }
};

// One GET_FIRST_CALLED_BLOCK reply and the GET_NEXT_CALLED_BLOCK replies that
// follow it.
struct ReadReplay::PullItem {
    PatchedReply first;
    std::vector<PatchedReply> next;
};

struct ReadReplay::Sample {
    std::vector<Bytes> requests;                 // the read's PASS messages, as received
    std::vector<std::uint32_t> tags;             // its read tags, in request order
    bool complete = false;                       // every request is in
    // Filled lazily by calls_for, with one entry per flags value requested.
    std::map<int, std::vector<PullItem>> calls;  // by GET_FIRST flags
};

namespace {

struct CalledReply {
    bool called = false;  // a called read or batch, not a plain Reply
    std::uint32_t read_tag = 0;
    // Defaults to 1, so a batch reply with no reads leads to no GET_NEXT_CALLED_BLOCK requests.
    std::uint32_t num_blocks = 1;
    std::string strand_id;
};

// Finds where each ReadBlock of a called-read reply keeps its read tag.
// Fields a writer left out (tag 0) have no place and are not patched.
CalledReply find_tags(const Bytes& bytes,
                      const std::vector<std::uint32_t>& tags,
                      std::vector<TagSpot>& spots) {
    CalledReply result;
    // Bytes of a std::string longer than its inline buffer start on an
    // allocation boundary, so the buffer is read in place and offsets into it
    // are offsets into `bytes`.
    const ReceivedBuffer buffer(bytes.data(), bytes.size());
    const schema::MessageData* root = buffer.root();
    const auto* base = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // The root must lie inside `bytes`; otherwise offsets measured from `base` would not index the
    // stored reply.
    if (root == nullptr || reinterpret_cast<const std::uint8_t*>(root) < base ||
        reinterpret_cast<const std::uint8_t*>(root) >= base + bytes.size()) {
        return result;
    }
    std::vector<const schema::ReadBlock*> blocks;
    if (const auto* block = root->payload_as_ReadBlock()) {
        blocks.push_back(block);
    } else if (const auto* batch = root->payload_as_ReadBatch()) {
        if (batch->reads() != nullptr) {
            blocks.assign(batch->reads()->begin(), batch->reads()->end());
        }
    } else {
        return result;
    }
    result.called = true;
    for (const schema::ReadBlock* block : blocks) {
        // The generated tables derive privately from flatbuffers::Table and
        // have no members of their own: the table is at the same address.
        const std::uint8_t* field =
                reinterpret_cast<const flatbuffers::Table*>(block)->GetAddressOf(
                        schema::ReadBlock::VT_READ_TAG);
        // The tag found in the reply is matched against the sample's own tags to learn which read
        // it belongs to. A tag that is not in the list gets no spot and stays as recorded.
        const auto index = std::find(tags.begin(), tags.end(), block->read_tag());
        if (field != nullptr && index != tags.end()) {
            spots.push_back({static_cast<std::size_t>(field - base),
                             static_cast<std::size_t>(index - tags.begin())});
        }
    }
    // Only the first block's tag, block count and strand id are used to pull its further blocks;
    // for a batch, that is the batch's first read.
    if (!blocks.empty()) {
        result.read_tag = blocks.front()->read_tag();
        result.num_blocks = blocks.front()->num_blocks();
        result.strand_id = string_of(blocks.front()->strand_id());
    }
    return result;
}

}  // namespace

// The three fixed replies are built once here, and a reference to them is returned for every
// acceptance and every NONE_PENDING.
ReadReplay::ReadReplay(const ServerOptions& options,
                       const ReadSide& read_side,
                       std::chrono::milliseconds hold)
        : m_options(options),
          m_read_side(read_side),
          m_hold(hold),
          m_raw_block_accepted(build_reply(ReplyCode::RAW_BLOCK_ACCEPTED)),
          m_batch_accepted(build_reply(ReplyCode::BATCH_ACCEPTED)),
          m_none_pending(build_reply(ReplyCode::NONE_PENDING, 0)) {}

ReadReplay::~ReadReplay() = default;

ReplayCounts ReadReplay::counts() const {
    std::lock_guard<std::mutex> lock(m_counts_mutex);
    // Returns a copy taken under the lock, so the four counters are read together.
    return m_counts;
}

// Drops one connection's partial, ready and owed reads. Samples that other connections' entries
// still share stay alive through their shared_ptr.
void ReadReplay::forget_connection(const std::string& connection_id) {
    const auto found = m_connections.find(connection_id);
    if (found == m_connections.end()) {
        return;
    }
    // A shape whose first read will never be complete needs another one.
    for (const auto& [tag, partial] : found->second.partial) {
        if (partial.recording) {
            for (auto it = m_samples.begin(); it != m_samples.end(); ++it) {
                // Because the map is keyed by shape, the entry is found by pointer; a sample made
                // for a tag 0 was never inserted and matches nothing.
                if (it->second == partial.sample) {
                    m_samples.erase(it);
                    break;
                }
            }
        }
    }
    m_connections.erase(found);
}

void ReadReplay::forget_all() {
    // forget_connection erases the key it is given, so each pass takes the first remaining key
    // until the map is empty.
    while (!m_connections.empty()) {
        forget_connection(m_connections.begin()->first);
    }
}

const Bytes& ReadReplay::bad_request(const std::string& text) {
    // A single scratch buffer serves every error, so an error reply stays valid only until the
    // next bad_request.
    m_scratch = build_reply(ReplyCode::BAD_REQUEST, 0, text);
    return m_scratch;
}

const Bytes& ReadReplay::handle(const ReadRequest& request, const void* body, std::size_t size) {
    // operator[] creates the connection's record on its first request.
    ConnectionReads& reads = m_connections[request.connection_id];
    const auto* block = request.message.payload_as_ReadBlock();
    const auto* batch = request.message.payload_as_ReadBatch();
    switch (request.kind) {
        case RequestKind::PASS_FIRST_RAW_BLOCK:
        case RequestKind::PASS_NEXT_RAW_BLOCK:
            return block == nullptr
                    ? bad_request("Read block without payload")
                    : take_raw_block(reads, *block,
                                     request.kind == RequestKind::PASS_FIRST_RAW_BLOCK, body, size);
        case RequestKind::PASS_READ_BATCH:
            return batch == nullptr ? bad_request("Read batch without payload")
                                    : take_batch(reads, *batch, body, size);
        case RequestKind::GET_FIRST_CALLED_BLOCK:
            // The request's value carries the GET_FIRST flags, which select one set of prepared
            // replies.
            return return_called(reads, request_value(request.message));
        case RequestKind::GET_NEXT_CALLED_BLOCK:
            // For GET_NEXT, the value is the read tag whose next block the client wants.
            return return_next_block(reads,
                                     static_cast<std::uint32_t>(request_value(request.message)));
        default: return bad_request("Not a read request: " + to_string(request.kind));
    }
}

std::shared_ptr<ReadReplay::Sample> ReadReplay::sample_for(const std::vector<std::uint64_t>& shape,
                                                           const std::vector<std::uint32_t>& tags,
                                                           bool& recording) {
    // Shapes are {0, duration, num_blocks} for a single read and {1, durations...} for a batch.
    // For example, one read of duration 4000 in 2 blocks is {0, 4000, 2}, and a batch of two such
    // reads is {1, 4000, 4000}; they never share a sample.
    const auto found = m_samples.find(shape);
    if (found != m_samples.end()) {
        recording = false;
        return found->second;
    }
    auto sample = std::make_shared<Sample>();
    sample->tags = tags;
    recording = true;
    // Only tags that the replies carry can be overwritten later.
    if (std::find(tags.begin(), tags.end(), 0U) == tags.end()) {
        m_samples.emplace(shape, sample);
    }
    return sample;
}

const Bytes& ReadReplay::take_raw_block(ConnectionReads& reads,
                                        const schema::ReadBlock& block,
                                        bool first,
                                        const void* body,
                                        std::size_t size) {
    const std::uint32_t tag = block.read_tag();
    if (first) {
        if (block.block_index() != 0 || block.num_blocks() == 0) {
            return bad_request("First block of read " + std::to_string(tag) +
                               " is not block 0 of at least 1");
        }
        // A first block starts the read afresh (a resend after NOT_READY or
        // a reconnection); one that was recording its shape starts again.
        PartialRead partial;
        partial.num_blocks = block.num_blocks();
        const auto previous = reads.partial.find(tag);
        // A resent first block of a recording read reuses that read's sample and drops the
        // requests gathered so far. The sample then holds exactly one pass of blocks and remains
        // the shape's entry.
        if (previous != reads.partial.end() && previous->second.recording) {
            partial.sample = previous->second.sample;
            partial.sample->requests.clear();
            partial.recording = true;
        } else {
            // Otherwise the shape lookup decides whether this read records or reuses another
            // read's sample.
            partial.sample =
                    sample_for({0, block.duration(), block.num_blocks()}, {tag}, partial.recording);
        }
        // Replaces any earlier partial state for this tag, which resets next_block to 0.
        reads.partial[tag] = std::move(partial);
    }
    const auto found = reads.partial.find(tag);
    // A first block also arrives here: it was just stored with next_block 0, and its index 0
    // matches. A later block with an unknown tag or a skipped index is refused.
    if (found == reads.partial.end() || block.block_index() != found->second.next_block) {
        return bad_request("Block " + std::to_string(block.block_index()) + " of read " +
                           std::to_string(tag) + " out of order");
    }
    PartialRead& partial = found->second;
    if (partial.recording) {
        // Only the recording read copies its request bytes; later reads of the shape keep none of
        // theirs.
        partial.sample->requests.emplace_back(static_cast<const char*>(body), size);
    }
    // With num_blocks 3, for example, blocks 0 and 1 raise next_block to 1 and 2 and get an
    // acceptance; block 2 raises it to 3 and completes the read.
    if (++partial.next_block < partial.num_blocks) {
        return m_raw_block_accepted;
    }
    // A read that reuses a shape whose recording read is still incomplete leaves `complete` false.
    // return_called then answers NONE_PENDING until the recording read's last block arrives.
    partial.sample->complete = partial.sample->complete || partial.recording;
    // The read becomes ready no sooner than m_hold after its last block.
    reads.ready.push_back({std::move(partial.sample), {tag}, Clock::now() + m_hold});
    reads.partial.erase(found);
    std::lock_guard<std::mutex> lock(m_counts_mutex);
    ++m_counts.reads_received;
    return m_raw_block_accepted;
}

const Bytes& ReadReplay::take_batch(ConnectionReads& reads,
                                    const schema::ReadBatch& batch,
                                    const void* body,
                                    std::size_t size) {
    // The leading 1 marks a batch, followed by one duration per read in order. The same durations
    // in another order therefore make a different shape.
    std::vector<std::uint64_t> shape{1};
    std::vector<std::uint32_t> tags;
    if (batch.reads() != nullptr) {
        for (const schema::ReadBlock* read : *batch.reads()) {
            shape.push_back(read->duration());
            tags.push_back(read->read_tag());
        }
    }
    bool recording = false;
    auto sample = sample_for(shape, tags, recording);
    // A batch arrives in one request, so the recording sample is complete as soon as that request
    // is stored.
    if (recording) {
        sample->requests.emplace_back(static_cast<const char*>(body), size);
        sample->complete = true;
    }
    // Counted before `tags` is moved into the queue.
    const std::size_t count = tags.size();
    reads.ready.push_back({std::move(sample), std::move(tags), Clock::now() + m_hold});
    std::lock_guard<std::mutex> lock(m_counts_mutex);
    m_counts.reads_received += count;
    return m_batch_accepted;
}

// Prepares, once per sample and flags value, every reply the call yields. It caches them in the
// sample so that later reads of the shape reuse them.
std::vector<ReadReplay::PullItem>& ReadReplay::calls_for(Sample& sample, int flags) {
    const auto found = sample.calls.find(flags);
    if (found != sample.calls.end()) {
        return found->second;
    }
    // The server proper calls the sample once, through the same dialogue a
    // client would have with it.
    ReadSide side(m_options);
    side.set_call_options(m_read_side.call_options());
    // Replays the recorded PASS messages in the order they were received and discards their
    // acceptance replies.
    for (const Bytes& request : sample.requests) {
        ask(side, request);
    }
    std::vector<PullItem> items;
    // Keeps asking GET_FIRST_CALLED_BLOCK until a reply carries neither a ReadBlock nor a
    // ReadBatch. Each called reply, together with its further blocks, becomes one PullItem.
    for (;;) {
        PullItem item;
        item.first.bytes =
                ask(side,
                    build_request(RequestKind::GET_FIRST_CALLED_BLOCK, learning_connection, flags));
        const CalledReply called = find_tags(item.first.bytes, sample.tags, item.first.spots);
        if (!called.called) {
            break;
        }
        // With num_blocks 3, for example, there are two GET_NEXT_CALLED_BLOCK requests, for blocks
        // 1 and 2, each naming the first block's tag and strand id.
        for (std::uint32_t block = 1; block < called.num_blocks; ++block) {
            PatchedReply next;
            next.bytes = ask(side,
                             build_request(RequestKind::GET_NEXT_CALLED_BLOCK, learning_connection,
                                           static_cast<int>(called.read_tag), called.strand_id));
            find_tags(next.bytes, sample.tags, next.spots);
            item.next.push_back(std::move(next));
        }
        items.push_back(std::move(item));
    }
    {
        std::lock_guard<std::mutex> lock(m_counts_mutex);
        ++m_counts.calls_made;
    }
    // An empty list is cached too, so the sample is not called again for these flags. The vector
    // sits in a map node and does not move when other flags are added, which the item pointers in
    // Owed rely on.
    return sample.calls.emplace(flags, std::move(items)).first->second;
}

const Bytes& ReadReplay::return_called(ConnectionReads& reads, int flags) {
    // Owed replies for the remaining items go out before any new read, one per request.
    if (!reads.owed_first.empty()) {
        Owed owed = std::move(reads.owed_first.front());
        reads.owed_first.pop_front();
        return send_owed(reads, std::move(owed));
    }
    // The queue is served in order, so a front read that is still held or waiting for its shape's
    // recording read blocks every read behind it.
    if (reads.ready.empty() || reads.ready.front().ready_at > Clock::now() ||
        !reads.ready.front().sample->complete) {
        std::lock_guard<std::mutex> lock(m_counts_mutex);
        ++m_counts.none_pending;
        return m_none_pending;
    }
    Pending pending = std::move(reads.ready.front());
    reads.ready.pop_front();
    std::vector<PullItem>& items = calls_for(*pending.sample, flags);
    // No prepared item means the private side returned no called reply. The read has already left
    // the queue and is reported as an error.
    if (items.empty()) {
        return bad_request("No call could be prepared for read " +
                           std::to_string(pending.tags.empty() ? 0 : pending.tags.front()));
    }
    {
        std::lock_guard<std::mutex> lock(m_counts_mutex);
        m_counts.reads_returned += pending.tags.size();
    }
    // Sub reads first, the read itself last, as the call listed them.
    for (std::size_t index = 1; index < items.size(); ++index) {
        // Each further item is owed to a later GET_FIRST_CALLED_BLOCK with the same tags, so its
        // spots are patched with this read's tags.
        reads.owed_first.push_back({pending.sample, &items[index], 0, pending.tags});
    }
    return send_owed(reads, {pending.sample, &items.front(), 0, std::move(pending.tags)});
}

const Bytes& ReadReplay::return_next_block(ConnectionReads& reads, std::uint32_t read_tag) {
    // Owed replies are filed under the first tag of the returned read, which is the tag the
    // patched reply showed the client.
    const auto found = reads.owed_next.find(read_tag);
    if (found == reads.owed_next.end() || found->second.empty()) {
        return bad_request("No further block for read " + std::to_string(read_tag));
    }
    Owed owed = std::move(found->second.front());
    found->second.pop_front();
    // An emptied queue is erased, so owed_next keeps entries only for reads that still have blocks
    // due.
    if (found->second.empty()) {
        reads.owed_next.erase(found);
    }
    return send_owed(reads, std::move(owed));
}

const Bytes& ReadReplay::send_owed(ConnectionReads& reads, Owed owed) {
    // The prepared replies are shared by every read of the shape; the bytes
    // are patched for this read and sent before the next request is served.
    PullItem& item = *owed.item;
    // next_block 0 selects the item's first reply; any n above 0 selects item.next[n - 1].
    PatchedReply& reply = owed.next_block == 0 ? item.first : item.next[owed.next_block - 1];
    // Patching writes into bytes shared by the whole shape, so the returned reference shows this
    // read's tags only until another read of the shape is sent.
    reply.patch(owed.tags);
    // A sample of one read only (tag 0) would go with its last owed reply.
    m_last_sent = owed.sample;
    // Each remaining block moves the same Owed one step on. For an item with two next replies, for
    // example, the first reply queues block 1, block 1 queues block 2, and block 2 queues nothing.
    if (owed.next_block < item.next.size() && !owed.tags.empty()) {
        const std::uint32_t tag = owed.tags.front();
        ++owed.next_block;
        reads.owed_next[tag].push_back(std::move(owed));
    }
    return reply.bytes;
}

}  // namespace test_server

#pragma once
// The reads a read buffer holds for pushing to the server, oldest first, each
// entry together with the messages it is sent as.

#include "data_model/read_holder.h"
#include "ipc_tools/message.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace basecall_service {

// Not thread-safe: the read buffer uses it under its own mutex. A reference
// from front_messages stays valid while entries are added at the back; only
// pop_front and take_reads end it.
class InputQueue {
public:
    using ReadPtr = std::unique_ptr<interfaces::ReadHolder>;

    // One read with its raw-block messages in block order, or the reads of
    // one batch with the one batch message.
    struct Entry {
        std::vector<ReadPtr> reads;
        std::vector<ipc_tools::Message> messages;
    };

    void push(Entry entry);

    bool empty() const { return m_entries.empty(); }
    std::size_t num_entries() const { return m_entries.size(); }
    // Reads in every entry, each read of a batch counted.
    std::uint64_t num_reads() const { return m_num_reads; }

    // Must not be called on an empty queue.
    std::vector<ipc_tools::Message>& front_messages() { return m_entries.front().messages; }
    // Removes the front entry and gives its reads; its messages are dropped.
    // Must not be called on an empty queue.
    std::vector<ReadPtr> pop_front();
    // Empties the queue and gives every read in queue order, batches
    // flattened; the messages are dropped.
    std::deque<ReadPtr> take_reads();

private:
    std::deque<Entry> m_entries;
    std::uint64_t m_num_reads = 0;
};

}  // namespace basecall_service

/*
 * Keeps m_num_reads equal to the reads held across all entries: push adds an entry's reads,
 * pop_front subtracts the ones it hands back, and take_reads resets it to zero.
 */
#include "basecall_client/input_queue.h"

#include <utility>

namespace basecall_service {

void InputQueue::push(Entry entry) {
    m_num_reads += entry.reads.size();
    m_entries.push_back(std::move(entry));
}

std::vector<InputQueue::ReadPtr> InputQueue::pop_front() {
    std::vector<ReadPtr> reads = std::move(m_entries.front().reads);
    m_entries.pop_front();
    // Counted after the move, so the subtraction uses the size of the popped entry's reads.
    m_num_reads -= reads.size();
    return reads;
}

std::deque<InputQueue::ReadPtr> InputQueue::take_reads() {
    std::deque<ReadPtr> reads;
    for (auto& entry : m_entries) {
        for (auto& read : entry.reads) {
            reads.push_back(std::move(read));
        }
    }
    m_entries.clear();
    m_num_reads = 0;
    return reads;
}

}  // namespace basecall_service

/*
 * Keeps ReplyAllowance's limit and held total with saturating arithmetic. A huge announced size
 * therefore pins a value at the uint64 maximum instead of wrapping round to a small number that
 * would pass the check.
 */
#include "basecall_client/reply_allowance.h"

#include <limits>

namespace basecall_service {

namespace {

constexpr std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Tests for overflow without computing a + b.
    return b > max_bytes - a ? max_bytes : a + b;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
    // a == 0 skips the division, and the product is then 0.
    return a != 0 && b > max_bytes / a ? max_bytes : a * b;
}

}  // namespace

void ReplyAllowance::allow(std::uint64_t bytes) {
    m_limit = saturating_add(m_limit, bytes);
}

void ReplyAllowance::add_received(std::uint64_t bytes) {
    // Example: a 10 000-byte reply raises the limit by 20 000 bytes.
    allow(saturating_multiply(bytes, bytes_per_received_byte));
}

void ReplyAllowance::add_read(std::uint64_t read_tag, std::uint64_t sent_samples) {
    // insert(...).second is false for a read that was already counted, so naming a read twice adds
    // no allowance.
    if (m_reads.insert(read_tag).second) {
        allow(saturating_add(bytes_per_read,
                             saturating_multiply(sent_samples, bytes_per_sent_sample)));
    }
}

bool ReplyAllowance::charge(std::uint64_t bytes) {
    m_held = saturating_add(m_held, bytes);
    if (m_held > m_limit) {
        // Charges are never undone, so once set this stays set.
        m_exceeded = true;
    }
    return !m_exceeded;
}

bool ReplyAllowance::add_sub_read(std::uint64_t read_tag,
                                  std::uint64_t sub_tag,
                                  const std::set<std::uint64_t>& parked_sub_tags) {
    // operator[] creates the set on first use. The tag stays recorded even when the check below
    // fails.
    auto& in_reply = m_sub_tags[read_tag];
    in_reply.insert(sub_tag);
    // Counts every parked tag, then each tag of this reply that is not already parked. Example:
    // parked {1,2} and reply tags {2,3} give 2 + 1 = 3.
    std::uint64_t distinct = parked_sub_tags.size();
    for (const auto tag : in_reply) {
        distinct += parked_sub_tags.count(tag) == 0 ? 1 : 0;
    }
    return distinct <= max_sub_reads_per_read;
}

}  // namespace basecall_service

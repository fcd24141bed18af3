/*
 * Keeps sub read templates in an ordered map keyed by (read tag, sub tag), and finished sub reads
 * in a per-parent hash map. create_template and take_template bracket the decoding of one sub
 * read. park holds the finished read, and release_parked or release_all_parked moves parked reads
 * into the caller's list and forgets them.
 */
#include "basecall_client/sub_read_tracker.h"

namespace basecall_service {

interfaces::ReadHolder* SubReadTracker::create_template(interfaces::ReadHolder&& prepared) {
    // operator[] inserts an empty slot for a new pair, so one lookup serves both the check and the
    // insert.
    auto& slot = m_sub_read_templates[{prepared.get_read_tag(), prepared.get_sub_tag()}];
    if (!slot) {
        slot = std::make_unique<interfaces::ReadHolder>(std::move(prepared));
    }
    return slot.get();
}

SubReadTracker::ReadPtr SubReadTracker::take_template(std::uint64_t read_tag,
                                                      std::uint64_t sub_tag) {
    const auto found = m_sub_read_templates.find({read_tag, sub_tag});
    if (found == m_sub_read_templates.end()) {
        return nullptr;
    }
    ReadPtr sub_read = std::move(found->second);
    m_sub_read_templates.erase(found);
    return sub_read;
}

void SubReadTracker::drop_templates(std::uint64_t read_tag) {
    // The map orders by read tag, then sub tag, so a read's templates sit together, starting at
    // (read_tag, 0); the loop walks until the read tag changes.
    auto first = m_sub_read_templates.lower_bound({read_tag, 0});
    auto last = first;
    while (last != m_sub_read_templates.end() && last->first.first == read_tag) {
        ++last;
    }
    m_sub_read_templates.erase(first, last);
}

void SubReadTracker::drop_all_templates() {
    m_sub_read_templates.clear();
}

void SubReadTracker::park(std::uint64_t read_tag, std::uint64_t sub_tag, ReadPtr sub_read) {
    // The outer operator[] creates the parent's inner map on first use; a read already parked
    // under the pair is destroyed.
    m_parked_sub_reads[read_tag][sub_tag] = std::move(sub_read);
}

std::set<std::uint64_t> SubReadTracker::parked_sub_tags(std::uint64_t read_tag) const {
    std::set<std::uint64_t> sub_tags;
    const auto parked = m_parked_sub_reads.find(read_tag);
    if (parked != m_parked_sub_reads.end()) {
        for (const auto& [sub_tag, sub_read] : parked->second) {
            sub_tags.insert(sub_tag);
        }
    }
    return sub_tags;
}

std::uint64_t SubReadTracker::release_parked(std::uint64_t read_tag, ReadList& out) {
    const auto parked = m_parked_sub_reads.find(read_tag);
    if (parked == m_parked_sub_reads.end()) {
        return 0;
    }
    std::uint64_t released = 0;
    // Sub reads come out in the inner hash map's iteration order, not sorted by sub tag.
    for (auto& [sub_tag, sub_read] : parked->second) {
        out.push_back(std::move(sub_read));
        ++released;
    }
    // Erasing after the moves drops the now-null pointers along with the parent's entry.
    m_parked_sub_reads.erase(parked);
    return released;
}

std::uint64_t SubReadTracker::release_all_parked(ReadList& out) {
    std::uint64_t released = 0;
    for (auto& [tag, sub_reads] : m_parked_sub_reads) {
        for (auto& [sub_tag, sub_read] : sub_reads) {
            out.push_back(std::move(sub_read));
            ++released;
        }
    }
    m_parked_sub_reads.clear();
    return released;
}

}  // namespace basecall_service

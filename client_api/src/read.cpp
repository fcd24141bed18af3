/*
 * Read is a handle that owns one interfaces::ReadHolder on the heap. Each accessor forwards to
 * that holder, so Read itself adds only ownership and the priority checks. Moving a Read moves the
 * holder pointer and leaves the source empty. Any accessor called on that source then dereferences
 * null, so only assignment to it or destruction is valid.
 */
#include "plovan/read.h"

#include "data_model/value_formatter.h"

#include <utility>

namespace plovan {

Read::Read() : m_holder(std::make_unique<interfaces::ReadHolder>()) {}

Read::Read(Read&& other) noexcept = default;

// Only the pointer moves, and the holder this object owned before is destroyed by the assignment.
Read& Read::operator=(Read&& other) noexcept {
    if (this != &other) {
        m_holder = std::move(other.m_holder);
    }
    return *this;
}

Read::~Read() = default;

void Read::clear() {
    m_holder->clear();
}

std::uint64_t Read::get_read_tag() const {
    return m_holder->get_read_tag();
}

void Read::set_read_tag(std::uint64_t tag) {
    m_holder->set_read_tag(tag);
}

std::uint64_t Read::get_sub_tag() const {
    return m_holder->get_sub_tag();
}

// A stored value outside the three priorities comes back as Priority(-1) rather than as an unnamed
// enumerator.
Read::Priority Read::get_priority() const {
    const int stored = m_holder->get_priority();
    switch (stored) {
        case HIGH_PRIORITY:
        case MEDIUM_PRIORITY:
        case LOW_PRIORITY: return static_cast<Priority>(stored);
        default: return static_cast<Priority>(-1);
    }
}

// Priority(-1) is stored as MEDIUM_PRIORITY, and any other unknown value is ignored, leaving the
// stored priority unchanged. The switch compiles only because none of the three constants equals
// -1.
void Read::set_priority(Priority priority) {
    switch (static_cast<int>(priority)) {
        case HIGH_PRIORITY:
        case MEDIUM_PRIORITY:
        case LOW_PRIORITY: m_holder->set_priority(priority); break;
        case -1: m_holder->set_priority(MEDIUM_PRIORITY); break;
        default: break;
    }
}

quarn::data_wrappers::Metadata& Read::get_metadata() {
    return m_holder->get_metadata();
}

const quarn::data_wrappers::Metadata& Read::get_metadata() const {
    return m_holder->get_metadata();
}

DatasetMap& Read::get_datasets() {
    return m_holder->get_datasets();
}

const DatasetMap& Read::get_datasets() const {
    return m_holder->get_datasets();
}

std::string Read::get_by_name(const std::string& key) const {
    return common::format_metadata_value(m_holder->get_metadata(), key);
}

bool Read::has_alignment_data() const {
    return m_holder->get_datasets().count(dataset::align_results) != 0;
}

// The caller's holder is moved from into a new heap holder, so its contents must not be relied on
// afterwards. The holder owned before is destroyed.
void Read::set_readholder(interfaces::ReadHolder& holder) {
    m_holder = std::make_unique<interfaces::ReadHolder>(std::move(holder));
}

interfaces::ReadHolder& Read::get_readholder() {
    return *m_holder;
}

const interfaces::ReadHolder& Read::get_readholder() const {
    return *m_holder;
}

}  // namespace plovan

#pragma once
// Sub reads (reads the server splits off a read) on their way through a read
// buffer: the template each is decoded into, then, once it is finished, its
// place in the parking area until its parent goes to the output, which the
// sub reads of a parent follow.

#include "data_model/read_holder.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

namespace basecall_service {

// Not thread-safe: the read buffer uses it under its own mutex. A template
// pointer stays valid until the template is taken or dropped.
class SubReadTracker {
public:
    using ReadPtr = std::unique_ptr<interfaces::ReadHolder>;
    using ReadList = std::list<ReadPtr>;

    // The template of the prepared read's (read tag, sub tag): the prepared
    // read becomes it unless one exists, in which case it is dropped.
    interfaces::ReadHolder* create_template(interfaces::ReadHolder&& prepared);
    // Takes the template of (read tag, sub tag) out; null when there is none.
    ReadPtr take_template(std::uint64_t read_tag, std::uint64_t sub_tag);
    // Drops every template of the read.
    void drop_templates(std::uint64_t read_tag);
    void drop_all_templates();

    // Parks a finished sub read until its parent goes out; one parked under
    // the same pair before is replaced.
    void park(std::uint64_t read_tag, std::uint64_t sub_tag, ReadPtr sub_read);
    bool has_parked() const { return !m_parked_sub_reads.empty(); }
    // Sub tags of the read's parked sub reads.
    std::set<std::uint64_t> parked_sub_tags(std::uint64_t read_tag) const;
    // Appends the read's parked sub reads to `out` and forgets them; returns
    // how many.
    std::uint64_t release_parked(std::uint64_t read_tag, ReadList& out);
    // The same for every parked sub read.
    std::uint64_t release_all_parked(ReadList& out);

private:
    std::map<std::pair<std::uint64_t, std::uint64_t>, ReadPtr> m_sub_read_templates;
    // Read tag, then sub tag.
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, ReadPtr>>
            m_parked_sub_reads;
};

}  // namespace basecall_service
